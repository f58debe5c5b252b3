#include "standin_app/script.h"

#include <gtest/gtest.h>

namespace standin_app {
namespace {

using flutter::EncodableValue;
using flutter::ValueMap;

TEST(Script, ReadsEveryStep) {
  const ScriptParse parse = ParseScript(
      "\xEF\xBB\xBF# start-up as the real UI does\n"
      "listen fernhollow/app/events\n"
      "\n"
      "  call fernhollow/app consumePendingAuthCallback  \r\n"
      "call fernhollow/windows_mic_app_rizazuvo runPreflight {\"sourceId\": \"42\"}\n"
      "cancel fernhollow/app/events [1]\n"
      "send fernhollow/app 07 0c01*3 ff\n"
      "wait 250\n"
      "wait-event fernhollow/app/events\n"
      "wait-event fernhollow/app/events 500\n"
      "wait-file Z:\\tmp\\go now 2000\n"
      "wait-file Z:\\tmp\\go\n"
      "screenshot Z:\\tmp\\shot one.bmp\n"
      "close\n");
  ASSERT_EQ(parse.error, "");
  const auto& s = parse.steps;
  ASSERT_EQ(s.size(), 12u);

  EXPECT_EQ(s[0].kind, StepKind::kListen);
  EXPECT_EQ(s[0].line, 2);
  EXPECT_EQ(s[0].channel, "fernhollow/app/events");
  EXPECT_EQ(s[0].method, "listen");
  EXPECT_FALSE(s[0].arguments.has_value());

  EXPECT_EQ(s[1].kind, StepKind::kCall);
  EXPECT_EQ(s[1].line, 4);
  EXPECT_EQ(s[1].text, "call fernhollow/app consumePendingAuthCallback");
  EXPECT_EQ(s[1].method, "consumePendingAuthCallback");

  EXPECT_EQ(s[2].arguments,
            EncodableValue(ValueMap{{EncodableValue("sourceId"), EncodableValue("42")}}));
  EXPECT_EQ(s[3].kind, StepKind::kCancel);
  EXPECT_EQ(s[3].arguments, EncodableValue(flutter::ValueList{EncodableValue(1)}));

  EXPECT_EQ(s[4].kind, StepKind::kSend);
  EXPECT_EQ(s[4].bytes,
            (std::vector<std::uint8_t>{0x07, 0x0C, 0x01, 0x0C, 0x01, 0x0C, 0x01, 0xFF}));

  EXPECT_EQ(s[5].milliseconds, 250);
  EXPECT_EQ(s[6].milliseconds, kDefaultWaitTimeoutMs);
  EXPECT_EQ(s[7].milliseconds, 500);
  EXPECT_EQ(s[8].path, "Z:\\tmp\\go now");
  EXPECT_EQ(s[8].milliseconds, 2000);
  EXPECT_EQ(s[9].path, "Z:\\tmp\\go");
  EXPECT_EQ(s[9].milliseconds, kDefaultWaitTimeoutMs);
  EXPECT_EQ(s[10].kind, StepKind::kScreenshot);
  EXPECT_EQ(s[10].path, "Z:\\tmp\\shot one.bmp");
  EXPECT_EQ(s[11].kind, StepKind::kClose);
}

TEST(Script, RefusesTheWholeScriptAtTheFirstBadLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"jump fernhollow/app", "unknown step"},
      {"call fernhollow/app", "channel and a method"},
      {"call fernhollow/app m {\"a\":", "not JSON"},
      {"call fernhollow/app m {\"$nope\":1}", "unknown tag"},
      {"listen", "needs a channel"},
      {"send fernhollow/app 0", "hex digit pairs"},
      {"send fernhollow/app zz", "hex digit pairs"},
      {"send fernhollow/app 00*x", "repeat count"},
      {"send fernhollow/app 0000*99999999999", "larger than"},
      {"wait", "milliseconds"},
      {"wait -5", "milliseconds"},
      {"wait-event ch soon", "bad timeout"},
      {"screenshot", "needs a path"},
      {"close now", "takes nothing"},
  };
  for (const auto& [line, why] : cases) {
    const ScriptParse parse = ParseScript("wait 1\n" + line + "\nclose\n");
    EXPECT_TRUE(parse.steps.empty()) << line;
    EXPECT_EQ(parse.error_line, 2) << line;
    EXPECT_NE(parse.error.find(why), std::string::npos) << line << " -> " << parse.error;
  }
  EXPECT_NE(ParseScript("wait 1\n\xFF\n").error.find("UTF-8"), std::string::npos);
}

}  // namespace
}  // namespace standin_app
