// The stand-in UI's panel: what it shows (sources, preflight, recorder,
// level, deep links, app services), how it is laid out at any size and
// resolution, and what mouse and keyboard do to it. Portable: the view
// draws the widgets of Layout() and reports input; the panel answers with
// the channel calls to make, and learns their outcome as a SessionObserver.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "messaging/encodable_value.h"
#include "standin_app/text_field.h"
#include "standin_app/ui_session.h"

namespace standin_app {

inline constexpr char kAppChannel[] = "fernhollow/app";
inline constexpr char kAppEventsChannel[] = "fernhollow/app/events";
inline constexpr char kRecorderChannel[] = "fernhollow/windows_mic_app_rizazuvo";

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  int right() const { return x + width; }
  int bottom() const { return y + height; }
  bool Contains(int px, int py) const {
    return px >= x && py >= y && px < right() && py < bottom();
  }
  bool Intersects(const Rect& o) const {
    return x < o.right() && o.x < right() && y < o.bottom() && o.y < bottom();
  }
};

enum class Control {
  kNone,
  kRefresh,
  kSourceList,
  kPreflight,
  kOutputPath,
  kStart,
  kPause,
  kResume,
  kStop,
  kUrl,
  kOpenUrl,
  kRelaunch,
};

enum class WidgetKind { kTitle, kHeading, kText, kButton, kField, kList, kMeter, kSection };
enum class Tone { kNormal, kMuted, kGood, kBad };

struct Widget {
  WidgetKind kind = WidgetKind::kText;
  Control control = Control::kNone;
  Rect rect;
  std::string text;  // label, field text, or lines separated by '\n'
  Tone tone = Tone::kNormal;
  bool focused = false;
  bool hovered = false;
  bool pressed = false;
  bool right_aligned = false;
  // Text: only the first line (up to the first '\n') takes the tone; the
  // lines after it are earlier entries, shown muted.
  bool history = false;
};

struct PanelLayout {
  std::vector<Widget> widgets;
  int row_height = 0;    // list rows, in pixels
  int text_height = 0;   // body font height, in pixels
  int title_height = 0;  // title font height, in pixels
  int padding = 0;       // inner padding of controls, in pixels
  double scale = 1.0;
  const Widget* Find(Control control) const;
};

// Width in pixels of text in the body font (bold: headings and buttons).
using MeasureText = std::function<int(const std::string& utf8, bool bold)>;

struct Source {
  std::string id;
  std::string display_name;
  std::string subtitle;
};

struct PendingCall {
  std::string channel;
  std::string method;
  std::optional<flutter::EncodableValue> arguments;
};

enum class RecordingState { kIdle, kRecording, kPaused };

// Virtual-key codes the panel understands (the Windows values).
enum : std::uint32_t {
  kKeyBack = 0x08,
  kKeyTab = 0x09,
  kKeyReturn = 0x0D,
  kKeyEscape = 0x1B,
  kKeySpace = 0x20,
  kKeyPageUp = 0x21,
  kKeyPageDown = 0x22,
  kKeyEnd = 0x23,
  kKeyHome = 0x24,
  kKeyLeft = 0x25,
  kKeyUp = 0x26,
  kKeyRight = 0x27,
  kKeyDown = 0x28,
  kKeyDelete = 0x2E,
  kKeyF5 = 0x74,
};

class Panel : public SessionObserver {
 public:
  // default_output_path: the file a recording goes to unless the user types
  // another; make_output_path (may be empty) gives a fresh one after each
  // recording, while the user has not typed their own.
  Panel(std::string default_output_path, std::function<std::string()> make_output_path = {});

  // --- what the panel asks for ---------------------------------------------
  // The calls the UI makes when it starts, as the real UI does: listen for
  // deep links, take the one waiting, and list the sources.
  std::vector<PendingCall> StartUpCalls();
  // Whether the level should be polled now (a recording runs, not paused).
  bool WantsLevel() const { return state_ == RecordingState::kRecording; }
  PendingCall LevelCall() const { return {kRecorderChannel, "getLevel", std::nullopt}; }

  // --- input; each returns the calls to make, in order ---------------------
  std::vector<PendingCall> PointerDown(int x, int y);
  std::vector<PendingCall> PointerUp(int x, int y);
  void PointerMove(int x, int y);
  void PointerLeave();
  void Wheel(int x, int y, double notches);  // positive: away from the user
  std::vector<PendingCall> Key(std::uint32_t virtual_key, bool shift, bool control);
  void Character(std::uint32_t code_point);
  void SetFocused(bool focused) { view_focused_ = focused; }
  // Puts a call on screen as waiting ("method ..."), before it is made.
  void NoteCallStarted(const PendingCall& call);

  // --- observed outcomes ---------------------------------------------------
  void OnReply(const std::string& channel, const std::string& method,
               const std::optional<flutter::EncodableValue>& arguments,
               const HostAnswer& answer) override;
  void OnEvent(const std::string& channel, const HostAnswer& event) override;

  // --- drawing -------------------------------------------------------------
  // Lays the panel out for a view of width x height pixels at dpi (96 = 1.0).
  const PanelLayout& Layout(int width, int height, unsigned dpi, const MeasureText& measure);
  const PanelLayout& layout() const { return layout_; }
  // A line at the bottom (the scripted mode's progress); empty: key help.
  void SetStatusLine(std::string text) { status_line_ = std::move(text); }

  // --- state, for the view and tests ---------------------------------------
  const std::vector<Source>& sources() const { return sources_; }
  int selected() const { return selected_; }
  int list_scroll() const { return list_scroll_; }
  int visible_rows() const { return visible_rows_; }
  RecordingState state() const { return state_; }
  double level() const { return level_; }
  Control focus() const { return focus_; }
  const TextField& output_path() const { return output_path_; }
  const TextField& url() const { return url_; }
  const std::string& preflight_text() const { return preflight_text_; }
  const std::string& recorder_answer() const { return recorder_answer_; }
  const std::string& app_answer() const { return app_answer_; }
  const std::vector<std::string>& links() const { return links_; }
  const std::string& sources_note() const { return sources_note_; }

 private:
  void SetRecorderAnswer(std::string line);
  std::vector<PendingCall> Activate(Control control);
  std::vector<PendingCall> Select(int index);
  void ScrollTo(int index);
  TextField* FocusedField();
  Control HitTest(int x, int y) const;
  int ListRowAt(int y) const;
  std::vector<Control> FocusOrder() const;

  std::string default_output_path_;
  std::function<std::string()> make_output_path_;
  bool output_path_edited_ = false;

  std::vector<Source> sources_;
  int selected_ = -1;
  int list_scroll_ = 0;
  int visible_rows_ = 1;
  std::string sources_note_;
  std::string preflight_text_;
  Tone preflight_tone_ = Tone::kMuted;
  TextField output_path_;
  TextField url_;
  RecordingState state_ = RecordingState::kIdle;
  double level_ = 0.0;
  std::string recorder_answer_;  // the newest of recorder_answers_
  static constexpr std::size_t kRecorderAnswersKept = 6;
  std::deque<std::string> recorder_answers_;
  bool recorder_waiting_ = false;
  Tone recorder_tone_ = Tone::kMuted;
  std::vector<std::string> links_;
  bool startup_consume_done_ = false;
  std::string app_answer_;
  Tone app_tone_ = Tone::kMuted;
  std::string listen_note_;
  std::string status_line_;

  Control focus_ = Control::kSourceList;
  Control hovered_ = Control::kNone;
  Control pressed_ = Control::kNone;
  bool view_focused_ = false;
  PanelLayout layout_;
};

// "<method> → <outcome>", the recorder's and the app's answers as shown.
std::string AnswerLine(const std::string& method, const HostAnswer& answer);

}  // namespace standin_app
