#pragma once

#include <string>

#include "messaging/encodable_value.h"

namespace flutter {

// Receives the outcome of one method call. Exactly one of the three, once.
class MethodResult {
 public:
  MethodResult() = default;
  virtual ~MethodResult() = default;

  MethodResult(const MethodResult&) = delete;
  MethodResult& operator=(const MethodResult&) = delete;

  virtual void Success(const EncodableValue* result) = 0;
  virtual void Error(const std::string& error_code, const std::string& error_message,
                     const EncodableValue* error_details) = 0;
  virtual void NotImplemented() = 0;

  // Conveniences over the three operations above.
  void Success() { Success(nullptr); }
  void Success(const EncodableValue& result) { Success(&result); }
  void Error(const std::string& error_code, const std::string& error_message = "") {
    Error(error_code, error_message, nullptr);
  }
  void Error(const std::string& error_code, const std::string& error_message,
             const EncodableValue& error_details) {
    Error(error_code, error_message, &error_details);
  }
};

}  // namespace flutter
