#include "standin_app/text_field.h"

#include <gtest/gtest.h>

namespace standin_app {
namespace {

TEST(TextField, EditsWholeCodePoints) {
  TextField field("a\xC3\xA9\xF0\x9F\x8E\x99");  // a, é, 🎙
  EXPECT_EQ(field.caret(), field.text().size());
  field.Left();
  EXPECT_EQ(field.caret(), 3u);
  field.Backspace();  // é goes whole
  EXPECT_EQ(field.text(), "a\xF0\x9F\x8E\x99");
  field.Delete();  // the microphone goes whole
  EXPECT_EQ(field.text(), "a");
  field.Home();
  field.Insert(0x1F600);
  field.Insert(0x0A);    // control characters are not text
  field.Insert(0xD800);  // nor lone surrogates
  EXPECT_EQ(field.text(),
            "\xF0\x9F\x98\x80"
            "a");
  field.Right();
  field.Right();  // stays at the end
  EXPECT_EQ(field.caret(), field.text().size());
  field.Home();
  field.Backspace();  // nothing before the start
  EXPECT_EQ(field.text(),
            "\xF0\x9F\x98\x80"
            "a");
}

}  // namespace
}  // namespace standin_app
