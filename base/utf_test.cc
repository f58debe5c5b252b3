#include "base/utf.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

// The tables are written in char16_t so that both builds (wchar_t units on
// Windows) run the same cases against their own converter.
Utf16String Units(std::u16string_view text) { return Utf16String(text.begin(), text.end()); }

struct ValidCase {
  const char* name;
  std::string utf8;
  std::u16string utf16;
};

const ValidCase kValid[] = {
    {"empty", "", u""},
    {"ascii", "fernhollow-recorder://auth?code=1", u"fernhollow-recorder://auth?code=1"},
    {"every length", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA4z", u"a\u00E9\u20AC\U0001F3A4z"},
    {"last one byte", "\x7F", u"\u007F"},
    {"first two byte", "\xC2\x80", u"\u0080"},
    {"last two byte", "\xDF\xBF", u"\u07FF"},
    {"first three byte", "\xE0\xA0\x80", u"\u0800"},
    {"below surrogates", "\xED\x9F\xBF", u"\uD7FF"},
    {"above surrogates", "\xEE\x80\x80", u"\uE000"},
    {"last three byte", "\xEF\xBF\xBF", u"\uFFFF"},
    {"first four byte", "\xF0\x90\x80\x80", u"\U00010000"},
    {"last code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
    {"windows path", "C:\\Users\\\xC3\xA5sa\\\xE6\x97\xA5\xE6\x9C\xAC.m4a",
     u"C:\\Users\\\u00E5sa\\\u65E5\u672C.m4a"},
};

TEST(UtfTest, ValidTextConvertsBothWays) {
  for (const ValidCase& c : kValid) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToUtf16(c.utf8), Units(c.utf16));
    const Utf16String wide = Units(c.utf16);
    EXPECT_EQ(ToUtf8(wide.c_str()), c.utf8);
  }
}

TEST(UtfTest, InvalidUtf8ConvertsToEmpty) {
  const struct {
    const char* name;
    std::string utf8;
  } kCases[] = {
      {"lone continuation", "\x80"},
      {"continuation inside text", "ab\x80"},
      {"overlong NUL", "\xC0\x80"},
      {"overlong two byte", "\xC1\xBF"},
      {"overlong three byte", "\xE0\x9F\xBF"},
      {"overlong three byte zero", "\xE0\x80\x80"},
      {"overlong four byte", "\xF0\x8F\xBF\xBF"},
      {"high surrogate encoded", "\xED\xA0\x80"},
      {"low surrogate encoded", "\xED\xBF\xBF"},
      {"surrogate pair encoded separately", "\xED\xA0\xBD\xED\xB2\xA9"},
      {"above U+10FFFF", "\xF4\x90\x80\x80"},
      {"lead byte F5", "\xF5\x80\x80\x80"},
      {"five byte form", "\xF8\x88\x80\x80\x80"},
      {"byte FE", "\xFE"},
      {"byte FF", "x\xFF"},
      {"truncated two byte", "\xC3"},
      {"truncated three byte at end", "abc\xE2\x82"},
      {"truncated four byte", "\xF0\x9F\x8E"},
      {"lead followed by ascii", "\xC3(x"},
      {"valid text then invalid", "fernhollow-recorder://\xC0\xAF"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToUtf16(c.utf8), Utf16String());
  }
}

TEST(UtfTest, InvalidUtf16ConvertsToEmpty) {
  const struct {
    const char* name;
    std::u16string utf16;
  } kCases[] = {
      {"lone high surrogate", u"\xD800"},
      {"lone low surrogate", u"\xDC00"},
      {"high surrogate at end", u"abc\xDBFF"},
      {"low before high", u"\xDC00\xD800"},
      {"high then ascii", u"\xD83Cx"},
      {"two highs then low", u"\xD83C\xD83C\xDFA4"},
      {"low inside text",
       u"a\xDFFF"
       u"b"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Utf16String wide = Units(c.utf16);
    EXPECT_EQ(ToUtf8(wide.c_str()), "");
  }
}

TEST(UtfTest, NullInputConvertsToEmpty) { EXPECT_EQ(ToUtf8(nullptr), ""); }

TEST(UtfTest, EmbeddedNulCrossesOnlyWithExplicitLength) {
  // UTF-8 input carries its length, so a NUL inside stays; UTF-16 input ends
  // at its first NUL.
  EXPECT_EQ(ToUtf16("a\0b"s), Units(u"a\0b"s));
  const Utf16String wide = Units(u"a\0b"s);
  EXPECT_EQ(ToUtf8(wide.c_str()), "a");
}

TEST(UtfTest, UnterminatedViewReadsOnlyItsBytes) {
  const std::string text = "\xE2\x82\xAC\xE2\x82\xAC";
  EXPECT_EQ(ToUtf16(std::string_view(text.data(), 3)), Units(u"\u20AC"));
  EXPECT_EQ(ToUtf16(std::string_view(text.data(), 4)), Utf16String());
}

}  // namespace
