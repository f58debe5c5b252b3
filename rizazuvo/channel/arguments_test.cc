#include "rizazuvo/channel/arguments.h"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using flutter::EncodableValue;
using flutter::ValueMap;

TEST(GetStringArgumentTest, FindsOnlyStringEntriesUnderAStringKey) {
  const ValueMap arguments{
      {EncodableValue("sourceId"), EncodableValue("4242")},
      {EncodableValue("empty"), EncodableValue("")},
      {EncodableValue("number"), EncodableValue(std::int32_t{7})},
      {EncodableValue("none"), EncodableValue()},
      {EncodableValue("list"), EncodableValue(flutter::ValueList{EncodableValue("x")})},
      // A key that is not a string never matches the key text.
      {EncodableValue(std::int32_t{1}), EncodableValue("one")},
  };
  struct Case {
    const char* key;
    bool found;
    const char* value;
  };
  const Case cases[] = {
      {"sourceId", true, "4242"},   {"empty", true, ""},         {"number", false, nullptr},
      {"none", false, nullptr},     {"list", false, nullptr},    {"1", false, nullptr},
      {"sourceid", false, nullptr}, {"missing", false, nullptr}, {"", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    std::string value = "untouched";
    EXPECT_EQ(GetStringArgument(&arguments, c.key, &value), c.found);
    EXPECT_EQ(value, c.found ? c.value : "untouched");
  }
}

TEST(GetStringArgumentTest, NoArgumentsFindsNothing) {
  std::string value = "untouched";
  EXPECT_FALSE(GetStringArgument(nullptr, "sourceId", &value));
  EXPECT_EQ(value, "untouched");
}

TEST(ParseSourceIdTest, FollowsStrtoulWithA32BitResult) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> id;
  };
  const Case cases[] = {
      {"1234", 1234u},
      {"00042", 42u},
      {" \t\n\v\f\r7", 7u},
      {"+7", 7u},
      {"-1", 4294967295u},
      {"-4294967295", 1u},
      {"-5", 4294967291u},
      {"4294967295", 4294967295u},
      // Beyond 32 bits saturates, whatever the width of unsigned long.
      {"4294967296", 4294967295u},
      {"99999999999999999999999", 4294967295u},
      {"-4294967296", 4294967295u},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"-0", std::nullopt},
      {"000", std::nullopt},
      {"12a", std::nullopt},
      {"12 ", std::nullopt},
      {"0x1A", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" ", std::nullopt},
      {"+-3", std::nullopt},
      {"1.5", std::nullopt},
      {"abc", std::nullopt},
      {std::string("12\0"
                   "34",
                   5),
       std::nullopt},
      {std::string("\0"
                   "12",
                   3),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    EXPECT_EQ(ParseSourceId(c.text), c.id);
  }
}

TEST(FormatHresultTest, UpperCaseHexOfTheUnsignedBits) {
  struct Case {
    Hresult status;
    const char* text;
  };
  const Case cases[] = {
      {kSOk, "0x0"},
      {kSFalse, "0x1"},
      {0x1F, "0x1F"},
      {0x00ABCDEF, "0xABCDEF"},
      {0x7FFFFFFF, "0x7FFFFFFF"},
      {kEFail, "0x80004005"},
      {kEInvalidArg, "0x80070057"},
      {static_cast<Hresult>(0x80010106u), "0x80010106"},
      {static_cast<Hresult>(0x8000000Au), "0x8000000A"},
      {-1, "0xFFFFFFFF"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatHresult(c.status), c.text);
}

}  // namespace
