#include "standin_app/value_json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "messaging/byte_streams.h"
#include "messaging/standard_codec.h"

namespace standin_app {
namespace {

using flutter::EncodableValue;
using flutter::ValueList;
using flutter::ValueMap;
using nlohmann::json;

// Two values are the same for this mapping when their wire bytes are: that
// compares NaN payloads and the sign of zero too.
std::vector<std::uint8_t> Wire(const EncodableValue& value) {
  std::vector<std::uint8_t> bytes;
  flutter::ByteBufferStreamWriter writer(&bytes);
  flutter::StandardCodecSerializer::SharedInstance().WriteValue(value, &writer);
  return bytes;
}

EncodableValue RoundTrip(const EncodableValue& value) {
  const std::string text = DumpJson(ValueToJson(value));
  std::string error;
  auto back = ValueFromJson(json::parse(text), &error);
  EXPECT_TRUE(back.has_value()) << text << ": " << error;
  return back.value_or(EncodableValue());
}

double NanWithPayload(std::uint64_t bits) { return std::bit_cast<double>(bits); }

TEST(ValueJson, EveryKindReadsBackExactly) {
  const std::vector<EncodableValue> values = {
      EncodableValue(),
      EncodableValue(true),
      EncodableValue(false),
      EncodableValue(std::int32_t{0}),
      EncodableValue(std::numeric_limits<std::int32_t>::min()),
      EncodableValue(std::int64_t{7}),  // an int64 that int32 could hold stays int64
      EncodableValue(std::numeric_limits<std::int64_t>::min()),
      EncodableValue(std::numeric_limits<std::int64_t>::max()),
      EncodableValue(1.5),
      EncodableValue(3.0),  // integral doubles stay doubles
      EncodableValue(-0.0),
      EncodableValue(0.1),
      EncodableValue(std::numeric_limits<double>::denorm_min()),
      EncodableValue(std::numeric_limits<double>::max()),
      EncodableValue(std::numeric_limits<double>::quiet_NaN()),
      EncodableValue(NanWithPayload(0xFFF8000000000000ull)),  // the NaN x86 arithmetic makes
      EncodableValue(NanWithPayload(0x7FF0000000000001ull)),  // signalling
      EncodableValue(std::numeric_limits<double>::infinity()),
      EncodableValue(-std::numeric_limits<double>::infinity()),
      EncodableValue(std::string("")),
      EncodableValue(std::string("h\xC3\xA9llo \xF0\x9F\x8E\x99 \"quoted\"\n")),
      EncodableValue(std::string("nul\0inside", 10)),
      EncodableValue(std::string("\xC3\x28 not UTF-8")),
      EncodableValue(std::string("\xED\xA0\x80")),  // an encoded surrogate
      EncodableValue(std::vector<std::uint8_t>{}),
      EncodableValue(std::vector<std::uint8_t>{0, 1, 0x7F, 0x80, 0xFF}),
      EncodableValue(std::vector<std::int32_t>{-1, 0, std::numeric_limits<std::int32_t>::max()}),
      EncodableValue(std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::min(), 1}),
      EncodableValue(std::vector<double>{-0.0, std::numeric_limits<double>::quiet_NaN(),
                                         NanWithPayload(0xFFF8000000000000ull), 2.5}),
      EncodableValue(std::vector<float>{0.1f, -0.0f, std::numeric_limits<float>::infinity(),
                                        std::bit_cast<float>(0xFFC00000u)}),
      EncodableValue(ValueList{}),
      EncodableValue(
          ValueList{EncodableValue(1), EncodableValue("a"), EncodableValue(ValueList{})}),
      EncodableValue(ValueMap{}),
      EncodableValue(ValueMap{{EncodableValue("type"), EncodableValue("auth_callback")},
                              {EncodableValue("url"), EncodableValue("fernhollow-recorder://x")}}),
      EncodableValue(ValueMap{{EncodableValue(), EncodableValue(1)},
                              {EncodableValue(false), EncodableValue(2)},
                              {EncodableValue(std::int32_t{2}), EncodableValue(3)},
                              {EncodableValue(std::int64_t{2}), EncodableValue(4)},
                              {EncodableValue("a"), EncodableValue(5)}}),
      EncodableValue(ValueMap{{EncodableValue("$int64"), EncodableValue(1)}}),  // looks like a tag
      EncodableValue(ValueMap{{EncodableValue(std::string("\xFF")), EncodableValue(1)}}),
      EncodableValue(ValueMap{{EncodableValue(ValueList{EncodableValue(1)}),
                               EncodableValue(ValueMap{{EncodableValue(1.5), EncodableValue()}})}}),
  };
  for (const EncodableValue& value : values) {
    EXPECT_EQ(Wire(RoundTrip(value)), Wire(value)) << DumpJson(ValueToJson(value));
  }
}

TEST(ValueJson, PlainJsonWhereItIsExactTaggedWhereNot) {
  const std::vector<std::pair<EncodableValue, std::string>> cases = {
      {EncodableValue(), "null"},
      {EncodableValue(std::int32_t{42}), "42"},
      {EncodableValue(std::int64_t{42}), R"({"$int64":42})"},
      {EncodableValue(std::int64_t{1} << 40), "1099511627776"},
      {EncodableValue(1.0), "1.0"},
      {EncodableValue(-0.0), "-0.0"},
      {EncodableValue(std::numeric_limits<double>::quiet_NaN()), R"({"$float64":"NaN"})"},
      {EncodableValue(NanWithPayload(0xFFF8000000000000ull)),
       R"({"$float64":"0xFFF8000000000000"})"},
      {EncodableValue(-std::numeric_limits<double>::infinity()), R"({"$float64":"-Infinity"})"},
      {EncodableValue(std::string("\xC3\x28")), R"({"$string":"c328"})"},
      {EncodableValue(std::vector<std::uint8_t>{0xAB, 1}), R"({"$bytes":"ab01"})"},
      {EncodableValue(std::vector<std::int32_t>{1, 2}), R"({"$int32s":[1,2]})"},
      {EncodableValue(ValueMap{{EncodableValue("ready"), EncodableValue(false)},
                               {EncodableValue("reason"), EncodableValue("No.")}}),
       R"({"ready":false,"reason":"No."})"},
      {EncodableValue(ValueMap{{EncodableValue(std::int32_t{1}), EncodableValue("one")}}),
       R"({"$map":[[1,"one"]]})"},
      {EncodableValue(ValueMap{{EncodableValue("$x"), EncodableValue(1)}}),
       R"({"$map":[["$x",1]]})"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(DumpJson(ValueToJson(value)), text);
}

TEST(ValueJson, ReadsPlainNumbersByTheirForm) {
  std::string error;
  EXPECT_EQ(ValueFromJson(json::parse("2147483647"), &error),
            EncodableValue(std::int32_t{2147483647}));
  EXPECT_EQ(ValueFromJson(json::parse("2147483648"), &error),
            EncodableValue(std::int64_t{2147483648}));
  EXPECT_EQ(ValueFromJson(json::parse("-2147483649"), &error),
            EncodableValue(std::int64_t{-2147483649}));
  EXPECT_EQ(ValueFromJson(json::parse("2.0"), &error), EncodableValue(2.0));
  EXPECT_EQ(ValueFromJson(json::parse("1e3"), &error), EncodableValue(1000.0));
  EXPECT_EQ(ValueFromJson(json::parse(R"({"$int64":"-5"})"), &error),
            EncodableValue(std::int64_t{-5}));
  EXPECT_EQ(ValueFromJson(json::parse(R"({"$int32":7})"), &error), EncodableValue(std::int32_t{7}));
  // Duplicate keys of a $map: the first wins, as when the wire format is decoded.
  EXPECT_EQ(ValueFromJson(json::parse(R"({"$map":[[1,"a"],[1,"b"]]})"), &error),
            EncodableValue(ValueMap{{EncodableValue(1), EncodableValue("a")}}));
  // Several keys, some beginning with '$': a plain map.
  EXPECT_EQ(ValueFromJson(json::parse(R"({"$a":1,"b":2})"), &error),
            EncodableValue(ValueMap{{EncodableValue("$a"), EncodableValue(1)},
                                    {EncodableValue("b"), EncodableValue(2)}}));
}

TEST(ValueJson, RefusesWhatNamesNoValue) {
  const std::vector<std::string> bad = {
      "18446744073709551615",  // beyond int64
      R"({"$int32":2147483648})", R"({"$int64":"12x"})",         R"({"$int64":1.5})",
      R"({"$float64":"nan"})",    R"({"$float64":"0x7FF8"})",    R"({"$bytes":"abc"})",
      R"({"$bytes":"zz"})",       R"({"$string":12})",           R"({"$int32s":[1,"a"]})",
      R"({"$int32s":{}})",        R"({"$map":[[1]]})",           R"({"$map":{"a":1}})",
      R"({"$nope":1})",           R"([1,{"$float32s":[true]}])",
  };
  for (const std::string& text : bad) {
    std::string error;
    EXPECT_FALSE(ValueFromJson(json::parse(text), &error).has_value()) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

TEST(ValueJson, BoundsNesting) {
  std::string deep_ok(kMaxJsonNesting, '[');
  deep_ok += std::string(kMaxJsonNesting, ']');
  std::string error;
  EXPECT_TRUE(ValueFromJson(json::parse(deep_ok), &error).has_value()) << error;
  std::string too_deep(kMaxJsonNesting + 2, '[');
  too_deep += std::string(kMaxJsonNesting + 2, ']');
  EXPECT_FALSE(ValueFromJson(json::parse(too_deep), &error).has_value());
  EXPECT_NE(error.find("nested"), std::string::npos);
}

TEST(ValueJson, Utf8Validation) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\xC0\xAF", false},  // overlong
      {"\xE0\x80\xAF", false},
      {"\xF4\x90\x80\x80", false},  // > U+10FFFF
      {"\xED\xBF\xBF", false},
      {"\xC3", false},  // cut short
      {"\x80", false},
      {"\xFF", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(IsValidUtf8(text), valid) << ToHex(text);
}

}  // namespace
}  // namespace standin_app
