// The deep-link hand-off from a newly started process to the window of the
// instance that already runs: the message's content, how the receiver reads
// it, and the sender's search-and-send sequence.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "messaging/flutter_desktop.h"  // HWND, LRESULT in both builds

// dwData of the hand-off WM_COPYDATA: the letters FNHW, most significant first.
inline constexpr std::uintptr_t kHandOffTag = 0x464E4857;
inline constexpr int kHandOffSearchAttempts = 20;
inline constexpr std::chrono::milliseconds kHandOffSearchDelay{50};
// A running instance that does not answer within this time, or that the
// system finds hung, is treated as one that refused the link: the new
// process then runs on its own instead of waiting forever.
inline constexpr std::chrono::milliseconds kHandOffAnswerTimeout{5000};

// The bytes sent: the link's UTF-8 bytes and one terminating NUL.
std::string BuildHandOffPayload(std::string_view link);

// The receiving side. Given a WM_COPYDATA's dwData, lpData and cbData,
// returns the link to accept, or none when the message is not a hand-off
// (another tag, no data, nothing after the rules below, no prefix). Exactly
// `size` bytes are read; one trailing NUL is dropped, interior NULs stay.
std::optional<std::string> TakeHandOffLink(std::uintptr_t tag, const void* data, std::size_t size);

// What the sender needs from the platform.
class HandOffTarget {
 public:
  HandOffTarget() = default;
  virtual ~HandOffTarget() = default;

  HandOffTarget(const HandOffTarget&) = delete;
  HandOffTarget& operator=(const HandOffTarget&) = delete;

  // The running instance's window (by class and title), or null.
  virtual HWND FindRunningWindow() = 0;
  virtual void Pause(std::chrono::milliseconds duration) = 0;
  // Sends the hand-off message (kHandOffTag, payload) and waits at most
  // `timeout` for the answer. 0 when the window refused, did not answer in
  // time, or is hung.
  virtual LRESULT SendHandOff(HWND window, const std::string& payload,
                              std::chrono::milliseconds timeout) = 0;
  // Restores the window and brings it to the foreground.
  virtual void BringToFront(HWND window) = 0;
};

// Searches for the running window (kHandOffSearchAttempts times, pausing
// kHandOffSearchDelay after every failed search) and sends it the link.
// True when the window accepted it; false when no window was found or the
// one found answered 0 (the search then stops at once).
bool HandOffDeepLink(HandOffTarget& target, const std::string& link);
