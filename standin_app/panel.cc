#include "standin_app/panel.h"

#include <algorithm>
#include <cmath>

#include "standin_app/value_json.h"

namespace standin_app {
namespace {

using flutter::EncodableValue;

const std::string* StringAt(const flutter::ValueMap& map, const char* key) {
  auto it = map.find(EncodableValue(key));
  return it == map.end() ? nullptr : std::get_if<std::string>(&it->second);
}

Tone ToneOf(const HostAnswer& answer) { return answer.IsSuccess() ? Tone::kGood : Tone::kBad; }

bool IsButton(Control c) {
  return c == Control::kRefresh || c == Control::kPreflight || c == Control::kStart ||
         c == Control::kPause || c == Control::kResume || c == Control::kStop ||
         c == Control::kOpenUrl || c == Control::kRelaunch;
}

// Builds widgets in units of 1/96 inch and places them on whole pixels, each
// edge rounded on its own so that neighbours keep their gaps at any scale.
class Builder {
 public:
  Builder(PanelLayout* layout, double scale, const MeasureText& measure)
      : layout_(layout), scale_(scale), measure_(measure) {}

  int Px(double dip) const { return static_cast<int>(std::lround(dip * scale_)); }
  Rect ToPixels(double x, double y, double w, double h) const {
    Rect r;
    r.x = Px(x);
    r.y = Px(y);
    r.width = Px(x + w) - r.x;
    r.height = Px(y + h) - r.y;
    return r;
  }
  // Width a button needs for its label, in DIPs.
  double ButtonWidth(const std::string& label, double minimum = 88) const {
    return std::max(minimum, measure_(label, true) / scale_ + 28);
  }
  Widget& Add(WidgetKind kind, double x, double y, double w, double h, std::string text = {},
              Control control = Control::kNone, Tone tone = Tone::kNormal) {
    Widget widget;
    widget.kind = kind;
    widget.rect = ToPixels(x, y, std::max(0.0, w), std::max(0.0, h));
    widget.text = std::move(text);
    widget.control = control;
    widget.tone = tone;
    layout_->widgets.push_back(std::move(widget));
    return layout_->widgets.back();
  }

 private:
  PanelLayout* layout_;
  double scale_;
  const MeasureText& measure_;
};

constexpr double kMargin = 16, kGap = 16, kInner = 12, kRow = 24, kControl = 28, kLine = 16;

const char* StateText(RecordingState state) {
  switch (state) {
    case RecordingState::kIdle:
      return "Not recording";
    case RecordingState::kRecording:
      return "Recording";
    case RecordingState::kPaused:
      return "Paused";
  }
  return "";
}

}  // namespace

std::string AnswerLine(const std::string& method, const HostAnswer& answer) {
  return method + " \xE2\x86\x92 " + DescribeAnswer(answer);
}

const Widget* PanelLayout::Find(Control control) const {
  for (const Widget& w : widgets) {
    if (w.control == control) return &w;
  }
  return nullptr;
}

Panel::Panel(std::string default_output_path, std::function<std::string()> make_output_path)
    : default_output_path_(std::move(default_output_path)),
      make_output_path_(std::move(make_output_path)),
      output_path_(default_output_path_),
      url_("https://example.com/") {
  sources_note_ = "Not listed yet.";
  preflight_text_ = "Select an application to run the preflight.";
  recorder_answer_ = "No call yet.";
  app_answer_ = "No call yet.";
}

std::vector<PendingCall> Panel::StartUpCalls() {
  return {{kAppEventsChannel, "listen", std::nullopt},
          {kAppChannel, "consumePendingAuthCallback", std::nullopt},
          {kRecorderChannel, "listAppAudioSources", std::nullopt}};
}

void Panel::NoteCallStarted(const PendingCall& call) {
  const std::string waiting = call.method + " \xE2\x80\xA6";  // "method …"
  if (call.channel == kRecorderChannel) {
    if (call.method == "listAppAudioSources") {
      sources_note_ = "Listing\xE2\x80\xA6";
    } else if (call.method == "runPreflight") {
      preflight_text_ = waiting;
      preflight_tone_ = Tone::kMuted;
    } else if (call.method != "getLevel") {
      SetRecorderAnswer(waiting);
      recorder_tone_ = Tone::kMuted;
    }
  } else if (call.channel == kAppChannel && call.method != "consumePendingAuthCallback") {
    app_answer_ = waiting;
    app_tone_ = Tone::kMuted;
  }
}

void Panel::OnReply(const std::string& channel, const std::string& method,
                    const std::optional<EncodableValue>& arguments, const HostAnswer& answer) {
  if (channel == kAppEventsChannel) {
    if (method == "listen") {
      listen_note_ = answer.IsSuccess() ? "listening for deep links" : AnswerLine(method, answer);
    } else if (method == "cancel") {
      listen_note_ = answer.IsSuccess() ? "not listening" : AnswerLine(method, answer);
    }
    return;
  }
  if (channel == kAppChannel) {
    if (method == "consumePendingAuthCallback") {
      const std::string when = startup_consume_done_ ? "consumed" : "consumed at start-up";
      startup_consume_done_ = true;
      if (const auto* link = std::get_if<std::string>(&answer.value); answer.IsSuccess() && link) {
        links_.push_back(when + ": " + *link);
      } else if (answer.IsSuccess() && answer.value.IsNull()) {
        links_.push_back(when + ": no link was waiting");
      } else {
        links_.push_back(when + ": " + DescribeAnswer(answer));
      }
      return;
    }
    app_answer_ = AnswerLine(method, answer);
    app_tone_ = ToneOf(answer);
    return;
  }
  if (channel != kRecorderChannel) return;

  if (method == "getLevel") {
    if (const auto* level = std::get_if<double>(&answer.value); answer.IsSuccess() && level) {
      level_ = *level;
    }
    return;
  }
  if (method == "listAppAudioSources") {
    const auto* list = std::get_if<flutter::ValueList>(&answer.value);
    if (!answer.IsSuccess() || list == nullptr) {
      sources_note_ = AnswerLine(method, answer);
      return;
    }
    const std::string selected_id = selected_ >= 0 ? sources_[selected_].id : std::string();
    sources_.clear();
    selected_ = -1;
    for (const EncodableValue& entry : *list) {
      const auto* map = std::get_if<flutter::ValueMap>(&entry);
      if (map == nullptr) continue;
      Source source;
      if (const auto* id = StringAt(*map, "id")) source.id = *id;
      if (const auto* name = StringAt(*map, "displayName")) source.display_name = *name;
      if (const auto* subtitle = StringAt(*map, "subtitle")) source.subtitle = *subtitle;
      if (!selected_id.empty() && source.id == selected_id)
        selected_ = static_cast<int>(sources_.size());
      sources_.push_back(std::move(source));
    }
    sources_note_ = sources_.empty() ? "No application is showing a window or playing sound." : "";
    list_scroll_ = std::clamp(list_scroll_, 0, std::max(0, static_cast<int>(sources_.size()) - 1));
    return;
  }
  if (method == "runPreflight") {
    std::string which = "Preflight";
    if (arguments) {
      if (const auto* map = std::get_if<flutter::ValueMap>(&*arguments)) {
        if (const auto* id = StringAt(*map, "sourceId")) which += " for " + *id;
      }
    }
    const auto* result = std::get_if<flutter::ValueMap>(&answer.value);
    if (!answer.IsSuccess() || result == nullptr) {
      preflight_text_ = which + ": " + DescribeAnswer(answer);
      preflight_tone_ = Tone::kBad;
      return;
    }
    auto ready = result->find(EncodableValue("ready"));
    const bool is_ready = ready != result->end() && ready->second == EncodableValue(true);
    const std::string* reason = StringAt(*result, "reason");
    preflight_text_ = which + ": " + (is_ready ? "ready" : "not ready") +
                      (reason ? " \xE2\x80\x94 " + *reason : "");
    preflight_tone_ = is_ready ? Tone::kGood : Tone::kBad;
    return;
  }
  if (method == "startRecording" || method == "pauseRecording" || method == "resumeRecording" ||
      method == "stopRecording") {
    SetRecorderAnswer(AnswerLine(method, answer));
    recorder_tone_ = ToneOf(answer);
    if (!answer.IsSuccess()) return;
    if (method == "startRecording") {
      state_ = RecordingState::kRecording;
    } else if (method == "pauseRecording" && state_ == RecordingState::kRecording) {
      state_ = RecordingState::kPaused;
      level_ = 0.0;
    } else if (method == "resumeRecording" && state_ == RecordingState::kPaused) {
      state_ = RecordingState::kRecording;
    } else if (method == "stopRecording") {
      state_ = RecordingState::kIdle;
      level_ = 0.0;
      // The next recording must not overwrite this one.
      if (!output_path_edited_ && make_output_path_) output_path_.SetText(make_output_path_());
    }
    return;
  }
  SetRecorderAnswer(AnswerLine(method, answer));
  recorder_tone_ = ToneOf(answer);
}

void Panel::OnEvent(const std::string& channel, const HostAnswer& event) {
  if (channel != kAppEventsChannel) return;
  if (event.kind == HostAnswer::Kind::kSuccess) {
    if (const auto* map = std::get_if<flutter::ValueMap>(&event.value)) {
      const std::string* type = StringAt(*map, "type");
      const std::string* url = StringAt(*map, "url");
      links_.push_back("event " + (type ? *type : std::string("?")) + ": " +
                       (url ? *url : DumpJson(ValueToJson(event.value))));
      return;
    }
    links_.push_back("event: " + DumpJson(ValueToJson(event.value)));
  } else if (event.kind == HostAnswer::Kind::kEmpty) {
    links_.push_back("the event stream ended");
  } else {
    links_.push_back("event: " + DescribeAnswer(event));
  }
}

void Panel::SetRecorderAnswer(std::string line) {
  // A waiting call's line gives way to its answer.
  if (recorder_waiting_ && !recorder_answers_.empty()) recorder_answers_.pop_back();
  recorder_waiting_ = line.size() >= 3 && line.compare(line.size() - 3, 3, "\xE2\x80\xA6") == 0;
  recorder_answers_.push_back(std::move(line));
  while (recorder_answers_.size() > kRecorderAnswersKept) recorder_answers_.pop_front();
  recorder_answer_ = recorder_answers_.back();
}

std::vector<Control> Panel::FocusOrder() const {
  return {Control::kSourceList, Control::kRefresh, Control::kPreflight, Control::kOutputPath,
          Control::kStart,      Control::kPause,   Control::kResume,    Control::kStop,
          Control::kUrl,        Control::kOpenUrl, Control::kRelaunch};
}

TextField* Panel::FocusedField() {
  if (focus_ == Control::kOutputPath) return &output_path_;
  if (focus_ == Control::kUrl) return &url_;
  return nullptr;
}

std::vector<PendingCall> Panel::Select(int index) {
  if (sources_.empty()) return {};
  selected_ = std::clamp(index, 0, static_cast<int>(sources_.size()) - 1);
  ScrollTo(selected_);
  flutter::ValueMap arguments{{EncodableValue("sourceId"), EncodableValue(sources_[selected_].id)}};
  return {{kRecorderChannel, "runPreflight", EncodableValue(std::move(arguments))}};
}

void Panel::ScrollTo(int index) {
  if (index < list_scroll_) list_scroll_ = index;
  if (index >= list_scroll_ + visible_rows_) list_scroll_ = index - visible_rows_ + 1;
  list_scroll_ = std::max(0, list_scroll_);
}

std::vector<PendingCall> Panel::Activate(Control control) {
  flutter::ValueMap arguments;
  switch (control) {
    case Control::kRefresh:
      return {{kRecorderChannel, "listAppAudioSources", std::nullopt}};
    case Control::kPreflight:
      if (selected_ < 0) return {{kRecorderChannel, "runPreflight", std::nullopt}};
      return Select(selected_);
    case Control::kStart:
      // Whatever is missing is left out: the recorder says what it needs.
      if (selected_ >= 0)
        arguments[EncodableValue("sourceId")] = EncodableValue(sources_[selected_].id);
      arguments[EncodableValue("outputPath")] = EncodableValue(output_path_.text());
      return {{kRecorderChannel, "startRecording", EncodableValue(std::move(arguments))}};
    case Control::kPause:
      return {{kRecorderChannel, "pauseRecording", std::nullopt}};
    case Control::kResume:
      return {{kRecorderChannel, "resumeRecording", std::nullopt}};
    case Control::kStop:
      return {{kRecorderChannel, "stopRecording", std::nullopt}};
    case Control::kOpenUrl:
      arguments[EncodableValue("url")] = EncodableValue(url_.text());
      return {{kAppChannel, "openExternalUrl", EncodableValue(std::move(arguments))}};
    case Control::kRelaunch:
      return {{kAppChannel, "restartApp", std::nullopt}};
    default:
      return {};
  }
}

Control Panel::HitTest(int x, int y) const {
  for (const Widget& w : layout_.widgets) {
    if (w.control != Control::kNone && w.rect.Contains(x, y)) return w.control;
  }
  return Control::kNone;
}

int Panel::ListRowAt(int y) const {
  const Widget* list = layout_.Find(Control::kSourceList);
  if (list == nullptr || layout_.row_height <= 0) return -1;
  const int row = (y - list->rect.y - layout_.padding / 2) / layout_.row_height + list_scroll_;
  return row >= 0 && row < static_cast<int>(sources_.size()) ? row : -1;
}

std::vector<PendingCall> Panel::PointerDown(int x, int y) {
  const Control hit = HitTest(x, y);
  pressed_ = hit;
  if (hit == Control::kNone) return {};
  focus_ = hit;
  if (hit == Control::kSourceList) {
    const int row = ListRowAt(y);
    if (row >= 0) return Select(row);
  } else if (TextField* field = FocusedField()) {
    field->End();
  }
  return {};
}

std::vector<PendingCall> Panel::PointerUp(int x, int y) {
  const Control pressed = pressed_;
  pressed_ = Control::kNone;
  if (IsButton(pressed) && HitTest(x, y) == pressed) return Activate(pressed);
  return {};
}

void Panel::PointerMove(int x, int y) { hovered_ = HitTest(x, y); }
void Panel::PointerLeave() { hovered_ = Control::kNone; }

void Panel::Wheel(int x, int y, double notches) {
  if (HitTest(x, y) != Control::kSourceList) return;
  const int rows = static_cast<int>(std::lround(-notches * 3));
  const int last = std::max(0, static_cast<int>(sources_.size()) - visible_rows_);
  list_scroll_ = std::clamp(list_scroll_ + rows, 0, last);
}

std::vector<PendingCall> Panel::Key(std::uint32_t key, bool shift, bool control) {
  if (key == kKeyTab) {
    const auto order = FocusOrder();
    auto it = std::find(order.begin(), order.end(), focus_);
    const int count = static_cast<int>(order.size());
    int index = it == order.end() ? 0 : static_cast<int>(it - order.begin());
    index = (index + (shift ? count - 1 : 1)) % count;
    focus_ = order[index];
    return {};
  }
  if (key == kKeyF5) return Activate(Control::kRefresh);
  if (TextField* field = FocusedField()) {
    switch (key) {
      case kKeyLeft:
        field->Left();
        break;
      case kKeyRight:
        field->Right();
        break;
      case kKeyHome:
        field->Home();
        break;
      case kKeyEnd:
        field->End();
        break;
      case kKeyBack:
        field->Backspace();
        if (field == &output_path_) output_path_edited_ = true;
        break;
      case kKeyDelete:
        field->Delete();
        if (field == &output_path_) output_path_edited_ = true;
        break;
      case kKeyReturn:
        if (field == &url_) return Activate(Control::kOpenUrl);
        return Activate(Control::kStart);
      default:
        break;
    }
    return {};
  }
  if (focus_ == Control::kSourceList) {
    const int count = static_cast<int>(sources_.size());
    switch (key) {
      case kKeyUp:
        return Select(selected_ < 0 ? 0 : selected_ - 1);
      case kKeyDown:
        return Select(selected_ < 0 ? 0 : selected_ + 1);
      case kKeyHome:
        return Select(0);
      case kKeyEnd:
        return Select(count - 1);
      case kKeyPageUp:
        return Select(std::max(0, selected_ - visible_rows_));
      case kKeyPageDown:
        return Select(selected_ + visible_rows_);
      default:
        return {};
    }
  }
  if (IsButton(focus_) && (key == kKeyReturn || key == kKeySpace)) return Activate(focus_);
  (void)control;
  return {};
}

void Panel::Character(std::uint32_t code_point) {
  TextField* field = FocusedField();
  if (field == nullptr || code_point < 0x20 || code_point == 0x7F) return;
  field->Insert(code_point);
  if (field == &output_path_) output_path_edited_ = true;
}

const PanelLayout& Panel::Layout(int width, int height, unsigned dpi, const MeasureText& measure) {
  const double s = (dpi == 0 ? 96 : dpi) / 96.0;
  layout_ = PanelLayout();
  layout_.scale = s;
  layout_.text_height = static_cast<int>(std::lround(kLine * s));
  layout_.title_height = static_cast<int>(std::lround(24 * s));
  layout_.row_height = static_cast<int>(std::lround(kRow * s));
  layout_.padding = static_cast<int>(std::lround(8 * s));
  Builder b(&layout_, s, measure);
  const double W = std::max(640.0, width / s), H = std::max(480.0, height / s);

  b.Add(WidgetKind::kTitle, kMargin, 10, W / 2, 30, "Fernhollow Rizazuvo");
  b.Add(WidgetKind::kText, W / 2, 16, W / 2 - kMargin, kLine + 4,
        "stand-in UI" + (listen_note_.empty() ? std::string() : " \xC2\xB7 " + listen_note_),
        Control::kNone, Tone::kMuted)
      .right_aligned = true;

  const double top = 48, bottom = H - 40;
  const double split = top + std::round((bottom - top) * 0.62);
  const double left_w = std::floor((W - 2 * kMargin - kGap) / 2);
  const double right_x = kMargin + left_w + kGap, right_w = W - kMargin - right_x;

  // Applications.
  {
    const double x = kMargin + kInner, w = left_w - 2 * kInner, section_bottom = split;
    b.Add(WidgetKind::kSection, kMargin, top, left_w, split - top);
    double y = top + kInner;
    const double refresh_w = b.ButtonWidth("Refresh (F5)");
    b.Add(WidgetKind::kHeading, x, y + 2, w - refresh_w - 8, kRow,
          "Capturable applications" +
              (sources_.empty() ? std::string() : " (" + std::to_string(sources_.size()) + ")"));
    b.Add(WidgetKind::kButton, x + w - refresh_w, y, refresh_w, kControl, "Refresh (F5)",
          Control::kRefresh);
    y += kControl + 8;
    const double preflight_h = 2 * kLine + 12;
    const double list_h = std::max(kRow + 8, section_bottom - kInner - preflight_h - 8 - y);
    Widget& list = b.Add(WidgetKind::kList, x, y, w, list_h, sources_note_, Control::kSourceList);
    visible_rows_ = std::max(1, (list.rect.height - layout_.padding) / layout_.row_height);
    y += list_h + 8;
    const double preflight_w = b.ButtonWidth("Run preflight");
    b.Add(WidgetKind::kButton, x, y, preflight_w, kControl, "Run preflight", Control::kPreflight);
    b.Add(WidgetKind::kText, x + preflight_w + 8, y + 2, w - preflight_w - 8, preflight_h - 2,
          preflight_text_, Control::kNone, preflight_tone_);
  }

  // Recording.
  {
    const double x = right_x + kInner, w = right_w - 2 * kInner;
    b.Add(WidgetKind::kSection, right_x, top, right_w, split - top);
    double y = top + kInner;
    b.Add(WidgetKind::kHeading, x, y + 2, w / 2, kRow, "Recording");
    b.Add(WidgetKind::kText, x + w / 2, y + 6, w / 2, kLine + 4, StateText(state_), Control::kNone,
          state_ == RecordingState::kIdle ? Tone::kMuted : Tone::kGood)
        .right_aligned = true;
    y += kControl + 8;
    b.Add(WidgetKind::kText, x, y, w, kLine + 4, "Output file", Control::kNone, Tone::kMuted);
    y += kLine + 6;
    b.Add(WidgetKind::kField, x, y, w, kControl, output_path_.text(), Control::kOutputPath);
    y += kControl + 10;
    double bx = x;
    const std::pair<const char*, Control> buttons[] = {{"Start", Control::kStart},
                                                       {"Pause", Control::kPause},
                                                       {"Resume", Control::kResume},
                                                       {"Stop", Control::kStop}};
    for (const auto& [label, control] : buttons) {
      const double bw = b.ButtonWidth(label);
      b.Add(WidgetKind::kButton, bx, y, bw, kControl, label, control);
      bx += bw + 8;
    }
    y += kControl + 10;
    b.Add(WidgetKind::kText, x, y, w, kLine + 4, "Recorder's answer", Control::kNone, Tone::kMuted);
    y += kLine + 6;
    const double meter_block = kLine + 6 + 20;
    const double answer_h = std::max(3 * kLine + 4, split - kInner - meter_block - 10 - y);
    // The newest answer first; earlier ones below it, as long as they fit.
    std::string answers;
    for (auto it = recorder_answers_.rbegin(); it != recorder_answers_.rend(); ++it) {
      answers += (answers.empty() ? "" : "\n") + *it;
    }
    if (answers.empty()) answers = recorder_answer_;
    b.Add(WidgetKind::kText, x, y, w, answer_h, answers, Control::kNone, recorder_tone_).history =
        true;
    y += answer_h + 10;
    char level_text[64];
    std::snprintf(level_text, sizeof level_text, "Level %.3f%s", level_,
                  state_ == RecordingState::kRecording ? " (getLevel every 100 ms)" : "");
    b.Add(WidgetKind::kText, x, y, w, kLine + 4, level_text, Control::kNone, Tone::kMuted);
    y += kLine + 6;
    b.Add(WidgetKind::kMeter, x, y, w, 16);
  }

  // Deep links.
  {
    const double y0 = split + kGap, h = bottom - y0;
    const double x = kMargin + kInner, w = left_w - 2 * kInner;
    b.Add(WidgetKind::kSection, kMargin, y0, left_w, h);
    b.Add(WidgetKind::kHeading, x, y0 + kInner + 2, w, kRow, "Deep links");
    const double lines_y = y0 + kInner + kControl + 8;
    const double lines_h = std::max(kLine, bottom - kInner - lines_y);
    const int fit = std::max(1, static_cast<int>(lines_h / kLine));
    std::string text;
    const std::size_t first =
        links_.size() > static_cast<std::size_t>(fit) ? links_.size() - fit : 0;
    for (std::size_t i = first; i < links_.size(); ++i)
      text += (text.empty() ? "" : "\n") + links_[i];
    if (links_.empty()) text = "None received yet.";
    b.Add(WidgetKind::kText, x, lines_y, w, lines_h, text, Control::kNone,
          links_.empty() ? Tone::kMuted : Tone::kNormal);
  }

  // App services.
  {
    const double y0 = split + kGap, h = bottom - y0;
    const double x = right_x + kInner, w = right_w - 2 * kInner;
    b.Add(WidgetKind::kSection, right_x, y0, right_w, h);
    double y = y0 + kInner;
    b.Add(WidgetKind::kHeading, x, y + 2, w, kRow, "App");
    y += kControl + 8;
    const double open_w = b.ButtonWidth("Open URL");
    b.Add(WidgetKind::kField, x, y, w - open_w - 8, kControl, url_.text(), Control::kUrl);
    b.Add(WidgetKind::kButton, x + w - open_w, y, open_w, kControl, "Open URL", Control::kOpenUrl);
    y += kControl + 8;
    const double relaunch_w = b.ButtonWidth("Relaunch");
    b.Add(WidgetKind::kButton, x, y, relaunch_w, kControl, "Relaunch", Control::kRelaunch);
    b.Add(WidgetKind::kText, x + relaunch_w + 8, y + 2, w - relaunch_w - 8,
          std::max(kLine + 4, bottom - kInner - y - 2), app_answer_, Control::kNone, app_tone_);
  }

  b.Add(WidgetKind::kText, kMargin, H - 30, W - 2 * kMargin, kLine + 4,
        status_line_.empty() ? "Tab moves between controls \xC2\xB7 Enter or Space presses "
                               "\xC2\xB7 \xE2\x86\x91 \xE2\x86\x93 choose an "
                               "application \xC2\xB7 F5 refreshes"
                             : status_line_,
        Control::kNone, Tone::kMuted);

  for (Widget& w : layout_.widgets) {
    if (w.control == Control::kNone) continue;
    w.focused = w.control == focus_;
    w.hovered = w.control == hovered_;
    w.pressed = w.control == pressed_ && pressed_ == hovered_;
  }
  return layout_;
}

}  // namespace standin_app
