#include "messaging/method_channel.h"

#include <iostream>
#include <utility>
#include <vector>

namespace flutter {

namespace {

const std::uint8_t* DataOrNull(const std::vector<std::uint8_t>* bytes) {
  return bytes != nullptr && !bytes->empty() ? bytes->data() : nullptr;
}

std::size_t SizeOrZero(const std::vector<std::uint8_t>* bytes) {
  return bytes != nullptr ? bytes->size() : 0;
}

}  // namespace

void MethodChannel::SetMethodHandler(MethodHandler handler) const {
  thread_checker_.Check("MethodChannel::SetMethodHandler");
  if (!handler) {
    messenger_->SetChannelHandler(name_, nullptr);
    return;
  }
  messenger_->SetChannelHandler(
      name_, [handler = std::move(handler), codec = codec_, name = name_](
                 const std::uint8_t* message, std::size_t message_size, ReplyFunction reply) {
        auto result = std::make_unique<EngineMethodResult>(std::move(reply), codec);
        std::unique_ptr<MethodCall> call = codec->DecodeCall(message, message_size);
        if (!call) {
          std::cerr << "Unable to construct method call from message on channel " << name
                    << std::endl;
          result->NotImplemented();
          return;
        }
        handler(*call, std::move(result));
      });
}

EngineMethodResult::EngineMethodResult(ReplyFunction reply, const MethodCodec* codec)
    : pending_reply_(std::make_unique<PendingReply>(std::move(reply))), codec_(codec) {}

EngineMethodResult::~EngineMethodResult() = default;

void EngineMethodResult::Success(const EncodableValue* result) {
  std::unique_ptr<std::vector<std::uint8_t>> bytes = codec_->EncodeSuccessReply(result);
  pending_reply_->Answer(DataOrNull(bytes.get()), SizeOrZero(bytes.get()));
}

void EngineMethodResult::Error(const std::string& error_code, const std::string& error_message,
                               const EncodableValue* error_details) {
  std::unique_ptr<std::vector<std::uint8_t>> bytes =
      codec_->EncodeErrorReply(error_code, error_message, error_details);
  pending_reply_->Answer(DataOrNull(bytes.get()), SizeOrZero(bytes.get()));
}

void EngineMethodResult::NotImplemented() { pending_reply_->Answer(nullptr, 0); }

EngineMethodResult::PendingReply::~PendingReply() {
  if (reply_) {
    std::cerr << "Warning: Failed to respond to a message. This is a memory leak." << std::endl;
  }
}

void EngineMethodResult::PendingReply::Answer(const std::uint8_t* bytes, std::size_t size) {
  if (!reply_) {
    std::cerr << "Error: Only one of Success, Error, or NotImplemented can be called,"
              << " and it can be called exactly once. Ignoring duplicate result." << std::endl;
    return;
  }
  // Emptied before the call, so an answer given from inside the reply is
  // seen as the duplicate it is.
  ReplyFunction reply = std::move(reply_);
  reply_ = nullptr;
  reply(size > 0 ? bytes : nullptr, size);
}

}  // namespace flutter
