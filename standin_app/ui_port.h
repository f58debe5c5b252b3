// What the stand-in UI needs of the engine it runs in: send a message on a
// channel and wait for its response, take the messages the host sends, and
// a few window services. The Windows implementation sits over the stand-in
// engine's application interface; tests use a fake.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace standin_app {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

enum class SendOutcome {
  kResponse,    // *response holds it (empty: the channel has no handler, or "not implemented")
  kNoResponse,  // the engine stopped before a response came
  kTimeout,     // still none at the deadline
};

struct HostMessage {
  std::string channel;
  Bytes bytes;                 // empty: the end of an event stream
  std::uint64_t reply_id = 0;  // non-zero when the host waits for a reply
  std::uint64_t sequence = 0;  // position among host messages and responses; 0 unknown
};

class UiPort {
 public:
  virtual ~UiPort() = default;

  virtual Clock::time_point Now() = 0;
  // *sequence (when not null) receives the response's position, 0 unknown.
  virtual SendOutcome Send(const std::string& channel, const Bytes& message,
                           Clock::time_point deadline, Bytes* response,
                           std::uint64_t* sequence) = 0;
  // The oldest host message not yet taken, waiting for one until the
  // deadline (a deadline in the past only looks); false when none came.
  virtual bool NextHostMessage(Clock::time_point deadline, HostMessage* message) = 0;
  // Answers a host message that waits for a reply (with an empty reply).
  virtual void ReplyToHost(std::uint64_t reply_id) = 0;
  // Writes a picture of the window as it is on screen; "" on success, else
  // why not.
  virtual std::string Screenshot(const std::string& path) = 0;
  // Asks the host to close its window.
  virtual void CloseWindow() = 0;
  virtual bool FileExists(const std::string& path) = 0;
  // Whether the engine has stopped: nothing sent will be answered any more.
  virtual bool EngineStopped() { return false; }
};

}  // namespace standin_app
