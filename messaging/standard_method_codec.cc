#include "messaging/standard_method_codec.h"

#include <iostream>
#include <map>
#include <mutex>
#include <utility>

namespace flutter {

namespace {

constexpr std::uint8_t kSuccessEnvelope = 0;
constexpr std::uint8_t kErrorEnvelope = 1;

// Written in place of an absent value. A conditional between a value and a
// temporary would copy the value first.
const EncodableValue& ValueOrNone(const EncodableValue* value) {
  static const EncodableValue none;
  return value != nullptr ? *value : none;
}

// Room for a typical call or reply, so that encoding one allocates once.
constexpr std::size_t kInitialCapacity = 128;

std::unique_ptr<std::vector<std::uint8_t>> NewBuffer() {
  auto bytes = std::make_unique<std::vector<std::uint8_t>>();
  bytes->reserve(kInitialCapacity);
  return bytes;
}

const StandardMethodCodec& CodecFor(const StandardCodecSerializer* serializer) {
  // The codecs are immutable and usable from any thread, so the registry
  // that hands them out is locked too.
  static std::mutex registry_mutex;
  static std::map<const StandardCodecSerializer*, std::unique_ptr<StandardMethodCodec>>
      registry;
  std::lock_guard lock(registry_mutex);
  std::unique_ptr<StandardMethodCodec>& codec = registry[serializer];
  if (!codec) codec = std::make_unique<StandardMethodCodec>(serializer);
  return *codec;
}

}  // namespace

const StandardMethodCodec& StandardMethodCodec::SharedInstance(
    const StandardCodecSerializer* serializer) {
  // Every channel asks for the default one; it is looked up once.
  static const StandardMethodCodec& standard = CodecFor(&StandardCodecSerializer::SharedInstance());
  if (serializer == nullptr || serializer == &StandardCodecSerializer::SharedInstance()) {
    return standard;
  }
  return CodecFor(serializer);
}

std::unique_ptr<MethodCall> StandardMethodCodec::DecodeCall(const std::uint8_t* message,
                                                           std::size_t message_size) const {
  ByteBufferStreamReader stream(message, message_size);
  const StandardCodecSerializer::MessageScope scope(&stream);
  EncodableValue name = serializer_->ReadNextValue(&stream);
  auto* method_name = std::get_if<std::string>(&name);
  if (method_name == nullptr) {
    std::cerr << "Invalid method call; method name is not a string.\n";
    return nullptr;
  }
  auto arguments = std::make_unique<EncodableValue>(serializer_->ReadNextValue(&stream));
  return std::make_unique<MethodCall>(std::move(*method_name), std::move(arguments));
}

std::unique_ptr<std::vector<std::uint8_t>> StandardMethodCodec::EncodeCall(
    const MethodCall& call) const {
  auto bytes = NewBuffer();
  ByteBufferStreamWriter stream(bytes.get());
  serializer_->WriteValue(EncodableValue(call.method_name()), &stream);
  serializer_->WriteValue(ValueOrNone(call.arguments()), &stream);
  return bytes;
}

std::unique_ptr<std::vector<std::uint8_t>> StandardMethodCodec::EncodeSuccessReply(
    const EncodableValue* result) const {
  auto bytes = NewBuffer();
  ByteBufferStreamWriter stream(bytes.get());
  stream.PutByte(kSuccessEnvelope);
  serializer_->WriteValue(ValueOrNone(result), &stream);
  return bytes;
}

std::unique_ptr<std::vector<std::uint8_t>> StandardMethodCodec::EncodeErrorReply(
    const std::string& error_code, const std::string& error_message,
    const EncodableValue* error_details) const {
  auto bytes = NewBuffer();
  ByteBufferStreamWriter stream(bytes.get());
  stream.PutByte(kErrorEnvelope);
  serializer_->WriteValue(EncodableValue(error_code), &stream);
  serializer_->WriteValue(
      error_message.empty() ? EncodableValue() : EncodableValue(error_message), &stream);
  serializer_->WriteValue(ValueOrNone(error_details), &stream);
  return bytes;
}

bool StandardMethodCodec::DecodeReply(const std::uint8_t* reply, std::size_t reply_size,
                                      MethodResult* result) const {
  ByteBufferStreamReader stream(reply, reply_size);
  const StandardCodecSerializer::MessageScope scope(&stream);
  const std::uint8_t envelope = stream.TakeByte();
  if (envelope == kSuccessEnvelope) {
    const EncodableValue value = serializer_->ReadNextValue(&stream);
    result->Success(value.IsNull() ? nullptr : &value);
    return true;
  }
  if (envelope != kErrorEnvelope) return false;

  const EncodableValue code = serializer_->ReadNextValue(&stream);
  const EncodableValue message = serializer_->ReadNextValue(&stream);
  const EncodableValue details = serializer_->ReadNextValue(&stream);
  // A code that is not a string, or a message that is neither none nor a
  // string, does not make an error envelope.
  const auto* code_text = std::get_if<std::string>(&code);
  const auto* message_text = std::get_if<std::string>(&message);
  if (code_text == nullptr || (message_text == nullptr && !message.IsNull())) return false;
  static const std::string kNoMessage;
  result->Error(*code_text, message_text ? *message_text : kNoMessage,
                details.IsNull() ? nullptr : &details);
  return true;
}

}  // namespace flutter
