#include "standin_app/channel_reply.h"

#include "messaging/byte_streams.h"
#include "messaging/method_call.h"
#include "messaging/standard_codec.h"
#include "messaging/standard_method_codec.h"
#include "standin_app/value_json.h"

namespace standin_app {

Bytes EncodeMethodCall(const std::string& method,
                       const std::optional<flutter::EncodableValue>& arguments) {
  flutter::MethodCall call(
      method, arguments ? std::make_unique<flutter::EncodableValue>(*arguments) : nullptr);
  return *flutter::StandardMethodCodec::SharedInstance().EncodeCall(call);
}

HostAnswer ReadHostAnswer(SendOutcome outcome, const Bytes& bytes) {
  HostAnswer answer;
  answer.bytes = bytes;
  if (outcome == SendOutcome::kNoResponse) {
    answer.kind = HostAnswer::Kind::kNoResponse;
    return answer;
  }
  if (outcome == SendOutcome::kTimeout) {
    answer.kind = HostAnswer::Kind::kTimeout;
    return answer;
  }
  if (bytes.empty()) {
    answer.kind = HostAnswer::Kind::kEmpty;
    return answer;
  }
  const auto& serializer = flutter::StandardCodecSerializer::SharedInstance();
  flutter::ByteBufferStreamReader reader(bytes.data(), bytes.size());
  const std::uint8_t envelope = reader.TakeByte();
  if (envelope == 0) {
    answer.kind = HostAnswer::Kind::kSuccess;
    answer.value = serializer.ReadNextValue(&reader);
  } else if (envelope == 1) {
    answer.kind = HostAnswer::Kind::kError;
    answer.code = serializer.ReadNextValue(&reader);
    answer.message = serializer.ReadNextValue(&reader);
    answer.value = serializer.ReadNextValue(&reader);
    answer.has_details = !answer.value.IsNull();
  } else {
    answer.kind = HostAnswer::Kind::kUnreadable;
  }
  return answer;
}

std::string HostAnswer::CodeText() const {
  const auto* text = std::get_if<std::string>(&code);
  return text != nullptr ? *text : std::string();
}

std::string HostAnswer::MessageText() const {
  const auto* text = std::get_if<std::string>(&message);
  return text != nullptr ? *text : std::string();
}

void AddAnswerToJson(const HostAnswer& answer, bool is_event, bool with_bytes,
                     nlohmann::json* entry) {
  auto& out = *entry;
  const char* kind = "";
  switch (answer.kind) {
    case HostAnswer::Kind::kSuccess:
      kind = "success";
      out["value"] = ValueToJson(answer.value);
      break;
    case HostAnswer::Kind::kError:
      kind = "error";
      out["code"] = ValueToJson(answer.code);
      out["message"] = ValueToJson(answer.message);
      if (answer.has_details) out["details"] = ValueToJson(answer.value);
      break;
    case HostAnswer::Kind::kEmpty:
      kind = is_event ? "end" : "not_implemented";
      break;
    case HostAnswer::Kind::kUnreadable:
      kind = "unreadable";
      with_bytes = true;
      break;
    case HostAnswer::Kind::kNoResponse:
      kind = "no_response";
      break;
    case HostAnswer::Kind::kTimeout:
      kind = "timeout";
      break;
  }
  out[is_event ? "event" : "reply"] = kind;
  if (with_bytes) out["bytes"] = ToHex(answer.bytes.data(), answer.bytes.size());
  if (answer.sequence != 0) out["seq"] = answer.sequence;
}

std::string DescribeAnswer(const HostAnswer& answer) {
  switch (answer.kind) {
    case HostAnswer::Kind::kSuccess:
      if (answer.value.IsNull()) return "ok";
      return "ok: " + DumpJson(ValueToJson(answer.value));
    case HostAnswer::Kind::kError: {
      std::string text = "error " + DumpJson(ValueToJson(answer.code)) + ": " +
                         DumpJson(ValueToJson(answer.message));
      if (answer.has_details) text += ", details " + DumpJson(ValueToJson(answer.value));
      return text;
    }
    case HostAnswer::Kind::kEmpty:
      return "not implemented (empty answer)";
    case HostAnswer::Kind::kUnreadable:
      return "unreadable answer: " + ToHex(answer.bytes.data(), answer.bytes.size());
    case HostAnswer::Kind::kNoResponse:
      return "no answer: the engine stopped";
    case HostAnswer::Kind::kTimeout:
      return "no answer in time";
  }
  return "";
}

}  // namespace standin_app
