#pragma once

#include "messaging/method_codec.h"
#include "messaging/standard_codec.h"

namespace flutter {

class StandardMethodCodec : public MethodCodec {
 public:
  // The codec made for that serializer (null: the serializer's shared
  // instance); the same object on every call.
  static const StandardMethodCodec& SharedInstance(
      const StandardCodecSerializer* serializer = nullptr);

  explicit StandardMethodCodec(const StandardCodecSerializer* serializer)
      : serializer_(serializer) {}

  std::unique_ptr<MethodCall> DecodeCall(const std::uint8_t* message,
                                         std::size_t message_size) const override;
  std::unique_ptr<std::vector<std::uint8_t>> EncodeCall(const MethodCall& call) const override;
  std::unique_ptr<std::vector<std::uint8_t>> EncodeSuccessReply(
      const EncodableValue* result) const override;
  std::unique_ptr<std::vector<std::uint8_t>> EncodeErrorReply(
      const std::string& error_code, const std::string& error_message,
      const EncodableValue* error_details) const override;
  bool DecodeReply(const std::uint8_t* reply, std::size_t reply_size,
                   MethodResult* result) const override;

 private:
  const StandardCodecSerializer* serializer_;
};

}  // namespace flutter
