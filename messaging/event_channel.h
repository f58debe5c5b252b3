#pragma once

#include <memory>
#include <string>

#include "messaging/binary_messenger.h"
#include "messaging/encodable_value.h"
#include "messaging/method_codec.h"
#include "messaging/thread_checker.h"

namespace flutter {

// Sends the events of one stream. Whatever is sent goes out, listened to or not.
class EventSink {
 public:
  EventSink() = default;
  virtual ~EventSink() = default;

  EventSink(const EventSink&) = delete;
  EventSink& operator=(const EventSink&) = delete;

  virtual void Success(const EncodableValue* event) = 0;
  virtual void Error(const std::string& error_code, const std::string& error_message,
                     const EncodableValue* error_details) = 0;
  // An empty message on the channel: the end of the stream.
  virtual void CloseStream() = 0;

  void Success() { Success(nullptr); }
  void Success(const EncodableValue& event) { Success(&event); }
};

struct StreamError {
  StreamError(std::string code, std::string message,
              std::unique_ptr<EncodableValue> details = nullptr)
      : code(std::move(code)), message(std::move(message)), details(std::move(details)) {}

  std::string code;
  std::string message;
  std::unique_ptr<EncodableValue> details;
};

class StreamHandler {
 public:
  StreamHandler() = default;
  virtual ~StreamHandler() = default;

  StreamHandler(const StreamHandler&) = delete;
  StreamHandler& operator=(const StreamHandler&) = delete;

  // Null means success.
  virtual std::unique_ptr<StreamError> Listen(const EncodableValue* arguments,
                                              std::unique_ptr<EventSink> events) = 0;
  virtual std::unique_ptr<StreamError> Cancel(const EncodableValue* arguments) = 0;
};

// Runs the "listen" / "cancel" protocol on one channel. The messenger and
// codec must outlive the channel and every sink it hands out. The channel and
// its sinks are used on the main thread only (checked in debug builds).
class EventChannel {
 public:
  EventChannel(BinaryMessenger* messenger, std::string name, const MethodCodec* codec)
      : messenger_(messenger), name_(std::move(name)), codec_(codec) {}

  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;

  // Null removes the channel's handler.
  void AttachStreamHandler(std::unique_ptr<StreamHandler> handler);

  const std::string& name() const { return name_; }

  class EventSinkImplementation : public EventSink {
   public:
    EventSinkImplementation(const BinaryMessenger* messenger, std::string name,
                            const MethodCodec* codec)
        : messenger_(messenger), name_(std::move(name)), codec_(codec) {}

    void Success(const EncodableValue* event) override;
    void Error(const std::string& error_code, const std::string& error_message,
               const EncodableValue* error_details) override;
    void CloseStream() override;
    using EventSink::Success;

   private:
    const BinaryMessenger* messenger_;
    std::string name_;
    const MethodCodec* codec_;
    ThreadChecker thread_checker_;
  };

 private:
  BinaryMessenger* messenger_;
  std::string name_;
  const MethodCodec* codec_;
  ThreadChecker thread_checker_;
};

}  // namespace flutter
