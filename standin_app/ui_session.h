// The UI's end of the channels, shared by the interactive panel and the
// scripted runner: sends method calls and raw messages, reads the answers,
// takes the host's messages (events), and writes every one of them, with
// its time, as one JSON line of the transcript.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "messaging/encodable_value.h"
#include "standin_app/channel_reply.h"
#include "standin_app/ui_port.h"

namespace standin_app {

// Sees what the session sees; everything on the session's thread.
class SessionObserver {
 public:
  virtual ~SessionObserver() = default;
  virtual void OnEntry(const nlohmann::json& entry) {}
  virtual void OnReply(const std::string& channel, const std::string& method,
                       const std::optional<flutter::EncodableValue>& arguments,
                       const HostAnswer& answer) {}
  virtual void OnEvent(const std::string& channel, const HostAnswer& event) {}
};

inline constexpr std::chrono::seconds kCallTimeout{60};

class UiSession {
 public:
  // write_line receives each transcript line (without its line end); may be
  // empty. Times in the transcript count from `start`.
  UiSession(UiPort& port, std::function<void(const std::string&)> write_line,
            Clock::time_point start);

  void set_observer(SessionObserver* observer) { observer_ = observer; }
  UiPort& port() { return port_; }

  // A method call; the arguments absent means the call carries none.
  HostAnswer Call(const std::string& channel, const std::string& method,
                  const std::optional<flutter::EncodableValue>& arguments,
                  std::chrono::milliseconds timeout = kCallTimeout);
  // Bytes as they are; the answer is written with its raw bytes.
  HostAnswer SendRaw(const std::string& channel, const Bytes& message,
                     std::chrono::milliseconds timeout = kCallTimeout);

  // Takes host messages until the deadline or until `done` says so (checked
  // before each wait and after each message).
  void PumpHostMessages(Clock::time_point deadline, const std::function<bool()>& done = {});
  // Takes what is there, without waiting.
  void TakeWaitingHostMessages() { PumpHostMessages(Clock::time_point::min()); }

  // Events received so far on a channel.
  int EventCount(const std::string& channel) const;

  // Writes an entry with the time added ("t", seconds since the start).
  void Record(nlohmann::json entry);

 private:
  HostAnswer Exchange(const std::string& channel, const Bytes& message, const std::string& method,
                      const std::optional<flutter::EncodableValue>& arguments, bool raw,
                      std::chrono::milliseconds timeout);
  void HandleHostMessage(HostMessage message);

  UiPort& port_;
  std::function<void(const std::string&)> write_line_;
  Clock::time_point start_;
  SessionObserver* observer_ = nullptr;
  std::map<std::string, int> event_counts_;
};

}  // namespace standin_app
