// Method calls as the UI encodes them, and the host's answers as the UI
// reads them: replies to calls, and events on event channels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "messaging/encodable_value.h"
#include "standin_app/ui_port.h"

namespace standin_app {

Bytes EncodeMethodCall(const std::string& method,
                       const std::optional<flutter::EncodableValue>& arguments);

// One answer: the reply to a call, or one event on a stream.
struct HostAnswer {
  enum class Kind {
    kSuccess,     // value
    kError,       // code, message, details (when has_details)
    kEmpty,       // an empty message: "not implemented" for a reply, end of stream for an event
    kUnreadable,  // bytes that are no envelope (first byte neither 0 nor 1)
    kNoResponse,  // the engine stopped first
    kTimeout,     // no answer in time
  };
  Kind kind = Kind::kEmpty;
  flutter::EncodableValue value;  // the success value, or the error details
  bool has_details = false;
  flutter::EncodableValue code, message;  // as decoded (a string when well formed)
  Bytes bytes;                            // the raw answer
  std::uint64_t sequence = 0;

  bool IsSuccess() const { return kind == Kind::kSuccess; }
  bool IsError() const { return kind == Kind::kError; }
  // The code or message as text (empty when they are not strings).
  std::string CodeText() const;
  std::string MessageText() const;
};

HostAnswer ReadHostAnswer(SendOutcome outcome, const Bytes& bytes);

// The answer's fields for a transcript entry: "reply"/"event" kind names and
// their content. `is_event` names an empty message "end" instead of
// "not_implemented"; `with_bytes` adds the raw bytes.
void AddAnswerToJson(const HostAnswer& answer, bool is_event, bool with_bytes,
                     nlohmann::json* entry);

// A short human-readable line: `ok`, `ok: <value>`, `error <code>: <message> (<details>)`,
// `not implemented`, ...
std::string DescribeAnswer(const HostAnswer& answer);

}  // namespace standin_app
