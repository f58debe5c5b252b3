#include "messaging/standard_method_codec.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "messaging/codec_test_support.h"

namespace flutter {
namespace {

using testing_support::Bytes;
using testing_support::Concat;
using testing_support::Hex;
using testing_support::kInvalidRead;
using testing_support::TextBytes;

const StandardMethodCodec& Codec() { return StandardMethodCodec::SharedInstance(); }

const Bytes kGetLevel = Concat({{0x07, 0x08}, TextBytes("getLevel")});
const Bytes kStartFailed = Concat({{0x07, 0x0C}, TextBytes("start_failed")});

TEST(StandardMethodCodecTest, EncodesReplies) {
  struct Case {
    const char* name;
    Bytes (*encode)();
    Bytes bytes;
  };
  const Case cases[] = {
      {"success without a value", [] { return *Codec().EncodeSuccessReply(nullptr); },
       {0x00, 0x00}},
      {"success with a string",
       [] {
         const EncodableValue ok("ok");
         return *Codec().EncodeSuccessReply(&ok);
       },
       {0x00, 0x07, 0x02, 0x6F, 0x6B}},
      {"success with a float aligns after the envelope",
       [] {
         const EncodableValue half(0.5);
         return *Codec().EncodeSuccessReply(&half);
       },
       {0x00, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xE0, 0x3F}},
      {"error without message or details",
       [] { return *Codec().EncodeErrorReply("start_failed", "", nullptr); },
       Concat({{0x01}, kStartFailed, {0x00, 0x00}})},
      {"error with message and details",
       [] {
         const EncodableValue details("0x80004005");
         return *Codec().EncodeErrorReply("start_failed", "No.", &details);
       },
       Concat({{0x01}, kStartFailed, {0x07, 0x03}, TextBytes("No."), {0x07, 0x0A},
               TextBytes("0x80004005")})},
      {"error with an empty code", [] { return *Codec().EncodeErrorReply("", "", nullptr); },
       {0x01, 0x07, 0x00, 0x00, 0x00}},
      {"call without arguments",
       [] { return *Codec().EncodeCall(MethodCall("getLevel", nullptr)); },
       Concat({kGetLevel, {0x00}})},
      {"call with arguments",
       [] {
         return *Codec().EncodeCall(MethodCall(
             "go", std::make_unique<EncodableValue>(
                       ValueMap{{EncodableValue("k"), EncodableValue("v")}})));
       },
       {0x07, 0x02, 0x67, 0x6F, 0x0D, 0x01, 0x07, 0x01, 0x6B, 0x07, 0x01, 0x76}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(c.encode()), Hex(c.bytes));
  }
}

TEST(StandardMethodCodecTest, DecodesCalls) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<std::string> method;  // none: no call
    EncodableValue arguments;
    std::string diagnostics;
  };
  const Case cases[] = {
      {"call without arguments", Concat({kGetLevel, {0x00}}), "getLevel", EncodableValue(), ""},
      {"arguments missing", kGetLevel, "getLevel", EncodableValue(), kInvalidRead},
      {"bytes after the arguments are ignored", Concat({kGetLevel, {0x01, 0x03, 0x04}}),
       "getLevel", EncodableValue(true), ""},
      {"name read with tag 5", {0x05, 0x01, 0x78, 0x03, 0x02, 0x00, 0x00, 0x00}, "x",
       EncodableValue(2), ""},
      {"name not a string", {0x03, 0x01, 0x00, 0x00, 0x00}, std::nullopt, EncodableValue(),
       "Invalid method call; method name is not a string.\n"},
      {"empty message", {}, std::nullopt, EncodableValue(),
       std::string(kInvalidRead) + "Invalid method call; method name is not a string.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    const auto call = Codec().DecodeCall(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.diagnostics);
    ASSERT_EQ(call != nullptr, c.method.has_value());
    if (!call) continue;
    EXPECT_EQ(call->method_name(), *c.method);
    ASSERT_NE(call->arguments(), nullptr);
    EXPECT_EQ(*call->arguments(), c.arguments);
  }
}

// Records what the codec called.
class RecordingResult : public MethodResult {
 public:
  using MethodResult::Error;
  using MethodResult::Success;

  void Success(const EncodableValue* result) override {
    calls.push_back("success");
    if (result) value = *result;
    had_value = result != nullptr;
  }
  void Error(const std::string& error_code, const std::string& error_message,
             const EncodableValue* error_details) override {
    calls.push_back("error");
    code = error_code;
    message = error_message;
    if (error_details) value = *error_details;
    had_value = error_details != nullptr;
  }
  void NotImplemented() override { calls.push_back("not implemented"); }

  std::vector<std::string> calls;
  std::string code;
  std::string message;
  EncodableValue value;
  bool had_value = false;
};

TEST(StandardMethodCodecTest, DecodesReplies) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool envelope;
    std::vector<std::string> calls;
    std::string code = "";
    std::string message = "";
    std::optional<EncodableValue> value = std::nullopt;
    std::string diagnostics = "";
  };
  const Case cases[] = {
      {"success with none", {0x00, 0x00}, true, {"success"}},
      {"success with a value", {0x00, 0x07, 0x02, 0x6F, 0x6B}, true, {"success"}, "", "",
       EncodableValue("ok")},
      {"empty buffer reads as success", {}, true, {"success"}, "", "", std::nullopt,
       std::string(kInvalidRead) + kInvalidRead},
      {"error, message none", Concat({{0x01}, kStartFailed, {0x00, 0x00}}), true, {"error"},
       "start_failed"},
      {"error with details and trailing bytes",
       Concat({{0x01}, kStartFailed, {0x07, 0x01, 0x4D, 0x03, 0x05, 0, 0, 0, 0xAA, 0xBB}}), true,
       {"error"}, "start_failed", "M", EncodableValue(5)},
      {"unknown envelope", {0x02, 0x00}, false, {}},
      // Not an envelope: the code or message has the wrong kind.
      {"error code not a string", {0x01, 0x03, 0x01, 0, 0, 0, 0x00, 0x00}, false, {}},
      {"error code none", {0x01, 0x00, 0x00, 0x00}, false, {}},
      {"error message not a string", Concat({{0x01}, kStartFailed, {0x01, 0x00}}), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingResult result;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Codec().DecodeReply(c.bytes.data(), c.bytes.size(), &result), c.envelope);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.diagnostics);
    EXPECT_EQ(result.calls, c.calls);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(result.had_value, c.value.has_value());
    if (c.value) {
      EXPECT_EQ(result.value, *c.value);
    }
  }
}

// A hostile error envelope: the code nests far too deep. One diagnostic, the
// message and details are not read at all, and it is not an envelope.
TEST(StandardMethodCodecTest, DeepErrorCodeIsNotAnEnvelope) {
  Bytes bytes = {0x01};
  for (int i = 0; i < 1000; ++i) bytes.insert(bytes.end(), {0x0C, 0x01});
  RecordingResult result;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(Codec().DecodeReply(bytes.data(), bytes.size(), &result));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Nesting too deep in StandardCodecSerializer::ReadValueOfType: more than 128 lists "
            "and maps\n");
  EXPECT_TRUE(result.calls.empty());
}

TEST(StandardMethodCodecTest, OneCodecPerSerializer) {
  const StandardMethodCodec& shared = StandardMethodCodec::SharedInstance();
  EXPECT_EQ(&shared, &StandardMethodCodec::SharedInstance(nullptr));
  EXPECT_EQ(&shared, &StandardMethodCodec::SharedInstance(&StandardCodecSerializer::SharedInstance()));

  struct OtherSerializer : StandardCodecSerializer {};
  static const OtherSerializer other;
  const StandardMethodCodec& for_other = StandardMethodCodec::SharedInstance(&other);
  EXPECT_NE(&for_other, &shared);
  EXPECT_EQ(&for_other, &StandardMethodCodec::SharedInstance(&other));
}

}  // namespace
}  // namespace flutter
