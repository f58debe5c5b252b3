// An event that one thread signals and another waits for, with the two reset
// policies of Win32 events and a wait for any one of several events. On
// Windows it is a real event handle (so an audio client can signal it
// itself); elsewhere a mutex and condition variable stand in.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/status.h"

// How a timed wait on one event ended. A failed wait carries the failure's
// status, which is never a success status.
struct WaitOutcome {
  enum class Kind { kSignalled, kTimedOut, kFailed };

  static WaitOutcome Signalled() { return {Kind::kSignalled, kSOk}; }
  static WaitOutcome TimedOut() { return {Kind::kTimedOut, kSOk}; }
  static WaitOutcome FailedWith(Hresult status) {
    return {Kind::kFailed, Failed(status) ? status : kEFail};
  }

  bool signalled() const { return kind == Kind::kSignalled; }

  Kind kind = Kind::kFailed;
  Hresult status = kEFail;  // only meaningful for kFailed
};

class WaitableEvent {
 public:
  enum class ResetPolicy {
    kManual,     // stays signalled until Reset
    kAutomatic,  // one satisfied wait clears it
  };

  // What WaitForAny returns besides the index of a signalled event; the
  // values match WAIT_TIMEOUT and WAIT_FAILED.
  static constexpr std::uint32_t kWaitTimeout = 258;
  static constexpr std::uint32_t kWaitFailed = 0xFFFFFFFFu;
  // The most events one WaitForAny takes (MAXIMUM_WAIT_OBJECTS).
  static constexpr std::size_t kMaxWaitEvents = 64;

  // A new, non-signalled event. On failure *event stays empty and the status
  // says why (never a success status).
  static Hresult Create(ResetPolicy policy, std::unique_ptr<WaitableEvent>* event);

  ~WaitableEvent();
  WaitableEvent(const WaitableEvent&) = delete;
  WaitableEvent& operator=(const WaitableEvent&) = delete;

  void Signal();
  void Reset();
  // Signalled within the time-out, timed out, or failed (with the status).
  WaitOutcome TimedWait(std::chrono::milliseconds timeout);
  void Wait();

  // Waits until one of `events` is signalled or the time-out passes. When
  // several are signalled the lowest index wins; an automatic event that
  // satisfies the wait is cleared. Returns that index, kWaitTimeout, or
  // kWaitFailed for an empty, oversized or null-holding list.
  static std::uint32_t WaitForAny(std::span<WaitableEvent* const> events,
                                  std::chrono::milliseconds timeout);

#if defined(_WIN32)
  // The event's HANDLE, for APIs that signal it themselves.
  void* native_handle() const { return handle_; }
#endif

 private:
#if defined(_WIN32)
  explicit WaitableEvent(void* handle) : handle_(handle) {}
  void* handle_;
#else
  struct State;
  explicit WaitableEvent(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
#endif
};
