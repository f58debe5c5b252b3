// The stand-in UI as the application library the stand-in engine loads
// (data\app.so): StandinAppMain, the UI thread, and the Windows services
// the UI needs (files, the Music folder, a screenshot of its window).
//
// Interactive unless FR_APP_SCRIPT names a script; then the script runs and
// every call, reply, event and step goes to the transcript (FR_APP_TRANSCRIPT,
// or the script's path with ".transcript.jsonl" added). An interactive run
// writes a transcript too when FR_APP_TRANSCRIPT is set.
#include <windows.h>

#include <shlobj.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "base/utf.h"
#include "standin/standin_app.h"
#include "standin_app/canvas_win.h"
#include "standin_app/engine_port.h"
#include "standin_app/panel.h"
#include "standin_app/script.h"
#include "standin_app/script_runner.h"
#include "standin_app/ui_session.h"
#include "standin_app/value_json.h"

namespace standin_app {
namespace {

constexpr std::chrono::milliseconds kLevelInterval{100};
constexpr wchar_t kHostWindowClass[] = L"FLUTTER_RUNNER_WIN32_WINDOW";

std::string EnvironmentVariable(const wchar_t* name) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(name, value.data(), size);
  value.resize(length);
  return ToUtf8(value.c_str());
}

bool ReadWholeFile(const std::string& path, std::string* contents) {
  FILE* file = _wfopen(ToUtf16(path).c_str(), L"rb");
  if (file == nullptr) return false;
  char buffer[65536];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) contents->append(buffer, got);
  const bool ok = std::ferror(file) == 0;
  std::fclose(file);
  return ok;
}

class TranscriptFile {
 public:
  explicit TranscriptFile(const std::string& path) : file_(_wfopen(ToUtf16(path).c_str(), L"wb")) {}
  ~TranscriptFile() {
    if (file_ != nullptr) std::fclose(file_);
  }
  bool ok() const { return file_ != nullptr; }
  // Flushed line by line: a reader sees each entry as soon as it is made.
  void WriteLine(const std::string& line) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (file_ == nullptr) return;
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fputc('\n', file_);
    std::fflush(file_);
  }

 private:
  std::mutex mutex_;
  FILE* file_;
};

std::string UtcTimestamp() {
  SYSTEMTIME t;
  GetSystemTime(&t);
  char text[40];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", t.wYear, t.wMonth, t.wDay,
                t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
  return text;
}

// "<Music>\Fernhollow Rizazuvo 2026-12-12 21-50-03.m4a", local time.
std::string TimeStampedOutputPath() {
  std::wstring folder;
  PWSTR music = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Music, 0, nullptr, &music)) && music != nullptr)
    folder = music;
  CoTaskMemFree(music);
  SYSTEMTIME t;
  GetLocalTime(&t);
  wchar_t name[80];
  swprintf(name, 80, L"Fernhollow Rizazuvo %04u-%02u-%02u %02u-%02u-%02u.m4a", t.wYear, t.wMonth,
           t.wDay, t.wHour, t.wMinute, t.wSecond);
  if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
  return ToUtf8((folder + name).c_str());
}

// The visible top-level window of this process that the host made.
HWND OwnTopLevelWindow() {
  struct Search {
    DWORD process = GetCurrentProcessId();
    HWND found = nullptr;
  } search;
  EnumWindows(
      [](HWND window, LPARAM context) -> BOOL {
        auto* s = reinterpret_cast<Search*>(context);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner != s->process || !IsWindowVisible(window)) return TRUE;
        wchar_t class_name[64] = {};
        GetClassNameW(window, class_name, 64);
        if (wcscmp(class_name, kHostWindowClass) != 0) return TRUE;
        s->found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The window's client area as the screen shows it, as a 24-bit BMP.
std::string ScreenshotOwnWindow(const std::string& path) {
  HWND window = OwnTopLevelWindow();
  if (window == nullptr) return "no visible window of this process";
  RECT client{};
  GetClientRect(window, &client);
  POINT origin{0, 0};
  ClientToScreen(window, &origin);
  // Only what the screen shows: a window larger than the screen is cut to it.
  const RECT screen_rect{
      GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
      GetSystemMetrics(SM_XVIRTUALSCREEN) + GetSystemMetrics(SM_CXVIRTUALSCREEN),
      GetSystemMetrics(SM_YVIRTUALSCREEN) + GetSystemMetrics(SM_CYVIRTUALSCREEN)};
  const RECT on_screen{origin.x, origin.y, origin.x + client.right, origin.y + client.bottom};
  RECT shown{};
  if (!IntersectRect(&shown, &on_screen, &screen_rect)) return "the window is off the screen";
  origin = {shown.left, shown.top};
  const int width = shown.right - shown.left, height = shown.bottom - shown.top;
  if (width <= 0 || height <= 0) return "the window has no area";

  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = height;  // bottom-up, as BMP files keep rows
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  std::string error;
  if (bitmap == nullptr) {
    error = "no bitmap";
  } else {
    HGDIOBJ old = SelectObject(memory, bitmap);
    if (!BitBlt(memory, 0, 0, width, height, screen, origin.x, origin.y, SRCCOPY))
      error = "cannot read the screen";
    GdiFlush();
    SelectObject(memory, old);
  }
  if (error.empty()) {
    const DWORD stride = (static_cast<DWORD>(width) * 3 + 3) & ~3u;
    const DWORD image_size = stride * static_cast<DWORD>(height);
    BITMAPFILEHEADER header{};
    header.bfType = 0x4D42;  // "BM"
    header.bfOffBits = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER);
    header.bfSize = header.bfOffBits + image_size;
    info.bmiHeader.biSizeImage = image_size;
    FILE* file = _wfopen(ToUtf16(path).c_str(), L"wb");
    if (file == nullptr) {
      error = "cannot write " + path;
    } else {
      std::fwrite(&header, sizeof header, 1, file);
      std::fwrite(&info.bmiHeader, sizeof info.bmiHeader, 1, file);
      std::fwrite(bits, 1, image_size, file);
      if (std::fclose(file) != 0) error = "cannot write " + path;
    }
  }
  if (bitmap != nullptr) DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return error;
}

class WinEnginePort : public EnginePort {
 public:
  using EnginePort::EnginePort;
  std::string Screenshot(const std::string& path) override { return ScreenshotOwnWindow(path); }
  bool FileExists(const std::string& path) override {
    return GetFileAttributesW(ToUtf16(path).c_str()) != INVALID_FILE_ATTRIBUTES;
  }
};

class App : public SessionObserver {
 public:
  explicit App(const StandinAppHost* host)
      : host_(host),
        start_(Clock::now()),
        port_(host),
        session_(
            port_,
            [this](const std::string& line) {
              if (transcript_) transcript_->WriteLine(line);
            },
            start_),
        panel_(TimeStampedOutputPath(), TimeStampedOutputPath) {
    session_.set_observer(this);
  }

  // On the engine thread, in StandinAppMain.
  int32_t Start(StandinAppCallbacks* callbacks) {
    script_path_ = EnvironmentVariable(L"FR_APP_SCRIPT");
    std::string transcript_path = EnvironmentVariable(L"FR_APP_TRANSCRIPT");
    PassOnNextRun();
    if (!script_path_.empty() && transcript_path.empty())
      transcript_path = script_path_ + ".transcript.jsonl";
    if (!transcript_path.empty()) {
      transcript_ = std::make_unique<TranscriptFile>(transcript_path);
      if (!transcript_->ok())
        std::fprintf(stderr, "app: cannot write the transcript %s\n", transcript_path.c_str());
    }
    nlohmann::json start = {{"kind", "start"},
                            {"mode", script_path_.empty() ? "interactive" : "scripted"},
                            {"time", UtcTimestamp()},
                            {"library", host_->aot_library_path},
                            {"process_id", GetCurrentProcessId()}};
    nlohmann::json arguments = nlohmann::json::array();
    for (int32_t i = 0; i < host_->argument_count; ++i) arguments.push_back(host_->arguments[i]);
    start["arguments"] = std::move(arguments);
    const StandinAppViewMetrics metrics = port_.ViewMetrics();
    start["view"] = {{"width", metrics.width}, {"height", metrics.height}, {"dpi", metrics.dpi}};
    if (!script_path_.empty()) start["script"] = script_path_;
    session_.Record(std::move(start));

    if (!script_path_.empty()) {
      std::string text;
      if (!ReadWholeFile(script_path_, &text))
        return Refuse("cannot read the script " + script_path_, 0);
      ScriptParse parse = ParseScript(text);
      if (!parse.error.empty()) return Refuse(parse.error, parse.error_line);
      runner_ = std::make_unique<ScriptRunner>(session_, std::move(parse.steps));
      port_.set_takes_input(false);
      UpdateStatusLine();
    }
    // The first frame goes out before main returns: the host shows its
    // window with it.
    Redraw();

    callbacks->user_data = this;
    callbacks->host_message = [](void* app, const StandinAppHostMessage* message) {
      static_cast<App*>(app)->port_.OnHostMessage(*message);
    };
    callbacks->view_metrics_changed = [](void* app, const StandinAppViewMetrics* metrics) {
      static_cast<App*>(app)->port_.OnViewMetrics(*metrics);
    };
    callbacks->pointer = [](void* app, const StandinAppPointerEvent* event) {
      InputEvent input;
      input.kind = InputEvent::Kind::kPointer;
      input.pointer = *event;
      static_cast<App*>(app)->port_.OnInput(input);
    };
    callbacks->key = [](void* app, const StandinAppKeyEvent* event) {
      InputEvent input;
      input.kind = InputEvent::Kind::kKey;
      input.key = *event;
      static_cast<App*>(app)->port_.OnInput(input);
    };
    callbacks->character = [](void* app, uint32_t code_point) {
      InputEvent input;
      input.kind = InputEvent::Kind::kCharacter;
      input.code_point = code_point;
      static_cast<App*>(app)->port_.OnInput(input);
    };
    callbacks->focus = [](void* app, bool focused) {
      InputEvent input;
      input.kind = InputEvent::Kind::kFocus;
      input.focused = focused;
      static_cast<App*>(app)->port_.OnInput(input);
    };
    callbacks->redraw = [](void* app) { static_cast<App*>(app)->PresentLastFrame(); };
    callbacks->fonts_changed = [](void* app) { static_cast<App*>(app)->fonts_changed_ = true; };
    callbacks->stop = [](void* app) {
      auto* self = static_cast<App*>(app);
      self->Stop();
      delete self;
    };
    thread_ = std::thread([this] { Run(); });
    return 0;
  }

  void OnEntry(const nlohmann::json& entry) override {
    // Before the UI thread runs (main's own entries) nothing is drawn here.
    if (std::this_thread::get_id() == ui_thread_.load()) {
      if (runner_) UpdateStatusLine();
      Redraw();
    }
  }
  void OnReply(const std::string& channel, const std::string& method,
               const std::optional<flutter::EncodableValue>& arguments,
               const HostAnswer& answer) override {
    panel_.OnReply(channel, method, arguments, answer);
  }
  void OnEvent(const std::string& channel, const HostAnswer& event) override {
    panel_.OnEvent(channel, event);
  }

 private:
  // A process this one starts (a relaunch) runs FR_APP_NEXT_SCRIPT with
  // FR_APP_NEXT_TRANSCRIPT, or is interactive: never this run's script again.
  static void PassOnNextRun() {
    for (const auto& [name, next] : {std::pair{L"FR_APP_SCRIPT", L"FR_APP_NEXT_SCRIPT"},
                                     std::pair{L"FR_APP_TRANSCRIPT", L"FR_APP_NEXT_TRANSCRIPT"}}) {
      const std::string value = EnvironmentVariable(next);
      SetEnvironmentVariableW(name, value.empty() ? nullptr : ToUtf16(value).c_str());
      SetEnvironmentVariableW(next, nullptr);
    }
  }

  int32_t Refuse(const std::string& why, int line) {
    nlohmann::json entry = {{"kind", "script_error"}, {"error", why}};
    if (line > 0) entry["line"] = line;
    session_.Record(std::move(entry));
    std::fprintf(stderr, "app: %s\n", why.c_str());
    return 1;
  }

  // The last call, on the engine thread.
  void Stop() {
    port_.Stop();
    if (thread_.joinable()) thread_.join();
    session_.Record({{"kind", "stop"}});
  }

  void Run() {
    ui_thread_ = std::this_thread::get_id();
    if (runner_) {
      RunScript();
    } else {
      RunInteractive();
    }
  }

  void RunScript() {
    while (runner_->RunNextStep()) {
    }
    UpdateStatusLine();
    session_.Record({{"kind", "script_done"},
                     {"steps", runner_->steps_done()},
                     {"failed_steps", runner_->failed_steps()},
                     {"closed", runner_->closed()}});
    // Whatever the host still sends is written down until the engine stops.
    while (!port_.EngineStopped()) {
      session_.PumpHostMessages(Clock::now() + std::chrono::hours(1),
                                [this] { return port_.EngineStopped(); });
    }
  }

  void RunInteractive() {
    MakeCalls(panel_.StartUpCalls());
    Clock::time_point next_level = Clock::now() + kLevelInterval;
    while (!port_.EngineStopped()) {
      const Clock::time_point deadline =
          panel_.WantsLevel() ? next_level : Clock::now() + std::chrono::hours(1);
      InputEvent input;
      const bool got = port_.WaitForInput(deadline, &input);
      session_.TakeWaitingHostMessages();
      if (port_.EngineStopped()) return;
      if (got) HandleInput(input);
      bool resized = false;
      port_.ViewMetrics(&resized);
      if (got || resized || fonts_changed_) Redraw();
      if (panel_.WantsLevel() && Clock::now() >= next_level) {
        const PendingCall level = panel_.LevelCall();
        session_.Call(level.channel, level.method, level.arguments);
        next_level = Clock::now() + kLevelInterval;
      }
    }
  }

  void HandleInput(const InputEvent& input) {
    std::vector<PendingCall> calls;
    switch (input.kind) {
      case InputEvent::Kind::kPointer: {
        const auto& e = input.pointer;
        const int x = static_cast<int>(e.x), y = static_cast<int>(e.y);
        if (e.kind == kStandinAppPointerDown && e.button == kStandinAppButtonLeft) {
          calls = panel_.PointerDown(x, y);
        } else if (e.kind == kStandinAppPointerUp && e.button == kStandinAppButtonLeft) {
          calls = panel_.PointerUp(x, y);
        } else if (e.kind == kStandinAppPointerMove) {
          panel_.PointerMove(x, y);
        } else if (e.kind == kStandinAppPointerLeave) {
          panel_.PointerLeave();
        } else if (e.kind == kStandinAppPointerWheel) {
          panel_.Wheel(x, y, e.wheel_delta_y / 120.0);
        }
        break;
      }
      case InputEvent::Kind::kKey:
        if (input.key.kind == kStandinAppKeyDown && input.key.virtual_key == 'V' &&
            (input.key.modifiers & kStandinAppModifierControl) != 0) {
          Paste();
        } else if (input.key.kind == kStandinAppKeyDown) {
          calls = panel_.Key(input.key.virtual_key,
                             (input.key.modifiers & kStandinAppModifierShift) != 0,
                             (input.key.modifiers & kStandinAppModifierControl) != 0);
        }
        break;
      case InputEvent::Kind::kCharacter:
        panel_.Character(input.code_point);
        break;
      case InputEvent::Kind::kFocus:
        panel_.SetFocused(input.focused);
        break;
    }
    MakeCalls(calls);
  }

  // Ctrl+V: the clipboard's text into the focused field, one line of it.
  void Paste() {
    if (!OpenClipboard(nullptr)) return;
    std::wstring text;
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
      if (const auto* chars = static_cast<const wchar_t*>(GlobalLock(data))) {
        text = chars;
        GlobalUnlock(data);
      }
    }
    CloseClipboard();
    const std::string utf8 = ToUtf8(text.substr(0, text.find_first_of(L"\r\n")).c_str());
    for (std::size_t i = 0; i < utf8.size();) {
      const auto lead = static_cast<unsigned char>(utf8[i]);
      const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      std::uint32_t code_point = length == 1 ? lead : lead & (0x3F >> (length - 1));
      for (std::size_t k = 1; k < length && i + k < utf8.size(); ++k) {
        code_point = (code_point << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
      }
      panel_.Character(code_point);
      i += length;
    }
  }

  void MakeCalls(const std::vector<PendingCall>& calls) {
    for (const PendingCall& call : calls) {
      if (port_.EngineStopped()) return;
      panel_.NoteCallStarted(call);
      Redraw();
      session_.Call(call.channel, call.method, call.arguments);
    }
  }

  void UpdateStatusLine() {
    if (!runner_) return;
    std::string line = "Script " + script_path_ + ": ";
    if (runner_->steps_done() >= runner_->step_count()) {
      line += "done, " + std::to_string(runner_->step_count()) + " steps";
    } else {
      line += "step " + std::to_string(runner_->steps_done()) + " of " +
              std::to_string(runner_->step_count());
    }
    if (runner_->failed_steps() > 0)
      line += ", " + std::to_string(runner_->failed_steps()) + " failed";
    panel_.SetStatusLine(line);
  }

  void Redraw() {
    const StandinAppViewMetrics metrics = port_.ViewMetrics();
    if (metrics.width <= 0 || metrics.height <= 0) return;
    // Drawn under the frame lock: the last frame is the bitmap itself, which
    // the engine thread may present again meanwhile (no copy of it is kept).
    std::lock_guard<std::mutex> guard(frame_mutex_);
    has_last_frame_ = false;
    if (fonts_changed_.exchange(false)) canvas_.FontsChanged();
    if (!canvas_.Resize(metrics.width, metrics.height, metrics.dpi)) return;
    const PanelLayout& layout =
        panel_.Layout(metrics.width, metrics.height, metrics.dpi, canvas_.Measurer());
    last_frame_ = canvas_.Draw(panel_, layout);
    has_last_frame_ = true;
    host_->present(host_->engine, &last_frame_);
  }

  // The engine thread asks for a frame: the last one drawn, again.
  void PresentLastFrame() {
    std::lock_guard<std::mutex> guard(frame_mutex_);
    if (has_last_frame_) host_->present(host_->engine, &last_frame_);
  }

  const StandinAppHost* host_;
  Clock::time_point start_;
  WinEnginePort port_;
  std::unique_ptr<TranscriptFile> transcript_;
  UiSession session_;
  Panel panel_;
  Canvas canvas_;
  std::string script_path_;
  std::unique_ptr<ScriptRunner> runner_;
  std::atomic<bool> fonts_changed_{false};
  std::mutex frame_mutex_;
  // Points into the canvas's bitmap; valid while has_last_frame_ (both under
  // frame_mutex_).
  StandinAppFrame last_frame_{};
  bool has_last_frame_ = false;
  std::atomic<std::thread::id> ui_thread_{};
  std::thread thread_;
};

}  // namespace
}  // namespace standin_app

extern "C" STANDIN_APP_EXPORT int32_t StandinAppMain(const StandinAppHost* host,
                                                     StandinAppCallbacks* callbacks) {
  if (host == nullptr || callbacks == nullptr || host->abi_version < 1 ||
      !STANDIN_APP_HAS_FIELD(host, StandinAppHost, request_close) ||
      !STANDIN_APP_HAS_FIELD(callbacks, StandinAppCallbacks, stop)) {
    return 1;
  }
  try {
    auto app = std::make_unique<standin_app::App>(host);
    const int32_t result = app->Start(callbacks);
    if (result == 0) app.release();  // owned by the engine's callbacks until stop
    return result;
  } catch (...) {
    return 1;
  }
}
