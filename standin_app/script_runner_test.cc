#include "standin_app/script_runner.h"

#include <gtest/gtest.h>

#include "messaging/standard_method_codec.h"
#include "standin_app/fake_ui_port.h"

namespace standin_app {
namespace {

using flutter::EncodableValue;
using flutter::ValueMap;
using nlohmann::json;

const flutter::StandardMethodCodec& Codec() {
  return flutter::StandardMethodCodec::SharedInstance();
}

Bytes Success(const EncodableValue& value) { return *Codec().EncodeSuccessReply(&value); }

HostMessage Event(const std::string& channel, const EncodableValue& value) {
  return HostMessage{channel, Success(value)};
}

class ScriptRunnerTest : public ::testing::Test {
 protected:
  // Runs the script and returns the transcript's entries.
  std::vector<json> Run(const std::string& script) {
    const ScriptParse parse = ParseScript(script);
    EXPECT_EQ(parse.error, "");
    lines.clear();
    UiSession session(
        port, [this](const std::string& line) { lines.push_back(line); }, port.now);
    runner = std::make_unique<ScriptRunner>(session, parse.steps);
    runner->Run();
    std::vector<json> entries;
    for (const std::string& line : lines) entries.push_back(json::parse(line));
    return entries;
  }

  // "kind" of each entry, with the reply or event kind after a colon.
  static std::vector<std::string> Kinds(const std::vector<json>& entries) {
    std::vector<std::string> kinds;
    for (const json& e : entries) {
      std::string kind = e["kind"];
      if (e.contains("reply")) kind += ":" + e["reply"].get<std::string>();
      if (e.contains("event")) kind += ":" + e["event"].get<std::string>();
      kinds.push_back(kind);
    }
    return kinds;
  }

  FakeUiPort port;
  std::vector<std::string> lines;
  std::unique_ptr<ScriptRunner> runner;
};

TEST_F(ScriptRunnerTest, CallsAndTheirAnswersInTheOrderTheEngineSawThem) {
  const EncodableValue link_event(
      ValueMap{{EncodableValue("type"), EncodableValue("auth_callback")},
               {EncodableValue("url"), EncodableValue("fernhollow-recorder://a")}});
  port.handler = [&](const std::string& channel, const Bytes& message, Bytes* response) {
    auto call = Codec().DecodeCall(message.data(), message.size());
    if (call->method_name() == "listen")
      port.PushHostMessage(Event(channel, link_event));  // before the reply
    if (call->method_name() == "startRecording") {
      const EncodableValue details("0x80070002");
      *response = *Codec().EncodeErrorReply("start_failed", "Failed.", &details);
    } else if (call->method_name() == "nope") {
      response->clear();
    } else {
      *response = Success(EncodableValue());
    }
    return SendOutcome::kResponse;
  };
  const auto entries =
      Run("listen fernhollow/app/events\n"
          "call fernhollow/windows_mic_app_rizazuvo startRecording "
          "{\"sourceId\":\"42\",\"outputPath\":\"x.m4a\"}\n"
          "call fernhollow/app nope\n");
  EXPECT_EQ(Kinds(entries), (std::vector<std::string>{
                                "step", "call", "event:success", "reply:success", "step", "call",
                                "reply:error", "step", "call", "reply:not_implemented"}));
  EXPECT_EQ(entries[0]["line"], 1);
  EXPECT_EQ(entries[1]["method"], "listen");
  EXPECT_FALSE(entries[1].contains("arguments"));
  EXPECT_EQ(entries[2]["value"],
            json::parse(R"({"type":"auth_callback","url":"fernhollow-recorder://a"})"));
  EXPECT_LT(entries[2]["seq"].get<int>(), entries[3]["seq"].get<int>());
  EXPECT_EQ(entries[5]["arguments"], json::parse(R"({"outputPath":"x.m4a","sourceId":"42"})"));
  EXPECT_EQ(entries[6]["code"], "start_failed");
  EXPECT_EQ(entries[6]["message"], "Failed.");
  EXPECT_EQ(entries[6]["details"], "0x80070002");
  // What went out is the standard method call.
  ASSERT_EQ(port.sent.size(), 3u);
  auto call = Codec().DecodeCall(port.sent[1].bytes.data(), port.sent[1].bytes.size());
  EXPECT_EQ(call->method_name(), "startRecording");
  for (const json& e : entries) EXPECT_TRUE(e.contains("t"));
}

TEST_F(ScriptRunnerTest, WaitEventTakesOneEventPerStepAndReportsATimeout) {
  port.ScheduleHostMessage(std::chrono::seconds(2), Event("ch", EncodableValue(1)));
  port.ScheduleHostMessage(std::chrono::seconds(3), Event("other", EncodableValue(2)));
  const Clock::time_point start = port.now;
  const auto entries =
      Run("wait-event ch 5000\n"
          "wait-event ch 1000\n"
          "call ch m\n");
  EXPECT_EQ(Kinds(entries),
            (std::vector<std::string>{"step", "event:success", "step", "event:success",
                                      "step_failed", "step", "call", "reply:not_implemented"}));
  EXPECT_EQ(entries[1]["channel"], "ch");
  EXPECT_DOUBLE_EQ(entries[1]["t"].get<double>(), 2.0);
  EXPECT_EQ(entries[3]["channel"], "other");
  EXPECT_EQ(entries[4]["line"], 2);
  EXPECT_EQ(port.now - start, std::chrono::seconds(3));
  EXPECT_EQ(runner->failed_steps(), 1);
}

TEST_F(ScriptRunnerTest, AnEventThatCameBeforeTheWaitCounts) {
  port.PushHostMessage(Event("ch", EncodableValue()));
  port.PushHostMessage(HostMessage{"ch", {}, 9});  // end of stream, asking for a reply
  const auto entries = Run("wait-event ch 0\nwait-event ch 0\nwait-event ch 0\n");
  EXPECT_EQ(Kinds(entries), (std::vector<std::string>{"step", "event:success", "event:end", "step",
                                                      "step", "step_failed"}));
  EXPECT_EQ(entries[2]["answered"], "empty");
  EXPECT_EQ(port.replies_to_host, std::vector<std::uint64_t>{9});
}

TEST_F(ScriptRunnerTest, RawBytesNoResponseAndTimeout) {
  int calls = 0;
  port.handler = [&](const std::string&, const Bytes&, Bytes* response) {
    ++calls;
    if (calls == 1) {
      *response = {0x07};  // no envelope
      return SendOutcome::kResponse;
    }
    return calls == 2 ? SendOutcome::kNoResponse : SendOutcome::kTimeout;
  };
  const auto entries = Run("send ch 07 ff*2\ncall ch a\ncall ch b\n");
  EXPECT_EQ(Kinds(entries),
            (std::vector<std::string>{"step", "send", "reply:unreadable", "step", "call",
                                      "reply:no_response", "step", "call", "reply:timeout"}));
  EXPECT_EQ(entries[1]["bytes"], "07ffff");
  EXPECT_EQ(entries[1]["size"], 3);
  EXPECT_EQ(entries[2]["bytes"], "07");
  EXPECT_EQ(port.sent[0].bytes, (Bytes{0x07, 0xFF, 0xFF}));
}

TEST_F(ScriptRunnerTest, WaitsFilesScreenshotsAndClose) {
  port.file_appears_at["go"] = port.now + std::chrono::milliseconds(300);
  port.screenshot_error = "";
  const auto entries =
      Run("wait 100\n"
          "wait-file go 1000\n"
          "wait-file never 200\n"
          "screenshot shot.bmp\n"
          "close\n"
          "call ch never\n");
  EXPECT_EQ(Kinds(entries), (std::vector<std::string>{"step", "step", "step", "step_failed", "step",
                                                      "screenshot", "step", "close"}));
  EXPECT_GE(entries[2]["t"].get<double>(), 0.1);
  EXPECT_EQ(port.screenshots, std::vector<std::string>{"shot.bmp"});
  EXPECT_EQ(port.close_requests, 1);
  EXPECT_TRUE(port.sent.empty());  // nothing after close
  EXPECT_TRUE(runner->closed());
}

// A relaunch closes the window while the script waits: every kind of wait
// ends at the close, is no failed step, and no later step runs.
TEST_F(ScriptRunnerTest, ACloseDuringAnyWaitEndsTheScriptAtOnce) {
  for (const char* wait : {"wait 5000", "wait-event ch 5000", "wait-file never 5000"}) {
    SCOPED_TRACE(wait);
    port.now = Clock::time_point{};
    port.engine_stops_at = port.now + std::chrono::seconds(1);
    port.sent.clear();
    const auto entries = Run(std::string(wait) + "\ncall ch m\nwait 100\n");
    EXPECT_EQ(Kinds(entries), (std::vector<std::string>{"step", "engine_stopped"}));
    EXPECT_EQ(entries.back()["steps_left"], 2);
    EXPECT_DOUBLE_EQ(entries.back()["t"].get<double>(), 1.0);
    EXPECT_EQ(runner->failed_steps(), 0);
    EXPECT_EQ(runner->steps_done(), runner->step_count());
    EXPECT_FALSE(runner->closed());
    EXPECT_TRUE(port.sent.empty());
  }
}

TEST_F(ScriptRunnerTest, AFailedScreenshotIsAFailedStep) {
  port.screenshot_error = "no window";
  const auto entries = Run("screenshot a.bmp\n");
  ASSERT_EQ(Kinds(entries), (std::vector<std::string>{"step", "step_failed"}));
  EXPECT_EQ(entries[1]["reason"], "screenshot: no window");
}

}  // namespace
}  // namespace standin_app
