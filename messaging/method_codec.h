#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "messaging/encodable_value.h"
#include "messaging/method_call.h"
#include "messaging/method_result.h"

namespace flutter {

class MethodCodec {
 public:
  MethodCodec() = default;
  virtual ~MethodCodec() = default;

  MethodCodec(const MethodCodec&) = delete;
  MethodCodec& operator=(const MethodCodec&) = delete;

  // Null when the bytes are not a method call.
  virtual std::unique_ptr<MethodCall> DecodeCall(const std::uint8_t* message,
                                                 std::size_t message_size) const = 0;
  virtual std::unique_ptr<std::vector<std::uint8_t>> EncodeCall(
      const MethodCall& call) const = 0;
  virtual std::unique_ptr<std::vector<std::uint8_t>> EncodeSuccessReply(
      const EncodableValue* result) const = 0;
  virtual std::unique_ptr<std::vector<std::uint8_t>> EncodeErrorReply(
      const std::string& error_code, const std::string& error_message,
      const EncodableValue* error_details) const = 0;
  // Whether the bytes were a reply envelope; if so, the result was called.
  virtual bool DecodeReply(const std::uint8_t* reply, std::size_t reply_size,
                           MethodResult* result) const = 0;
};

}  // namespace flutter
