#include "messaging/event_channel.h"

#include <iostream>
#include <sstream>
#include <utility>
#include <variant>
#include <vector>

#include "messaging/method_call.h"

namespace flutter {

namespace {

void Answer(const ReplyFunction& reply, const std::vector<std::uint8_t>* bytes) {
  if (!reply) return;
  if (bytes == nullptr || bytes->empty()) {
    reply(nullptr, 0);
  } else {
    reply(bytes->data(), bytes->size());
  }
}

void AnswerOutcome(const ReplyFunction& reply, const MethodCodec& codec,
                   const StreamError* error) {
  std::unique_ptr<std::vector<std::uint8_t>> bytes =
      error != nullptr ? codec.EncodeErrorReply(error->code, error->message, error->details.get())
                       : codec.EncodeSuccessReply(nullptr);
  Answer(reply, bytes.get());
}

// Details in the diagnostic: scalars as their text, anything larger by kind.
std::string DescribeDetails(const EncodableValue* details) {
  if (details == nullptr) return "no details";
  std::ostringstream text;
  if (details->IsNull()) {
    text << "null";
  } else if (const auto* s = std::get_if<std::string>(details)) {
    text << *s;
  } else if (const auto* b = std::get_if<bool>(details)) {
    text << (*b ? "true" : "false");
  } else if (const auto* i = std::get_if<std::int32_t>(details)) {
    text << *i;
  } else if (const auto* l = std::get_if<std::int64_t>(details)) {
    text << *l;
  } else if (const auto* d = std::get_if<double>(details)) {
    text << *d;
  } else {
    text << "details of kind " << details->index();
  }
  return text.str();
}

void Send(const BinaryMessenger& messenger, const std::string& channel,
          const std::vector<std::uint8_t>* bytes) {
  if (bytes == nullptr || bytes->empty()) {
    messenger.Send(channel, nullptr, 0);
  } else {
    messenger.Send(channel, bytes->data(), bytes->size());
  }
}

}  // namespace

void EventChannel::AttachStreamHandler(std::unique_ptr<StreamHandler> handler) {
  thread_checker_.Check("EventChannel::AttachStreamHandler");
  if (!handler) {
    messenger_->SetChannelHandler(name_, nullptr);
    return;
  }
  std::shared_ptr<StreamHandler> stream_handler = std::move(handler);
  // Shared so the flag survives copies of the channel handler.
  auto listening = std::make_shared<bool>(false);
  messenger_->SetChannelHandler(
      name_, [stream_handler, codec = codec_, name = name_, messenger = messenger_, listening](
                 const std::uint8_t* message, std::size_t message_size, ReplyFunction reply) {
        std::unique_ptr<MethodCall> call = codec->DecodeCall(message, message_size);
        if (!call) {
          std::cerr << "Unable to construct method call from message on channel: " << name
                    << std::endl;
          Answer(reply, nullptr);
          return;
        }
        const std::string& method = call->method_name();
        if (method == "listen") {
          if (*listening) {
            std::unique_ptr<StreamError> error = stream_handler->Cancel(nullptr);
            if (error) {
              std::cerr << "Failed to cancel existing stream: " << error->code << ", "
                        << error->message << ", " << DescribeDetails(error->details.get())
                        << std::endl;
            }
          }
          *listening = true;
          auto sink = std::make_unique<EventSinkImplementation>(messenger, name, codec);
          std::unique_ptr<StreamError> error =
              stream_handler->Listen(call->arguments(), std::move(sink));
          AnswerOutcome(reply, *codec, error.get());
        } else if (method == "cancel") {
          if (*listening) {
            std::unique_ptr<StreamError> error = stream_handler->Cancel(call->arguments());
            *listening = false;
            AnswerOutcome(reply, *codec, error.get());
          } else {
            StreamError no_stream("error", "No active stream to cancel");
            AnswerOutcome(reply, *codec, &no_stream);
          }
        } else {
          Answer(reply, nullptr);
        }
      });
}

void EventChannel::EventSinkImplementation::Success(const EncodableValue* event) {
  thread_checker_.Check("EventSink::Success");
  std::unique_ptr<std::vector<std::uint8_t>> bytes = codec_->EncodeSuccessReply(event);
  Send(*messenger_, name_, bytes.get());
}

void EventChannel::EventSinkImplementation::Error(const std::string& error_code,
                                                  const std::string& error_message,
                                                  const EncodableValue* error_details) {
  thread_checker_.Check("EventSink::Error");
  std::unique_ptr<std::vector<std::uint8_t>> bytes =
      codec_->EncodeErrorReply(error_code, error_message, error_details);
  Send(*messenger_, name_, bytes.get());
}

void EventChannel::EventSinkImplementation::CloseStream() {
  thread_checker_.Check("EventSink::CloseStream");
  messenger_->Send(name_, nullptr, 0);
}

}  // namespace flutter
