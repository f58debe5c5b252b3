#include "rizazuvo/output/output_container.h"

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace {

Utf16String U(std::u16string_view text) { return Utf16String(text.begin(), text.end()); }

TEST(OutputContainerTest, MpegFourExtensionsAreToldTheContainerOthersAreLeftToTheWriter) {
  const Guid mpeg4 = {0xDC6CD05D, 0xB9D0, 0x40EF, {0xBD, 0x35, 0xFA, 0x62, 0x2C, 0x1A, 0xB2, 0x8A}};
  struct Case {
    std::u16string_view path;
    bool mpeg4;
  };
  const Case cases[] = {
      {u"C:\\Users\\a\\Music\\call.m4a", true},
      {u"C:\\Users\\a\\Music\\call.mp4", true},
      {u"C:\\Users\\a\\Music\\CALL.M4A", true},
      {u"D:/recordings/call.Mp4", true},
      {u"call.m4a", true},
      {u"C:\\Users\\a\\Music\\call.wav", false},
      {u"C:\\Users\\a\\Music\\call.mp3", false},
      {u"C:\\Users\\a\\Music\\call.aac", false},
      {u"C:\\Users\\a\\Music\\call.m4a.tmp", false},
      {u"C:\\Users\\a\\Music\\call.m4", false},
      {u"C:\\Users\\a\\Music\\call.m4ax", false},
      {u"C:\\Users\\a\\Music\\call", false},
      {u"C:\\Users\\a\\music.m4a\\call", false},
      {u"C:/Users/a/music.mp4/call", false},
      {u"C:\\Users\\a\\Music\\.m4a", true},
      {u"C:\\Users\\a\\Music\\call.", false},
      {u"", false},
      // Only ASCII letters fold: a fullwidth M is another extension.
      {u"call.\uFF2D4a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(U(c.path).c_str()));
    const std::optional<Guid> type = OutputContainerType(U(c.path));
    EXPECT_EQ(type.has_value(), c.mpeg4);
    if (type) {
      EXPECT_EQ(*type, mpeg4);
    }
  }
}

}  // namespace
