// Bytes in, bytes out, one handler per channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "messaging/flutter_desktop.h"
#include "messaging/thread_checker.h"

namespace flutter {

// Answers one received message, or receives the reply to one sent message.
using ReplyFunction = std::function<void(const std::uint8_t* reply, std::size_t reply_size)>;
// Handles every message arriving on one channel.
using ChannelHandler = std::function<void(const std::uint8_t* message, std::size_t message_size,
                                          ReplyFunction reply)>;

class BinaryMessenger {
 public:
  virtual ~BinaryMessenger() = default;
  // reply may be empty: then no reply is asked for.
  virtual void Send(const std::string& channel, const std::uint8_t* message,
                    std::size_t message_size, ReplyFunction reply = nullptr) const = 0;
  // An empty handler removes the channel's handler.
  virtual void SetChannelHandler(const std::string& channel, ChannelHandler handler) = 0;
};

// The engine's messenger. Main thread only (checked in debug builds), except
// the ReplyFunctions it hands to handlers, which may be called from any thread.
class BinaryMessengerImpl : public BinaryMessenger {
 public:
  explicit BinaryMessengerImpl(FlutterDesktopMessengerRef messenger);
  ~BinaryMessengerImpl() override;

  BinaryMessengerImpl(const BinaryMessengerImpl&) = delete;
  BinaryMessengerImpl& operator=(const BinaryMessengerImpl&) = delete;

  void Send(const std::string& channel, const std::uint8_t* message, std::size_t message_size,
            ReplyFunction reply = nullptr) const override;
  void SetChannelHandler(const std::string& channel, ChannelHandler handler) override;

  // Null once the library has freed the messenger handle.
  FlutterDesktopMessengerRef messenger() const { return messenger_; }

  // The library freed the handle (its engine ended without ever running).
  // From here on nothing reaches the library: sends are dropped, a reply
  // asked for is never called, and handlers are not installed.
  void Detach();

 private:
  FlutterDesktopMessengerRef messenger_;
  // std::map keeps each entry at a fixed address while it exists; the engine
  // holds a pointer to the stored entry as its callback's user data. The
  // handler itself is shared so that a dispatch keeps the one it runs alive
  // even when the handler removes or replaces itself.
  std::map<std::string, std::shared_ptr<ChannelHandler>> handlers_;
  ThreadChecker thread_checker_;
};

}  // namespace flutter
