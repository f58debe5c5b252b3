#include "standin_app/panel.h"

#include <cmath>
#include <set>

#include <gtest/gtest.h>

#include "messaging/standard_method_codec.h"

namespace standin_app {
namespace {

using flutter::EncodableValue;
using flutter::ValueList;
using flutter::ValueMap;

int CodePoints(const std::string& text) {
  int count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// A proportional font whose glyphs are somewhat wider than Segoe UI's.
MeasureText FakeMeasure(double scale) {
  return [scale](const std::string& text, bool bold) {
    return static_cast<int>(std::ceil(CodePoints(text) * (bold ? 8.0 : 7.0) * scale));
  };
}

HostAnswer Success(const EncodableValue& value) {
  HostAnswer answer;
  answer.kind = HostAnswer::Kind::kSuccess;
  answer.value = value;
  return answer;
}

HostAnswer Error(const std::string& code, const std::string& message,
                 std::optional<std::string> details) {
  HostAnswer answer;
  answer.kind = HostAnswer::Kind::kError;
  answer.code = EncodableValue(code);
  answer.message = EncodableValue(message);
  if (details) {
    answer.value = EncodableValue(*details);
    answer.has_details = true;
  }
  return answer;
}

EncodableValue SourceList() {
  return EncodableValue(ValueList{
      EncodableValue(ValueMap{{EncodableValue("displayName"), EncodableValue("Notes")},
                              {EncodableValue("id"), EncodableValue("100")},
                              {EncodableValue("subtitle"), EncodableValue("notepad.exe")}}),
      EncodableValue(ValueMap{{EncodableValue("displayName"), EncodableValue("Player")},
                              {EncodableValue("id"), EncodableValue("200")}}),
  });
}

struct Point {
  int x, y;
};

Point Center(const Widget* w) {
  return {w->rect.x + w->rect.width / 2, w->rect.y + w->rect.height / 2};
}

class PanelTest : public ::testing::Test {
 protected:
  PanelTest()
      : panel("C:\\Music\\first.m4a",
              [this] { return "C:\\Music\\next" + std::to_string(++made) + ".m4a"; }) {
    LayOut(96);
  }
  void LayOut(unsigned dpi) {
    const double s = dpi / 96.0;
    panel.Layout(static_cast<int>(1280 * s), static_cast<int>(720 * s), dpi, FakeMeasure(s));
  }
  void ListSources() {
    panel.OnReply(kRecorderChannel, "listAppAudioSources", std::nullopt, Success(SourceList()));
    LayOut(96);
  }
  std::vector<PendingCall> Click(Control control) {
    const Widget* w = panel.layout().Find(control);
    EXPECT_NE(w, nullptr);
    const Point p = Center(w);
    auto calls = panel.PointerDown(p.x, p.y);
    auto more = panel.PointerUp(p.x, p.y);
    calls.insert(calls.end(), more.begin(), more.end());
    return calls;
  }

  int made = 0;
  Panel panel;
};

TEST_F(PanelTest, TidyAtEveryResolution) {
  ListSources();
  for (unsigned dpi : {96u, 120u, 144u}) {
    SCOPED_TRACE(dpi);
    LayOut(dpi);
    const double s = dpi / 96.0;
    const PanelLayout& layout = panel.layout();
    const Rect view{0, 0, static_cast<int>(1280 * s), static_cast<int>(720 * s)};
    const MeasureText measure = FakeMeasure(s);
    std::vector<const Widget*> sections, controls;
    for (const Widget& w : layout.widgets) {
      EXPECT_GE(w.rect.x, 0) << w.text;
      EXPECT_GE(w.rect.y, 0) << w.text;
      EXPECT_LE(w.rect.right(), view.right()) << w.text;
      EXPECT_LE(w.rect.bottom(), view.bottom()) << w.text;
      EXPECT_GT(w.rect.width, 0) << w.text;
      EXPECT_GT(w.rect.height, 0) << w.text;
      if (w.kind == WidgetKind::kSection) sections.push_back(&w);
      if (w.control != Control::kNone) controls.push_back(&w);
      // One-line labels fit their boxes, with room for the padding.
      if (w.kind == WidgetKind::kButton || w.kind == WidgetKind::kHeading) {
        EXPECT_LE(measure(w.text, true) + (w.kind == WidgetKind::kButton ? 2 * layout.padding : 0),
                  w.rect.width)
            << w.text;
        EXPECT_GE(w.rect.height, layout.text_height) << w.text;
      }
    }
    ASSERT_EQ(sections.size(), 4u);
    for (std::size_t i = 0; i < sections.size(); ++i) {
      for (std::size_t j = i + 1; j < sections.size(); ++j) {
        EXPECT_FALSE(sections[i]->rect.Intersects(sections[j]->rect));
      }
    }
    ASSERT_EQ(controls.size(), 11u);
    for (std::size_t i = 0; i < controls.size(); ++i) {
      int inside = 0;
      for (const Widget* section : sections) {
        const Rect& r = section->rect;
        const Rect& c = controls[i]->rect;
        inside += c.x >= r.x && c.y >= r.y && c.right() <= r.right() && c.bottom() <= r.bottom();
      }
      EXPECT_EQ(inside, 1) << controls[i]->text;
      for (std::size_t j = i + 1; j < controls.size(); ++j) {
        EXPECT_FALSE(controls[i]->rect.Intersects(controls[j]->rect))
            << controls[i]->text << " / " << controls[j]->text;
      }
    }
    EXPECT_GE(layout.row_height, layout.text_height + 4);
    EXPECT_GE(panel.visible_rows(), 8);
  }
}

TEST_F(PanelTest, ScalesWithTheResolution) {
  LayOut(96);
  const PanelLayout at96 = panel.layout();
  LayOut(144);
  const PanelLayout& at144 = panel.layout();
  ASSERT_EQ(at96.widgets.size(), at144.widgets.size());
  for (std::size_t i = 0; i < at96.widgets.size(); ++i) {
    const Rect& a = at96.widgets[i].rect;
    const Rect& b = at144.widgets[i].rect;
    EXPECT_NEAR(b.x, a.x * 1.5, 1.5) << at96.widgets[i].text;
    EXPECT_NEAR(b.width, a.width * 1.5, 2.0) << at96.widgets[i].text;
  }
}

TEST_F(PanelTest, StartUpListensConsumesAndLists) {
  const auto calls = panel.StartUpCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].channel, "fernhollow/app/events");
  EXPECT_EQ(calls[0].method, "listen");
  EXPECT_EQ(calls[1].method, "consumePendingAuthCallback");
  EXPECT_EQ(calls[2].method, "listAppAudioSources");

  panel.OnReply(kAppChannel, "consumePendingAuthCallback", std::nullopt,
                Success(EncodableValue("fernhollow-recorder://auth?code=1")));
  panel.OnEvent(kAppEventsChannel,
                Success(EncodableValue(
                    ValueMap{{EncodableValue("type"), EncodableValue("auth_callback")},
                             {EncodableValue("url"), EncodableValue("fernhollow-recorder://b")}})));
  panel.OnReply(kAppChannel, "consumePendingAuthCallback", std::nullopt, Success(EncodableValue()));
  EXPECT_EQ(panel.links(),
            (std::vector<std::string>{"consumed at start-up: fernhollow-recorder://auth?code=1",
                                      "event auth_callback: fernhollow-recorder://b",
                                      "consumed: no link was waiting"}));
}

TEST_F(PanelTest, ChoosingAnApplicationRunsItsPreflight) {
  ListSources();
  ASSERT_EQ(panel.sources().size(), 2u);
  EXPECT_EQ(panel.sources()[0].subtitle, "notepad.exe");
  EXPECT_EQ(panel.sources()[1].subtitle, "");

  const Widget* list = panel.layout().Find(Control::kSourceList);
  const int second_row_y =
      list->rect.y + panel.layout().padding / 2 + panel.layout().row_height + 2;
  auto calls = panel.PointerDown(list->rect.x + 10, second_row_y);
  panel.PointerUp(list->rect.x + 10, second_row_y);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "runPreflight");
  EXPECT_EQ(calls[0].arguments,
            EncodableValue(ValueMap{{EncodableValue("sourceId"), EncodableValue("200")}}));
  EXPECT_EQ(panel.selected(), 1);

  calls = panel.Key(kKeyUp, false, false);  // the list has the focus now
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(panel.selected(), 0);

  panel.OnReply(
      kRecorderChannel, "runPreflight", calls[0].arguments,
      Success(EncodableValue(ValueMap{
          {EncodableValue("ready"), EncodableValue(false)},
          {EncodableValue("reason"),
           EncodableValue("Mic + app audio capture requires Windows 10 build 20348 or newer.")}})));
  EXPECT_EQ(panel.preflight_text(),
            "Preflight for 100: not ready \xE2\x80\x94 Mic + app audio capture requires Windows 10 "
            "build 20348 or newer.");

  // A new listing keeps the chosen application chosen.
  ListSources();
  EXPECT_EQ(panel.selected(), 0);
}

TEST_F(PanelTest, RecorderAnswersShownVerbatimAndStateFollowsThem) {
  ListSources();
  panel.Key(kKeyDown, false, false);  // choose the first
  auto calls = Click(Control::kStart);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "startRecording");
  EXPECT_EQ(calls[0].arguments,
            EncodableValue(
                ValueMap{{EncodableValue("outputPath"), EncodableValue("C:\\Music\\first.m4a")},
                         {EncodableValue("sourceId"), EncodableValue("100")}}));

  panel.OnReply(
      kRecorderChannel, "startRecording", calls[0].arguments,
      Error("start_failed", "Failed to start Windows mic + app audio capture.", "0x80070002"));
  EXPECT_EQ(panel.recorder_answer(),
            "startRecording \xE2\x86\x92 error \"start_failed\": \"Failed to start Windows mic + "
            "app audio capture.\", "
            "details \"0x80070002\"");
  EXPECT_EQ(panel.state(), RecordingState::kIdle);
  EXPECT_FALSE(panel.WantsLevel());

  panel.OnReply(kRecorderChannel, "startRecording", calls[0].arguments, Success(EncodableValue()));
  EXPECT_EQ(panel.state(), RecordingState::kRecording);
  EXPECT_TRUE(panel.WantsLevel());
  panel.OnReply(kRecorderChannel, "getLevel", std::nullopt, Success(EncodableValue(0.25)));
  EXPECT_DOUBLE_EQ(panel.level(), 0.25);
  panel.OnReply(kRecorderChannel, "pauseRecording", std::nullopt, Success(EncodableValue()));
  EXPECT_EQ(panel.state(), RecordingState::kPaused);
  EXPECT_FALSE(panel.WantsLevel());
  EXPECT_DOUBLE_EQ(panel.level(), 0.0);
  panel.OnReply(kRecorderChannel, "resumeRecording", std::nullopt, Success(EncodableValue()));
  EXPECT_EQ(panel.state(), RecordingState::kRecording);
  panel.OnReply(kRecorderChannel, "stopRecording", std::nullopt, Success(EncodableValue()));
  EXPECT_EQ(panel.state(), RecordingState::kIdle);
  EXPECT_EQ(panel.recorder_answer(), "stopRecording \xE2\x86\x92 ok");
  EXPECT_EQ(panel.output_path().text(), "C:\\Music\\next1.m4a");  // a fresh name for the next one
}

TEST_F(PanelTest, EarlierRecorderAnswersStayBelowTheNewest) {
  panel.NoteCallStarted({kRecorderChannel, "startRecording", std::nullopt});
  panel.OnReply(kRecorderChannel, "startRecording", std::nullopt,
                Error("start_failed", "Failed.", "0x80070002"));
  panel.NoteCallStarted({kRecorderChannel, "stopRecording", std::nullopt});
  panel.OnReply(kRecorderChannel, "stopRecording", std::nullopt, Success(EncodableValue()));
  LayOut(96);
  std::string shown;
  for (const Widget& w : panel.layout().widgets) {
    if (w.text.rfind("stopRecording", 0) == 0) shown = w.text;
  }
  // The waiting lines gave way to the answers.
  EXPECT_EQ(shown,
            "stopRecording \xE2\x86\x92 ok\nstartRecording \xE2\x86\x92 error \"start_failed\": "
            "\"Failed.\", "
            "details \"0x80070002\"");
}

TEST_F(PanelTest, StartWithoutAChoiceLeavesTheSourceOut) {
  auto calls = Click(Control::kStart);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].arguments, EncodableValue(ValueMap{{EncodableValue("outputPath"),
                                                         EncodableValue("C:\\Music\\first.m4a")}}));
}

TEST_F(PanelTest, KeyboardReachesEveryControlAndEditsFields) {
  std::vector<Control> seen;
  for (int i = 0; i < 11; ++i) {
    seen.push_back(panel.focus());
    panel.Key(kKeyTab, false, false);
  }
  EXPECT_EQ(panel.focus(), seen.front());  // round trip
  EXPECT_EQ(std::set<Control>(seen.begin(), seen.end()).size(), 11u);
  panel.Key(kKeyTab, true, false);
  EXPECT_EQ(panel.focus(), Control::kRelaunch);
  auto calls = panel.Key(kKeySpace, false, false);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "restartApp");

  Click(Control::kUrl);
  for (int i = 0; i < 20; ++i) panel.Key(kKeyBack, false, false);
  for (char c : std::string("mailto:x@y")) panel.Character(static_cast<unsigned char>(c));
  panel.Character(0x00E9);  // é
  panel.Key(kKeyLeft, false, false);
  panel.Character('!');
  panel.Character('\r');  // control characters arrive too, and are not text
  EXPECT_EQ(panel.url().text(), "mailto:x@y!\xC3\xA9");
  calls = panel.Key(kKeyReturn, false, false);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "openExternalUrl");
  EXPECT_EQ(
      calls[0].arguments,
      EncodableValue(ValueMap{{EncodableValue("url"), EncodableValue("mailto:x@y!\xC3\xA9")}}));

  // A path the user typed stays after a recording.
  Click(Control::kOutputPath);
  panel.Character('x');
  panel.OnReply(kRecorderChannel, "stopRecording", std::nullopt, Success(EncodableValue()));
  EXPECT_EQ(panel.output_path().text(), "C:\\Music\\first.m4ax");
}

TEST_F(PanelTest, AButtonActsOnlyWhenReleasedOverIt) {
  const Widget* stop = panel.layout().Find(Control::kStop);
  panel.PointerDown(stop->rect.x + 2, stop->rect.y + 2);
  EXPECT_TRUE(panel.PointerUp(0, 0).empty());
  EXPECT_EQ(Click(Control::kStop).size(), 1u);
}

TEST_F(PanelTest, AppAnswers) {
  panel.OnReply(kAppChannel, "openExternalUrl", std::nullopt,
                Error("open_failed", "Unable to open external URL.", std::nullopt));
  EXPECT_EQ(panel.app_answer(),
            "openExternalUrl \xE2\x86\x92 error \"open_failed\": \"Unable to open external URL.\"");
  panel.OnReply(kAppChannel, "nothing", std::nullopt, HostAnswer{});
  EXPECT_EQ(panel.app_answer(), "nothing \xE2\x86\x92 not implemented (empty answer)");
}

}  // namespace
}  // namespace standin_app
