// A UiPort for tests: a virtual clock that waits by jumping forward, a
// handler that plays the host for each message sent, and a queue of host
// messages that tests (or the handler) fill, with sequence numbers shared
// with the responses as the engine counts them.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "standin_app/ui_port.h"

namespace standin_app {

class FakeUiPort : public UiPort {
 public:
  struct Sent {
    std::string channel;
    Bytes bytes;
  };
  // Plays the host: fills *response, may call PushHostMessage; returns the outcome.
  using Handler =
      std::function<SendOutcome(const std::string& channel, const Bytes& message, Bytes* response)>;

  Clock::time_point Now() override { return now; }

  SendOutcome Send(const std::string& channel, const Bytes& message, Clock::time_point deadline,
                   Bytes* response, std::uint64_t* sequence) override {
    sent.push_back({channel, message});
    SendOutcome outcome = handler ? handler(channel, message, response) : SendOutcome::kResponse;
    if (outcome == SendOutcome::kTimeout) now = deadline;
    if (sequence != nullptr) *sequence = outcome == SendOutcome::kResponse ? ++last_sequence : 0;
    return outcome;
  }

  bool NextHostMessage(Clock::time_point deadline, HostMessage* message) override {
    // Messages scheduled for later arrive when the clock gets there.
    while (host_messages.empty() && !scheduled.empty() && scheduled.front().first <= deadline) {
      now = std::max(now, scheduled.front().first);
      PushHostMessage(scheduled.front().second);
      scheduled.pop_front();
    }
    if (host_messages.empty()) {
      // As with the engine's port, a wait ends when the engine stops, and
      // after that returns at once (though a little time passes, as it does
      // for real).
      if (deadline > now) {
        now = EngineStopped() ? std::min(deadline, now + std::chrono::milliseconds(1))
                              : std::min(deadline, engine_stops_at);
      }
      return false;
    }
    *message = std::move(host_messages.front());
    host_messages.pop_front();
    return true;
  }

  void ReplyToHost(std::uint64_t reply_id) override { replies_to_host.push_back(reply_id); }

  std::string Screenshot(const std::string& path) override {
    screenshots.push_back(path);
    return screenshot_error;
  }
  void CloseWindow() override { ++close_requests; }
  bool FileExists(const std::string& path) override {
    return files.count(path) != 0 ||
           (file_appears_at.count(path) != 0 && now >= file_appears_at[path]);
  }

  bool EngineStopped() override { return now >= engine_stops_at; }

  void PushHostMessage(HostMessage message) {
    message.sequence = ++last_sequence;
    host_messages.push_back(std::move(message));
  }
  void ScheduleHostMessage(Clock::duration after, HostMessage message) {
    scheduled.emplace_back(now + after, std::move(message));
  }

  Clock::time_point now{};
  Handler handler;
  std::vector<Sent> sent;
  std::deque<HostMessage> host_messages;
  std::deque<std::pair<Clock::time_point, HostMessage>> scheduled;
  std::uint64_t last_sequence = 0;
  std::vector<std::uint64_t> replies_to_host;
  std::vector<std::string> screenshots;
  std::string screenshot_error;
  int close_requests = 0;
  std::set<std::string> files;
  std::map<std::string, Clock::time_point> file_appears_at;
  // When the window closes from outside and the engine stops.
  Clock::time_point engine_stops_at = Clock::time_point::max();
};

}  // namespace standin_app
