#pragma once

#include <functional>
#include <memory>
#include <string>

#include "messaging/binary_messenger.h"
#include "messaging/method_call.h"
#include "messaging/method_codec.h"
#include "messaging/method_result.h"
#include "messaging/thread_checker.h"

namespace flutter {

using MethodHandler =
    std::function<void(const MethodCall& call, std::unique_ptr<MethodResult> result)>;

// Decodes method calls arriving on one channel and dispatches them to one
// handler. The messenger and codec must outlive the channel; destroying the
// channel leaves its handler installed on the messenger. Main thread only
// (checked in debug builds).
class MethodChannel {
 public:
  MethodChannel(BinaryMessenger* messenger, std::string name, const MethodCodec* codec)
      : messenger_(messenger), name_(std::move(name)), codec_(codec) {}

  MethodChannel(const MethodChannel&) = delete;
  MethodChannel& operator=(const MethodChannel&) = delete;

  // An empty handler removes the channel's handler.
  void SetMethodHandler(MethodHandler handler) const;

  const std::string& name() const { return name_; }

 private:
  BinaryMessenger* messenger_;
  std::string name_;
  const MethodCodec* codec_;
  ThreadChecker thread_checker_;
};

// The MethodResult handed to method handlers: answers its message once.
class EngineMethodResult : public MethodResult {
 public:
  EngineMethodResult(ReplyFunction reply, const MethodCodec* codec);
  // Unanswered: warns that the message got no response.
  ~EngineMethodResult() override;

  void Success(const EncodableValue* result) override;
  void Error(const std::string& error_code, const std::string& error_message,
             const EncodableValue* error_details) override;
  void NotImplemented() override;
  using MethodResult::Error;
  using MethodResult::Success;

 private:
  class PendingReply {
   public:
    explicit PendingReply(ReplyFunction reply) : reply_(std::move(reply)) {}
    ~PendingReply();
    void Answer(const std::uint8_t* bytes, std::size_t size);

   private:
    ReplyFunction reply_;
  };

  std::unique_ptr<PendingReply> pending_reply_;
  const MethodCodec* codec_;
};

}  // namespace flutter
