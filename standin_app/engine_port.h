// The UiPort over the stand-in engine's application interface
// (standin/standin_app.h). The engine calls the application on its own
// thread and delivers replies there; the UI runs on a thread of its own and
// waits. This class is the meeting point: the engine thread puts host
// messages, replies and input in, the UI thread takes them out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "standin/standin_app.h"
#include "standin_app/ui_port.h"

namespace standin_app {

struct InputEvent {
  enum class Kind { kPointer, kKey, kCharacter, kFocus };
  Kind kind = Kind::kPointer;
  StandinAppPointerEvent pointer{};
  StandinAppKeyEvent key{};
  std::uint32_t code_point = 0;
  bool focused = false;
};

class EnginePort : public UiPort {
 public:
  explicit EnginePort(const StandinAppHost* host);

  // --- engine thread -------------------------------------------------------
  void OnHostMessage(const StandinAppHostMessage& message);
  // Kept for the UI only while it takes input (see set_takes_input).
  void OnInput(const InputEvent& event);
  void OnViewMetrics(const StandinAppViewMetrics& metrics);
  // The engine stops: every wait ends, nothing waits any more.
  void Stop();

  // --- UI thread -----------------------------------------------------------
  // Waits until input or a host message is there, the engine stops, or the
  // deadline passes. Takes one input event if there is one (true).
  bool WaitForInput(Clock::time_point deadline, InputEvent* event);
  bool HasHostMessages();
  // A UI that never reads input (a script runs) lets it drop.
  void set_takes_input(bool takes) { takes_input_ = takes; }
  // The view's size and resolution, and whether they changed since the last call.
  StandinAppViewMetrics ViewMetrics(bool* changed = nullptr);

  Clock::time_point Now() override { return Clock::now(); }
  SendOutcome Send(const std::string& channel, const Bytes& message, Clock::time_point deadline,
                   Bytes* response, std::uint64_t* sequence) override;
  bool NextHostMessage(Clock::time_point deadline, HostMessage* message) override;
  void ReplyToHost(std::uint64_t reply_id) override;
  void CloseWindow() override;
  bool EngineStopped() override { return stopped_.load(); }

  const StandinAppHost* host() const { return host_; }

 private:
  struct PendingReply;
  template <typename Predicate>
  void WaitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Predicate ready);
  static void ReplyArrived(int32_t status, const uint8_t* reply, size_t reply_size,
                           void* user_data);

  const StandinAppHost* host_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> takes_input_{true};
  // Replies and host messages both arrive on the engine thread; one counter
  // keeps the order in which the engine delivered them.
  std::atomic<std::uint64_t> sequence_{0};

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<HostMessage> host_messages_;
  std::deque<InputEvent> input_;
  StandinAppViewMetrics metrics_{};
  bool metrics_changed_ = false;
};

}  // namespace standin_app
