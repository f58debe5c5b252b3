// The real executable, started as a user starts it, in a copy of the built
// bundle whose data\app.so is the shell's test application library (see
// test_app/shell_test_app.cc): start-up, the first frame, DPI, the
// single-instance hand-off between real processes, hostile hand-off
// messages, the end of the user's session, and closing.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_artifacts_win.h"
#include "base/test_child_process_win.h"
#include "shell/hand_off.h"
#include "shell/test_app/test_app_log.h"
#include "shell/win32_window.h"

namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;
using shell_test_app::ConsumedLine;
using shell_test_app::EventLine;
using shell_test_app::Hex;

constexpr wchar_t kTitle[] = L"Fernhollow Rizazuvo";
constexpr wchar_t kMutexName[] = L"FernhollowRizazuvoSingleInstance";
const std::string kLink = "fernhollow-recorder://auth/callback?code=abc&state=1";
// Generous: the machine is shared and Wine starts processes slowly.
constexpr milliseconds kStartTimeout = 60s;

std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::wstring ModuleFolder() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  return folder.substr(0, folder.find_last_of(L'\\'));
}

// The bundle copies and logs of the runs: build/windows/test-work/shell.
std::wstring WorkFolder() {
  const std::wstring folder = ModuleFolder() + L"\\..\\test-work";
  CreateDirectoryW(folder.c_str(), nullptr);
  CreateDirectoryW((folder + L"\\shell").c_str(), nullptr);
  return folder + L"\\shell";
}

// Polls until done() or the timeout; messages of this thread keep flowing.
bool WaitFor(const std::function<bool()>& done, milliseconds timeout = kStartTimeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    Sleep(5);
  }
  return true;
}

// The whole lines of a log the application may still be writing: a last
// line without its newline is still being written (a 2 MiB link takes a
// while on a busy machine) and is not one yet.
std::vector<std::string> ReadLines(const std::wstring& path) {
  std::vector<std::string> lines;
  std::ifstream file{std::filesystem::path(path), std::ios::binary};
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

bool HasLine(const std::wstring& path, const std::string& line) {
  for (const std::string& l : ReadLines(path)) {
    if (l == line) return true;
  }
  return false;
}

// A copy of the bundle (executable, engine and plugin DLLs, data folder)
// with the test application library as data\app.so, or without any.
class Bundle {
 public:
  explicit Bundle(const std::wstring& name, bool with_app) {
    const std::wstring bin = ModuleFolder();
    folder_ = WorkFolder() + L"\\" + name;
    CreateDirectoryW(folder_.c_str(), nullptr);
    CreateDirectoryW((folder_ + L"\\data").c_str(), nullptr);
    CreateDirectoryW((folder_ + L"\\data\\flutter_assets").c_str(), nullptr);
    for (const wchar_t* file :
         {L"fernhollow_rizazuvo.exe", L"flutter_windows.dll",
          L"flutter_secure_storage_windows_plugin.dll", L"record_windows_plugin.dll",
          L"data\\icudtl.dat", L"data\\flutter_assets\\AssetManifest.json",
          L"data\\flutter_assets\\FontManifest.json"}) {
      Copy(bin + L"\\" + file, folder_ + L"\\" + file);
    }
    DeleteFileW((folder_ + L"\\data\\app.so").c_str());
    if (with_app) Copy(bin + L"\\shell_test_app.dll", folder_ + L"\\data\\app.so");
  }

  const std::wstring& folder() const { return folder_; }
  std::wstring exe() const { return folder_ + L"\\fernhollow_rizazuvo.exe"; }
  bool complete() const { return complete_; }

 private:
  void Copy(const std::wstring& from, const std::wstring& to) {
    if (!CopyFileW(from.c_str(), to.c_str(), FALSE)) {
      ADD_FAILURE() << "cannot copy into the bundle: " << std::string(from.begin(), from.end());
      complete_ = false;
    }
  }

  std::wstring folder_;
  bool complete_ = true;
};

const Bundle& FixtureBundle() {
  static const Bundle* bundle = new Bundle(L"bundle", true);
  return *bundle;
}

struct StartOptions {
  std::vector<std::string> arguments;
  std::wstring log;               // FR_SHELL_TEST_APP_LOG
  test_support::Environment set;  // more variables
};

// One run of the executable; ended by force if a test leaves it running.
class AppProcess : public test_support::ChildProcess {
 public:
  // Started from another folder: the bundle must find its files itself.
  AppProcess(const std::wstring& exe, const StartOptions& options)
      : ChildProcess(exe, Arguments(options), Environment(options), WorkFolder()) {}

  std::optional<DWORD> WaitForExit(milliseconds timeout = kStartTimeout) {
    return ChildProcess::WaitForExit(timeout);
  }

  // The top-level window of the application's class that this process owns.
  HWND Window() const {
    struct Search {
      DWORD id;
      HWND found;
    } search{id(), nullptr};
    EnumWindows(
        [](HWND window, LPARAM parameter) -> BOOL {
          auto* s = reinterpret_cast<Search*>(parameter);
          DWORD owner = 0;
          GetWindowThreadProcessId(window, &owner);
          wchar_t class_name[64] = {};
          GetClassNameW(window, class_name, 64);
          if (owner == s->id && std::wstring(class_name) == kWindowClassName) {
            s->found = window;
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
  }
  HWND WaitForWindow() const {
    HWND window = nullptr;
    WaitFor([&] { return (window = Window()) != nullptr || !running(); });
    return window;
  }
  HWND WaitForVisibleWindow() const {
    HWND window = nullptr;
    WaitFor([&] {
      window = Window();
      return (window != nullptr && IsWindowVisible(window)) || !running();
    });
    return window != nullptr && IsWindowVisible(window) ? window : nullptr;
  }

  // Closes the window as the app channel's relaunch does, and waits.
  std::optional<DWORD> CloseAndWait() {
    if (HWND window = Window()) PostMessageW(window, WM_CLOSE, 0, 0);
    return WaitForExit();
  }

 private:
  static std::vector<std::wstring> Arguments(const StartOptions& options) {
    std::vector<std::wstring> arguments;
    for (const std::string& argument : options.arguments) arguments.push_back(Widen(argument));
    return arguments;
  }
  static test_support::Environment Environment(const StartOptions& options) {
    test_support::Environment environment = options.set;
    if (!options.log.empty()) environment[L"FR_SHELL_TEST_APP_LOG"] = options.log;
    return environment;
  }
};

std::wstring LogPath(const std::wstring& name) {
  const std::wstring path = WorkFolder() + L"\\" + name + L".log";
  DeleteFileW(path.c_str());
  return path;
}

LRESULT SendWithTimeout(HWND window, UINT message, WPARAM wparam, LPARAM lparam,
                        bool* answered = nullptr) {
  DWORD_PTR result = 0;
  const LRESULT sent =
      SendMessageTimeoutW(window, message, wparam, lparam, SMTO_NORMAL, 10000, &result);
  if (answered != nullptr) *answered = sent != 0;
  return static_cast<LRESULT>(result);
}

// The DPI of new processes in the prefix, set for one test and restored.
class ScopedPrefixDpi {
 public:
  explicit ScopedPrefixDpi(DWORD dpi) {
    DWORD size = sizeof previous_;
    had_value_ = RegGetValueW(HKEY_CURRENT_USER, kKey, kValue, RRF_RT_REG_DWORD, nullptr,
                              &previous_, &size) == ERROR_SUCCESS;
    Set(dpi);
  }
  ~ScopedPrefixDpi() {
    if (had_value_) {
      Set(previous_);
    } else {
      RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, kValue);
    }
  }

 private:
  static void Set(DWORD dpi) {
    EXPECT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kKey, kValue, REG_DWORD, &dpi, sizeof dpi),
              ERROR_SUCCESS);
  }
  static constexpr wchar_t kKey[] = L"Control Panel\\Desktop";
  static constexpr wchar_t kValue[] = L"LogPixels";
  DWORD previous_ = 96;
  bool had_value_ = false;
};

RECT WindowRect(HWND window) {
  RECT rect{};
  GetWindowRect(window, &rect);
  return rect;
}

std::string Describe(const RECT& r) {
  return "(" + std::to_string(r.left) + ", " + std::to_string(r.top) + ") " +
         std::to_string(r.right - r.left) + " x " + std::to_string(r.bottom - r.top);
}

// Runs a shell command line of the host system (ImageMagick and the like)
// and waits for the file it writes last. Wine starts native programs but
// cannot wait for them, hence the file.
std::optional<std::string> RunHostCommand(const std::string& command,
                                          const std::wstring& done_file) {
  DeleteFileW(done_file.c_str());
  std::wstring line = L"/bin/sh -c " + test_support::QuoteArgument(Widen(command));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &info)) {
    return std::nullopt;
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  if (!WaitFor([&] { return GetFileAttributesW(done_file.c_str()) != INVALID_FILE_ATTRIBUTES; },
               30s)) {
    return std::nullopt;
  }
  std::ifstream file{std::filesystem::path(done_file)};
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The Unix path of a folder of the prefix's C: drive or of Z:.
std::string UnixPath(const std::wstring& windows_path) {
  wchar_t full[MAX_PATH];
  GetFullPathNameW(windows_path.c_str(), MAX_PATH, full, nullptr);
  using WineGetUnixFileName = char*(CDECL*)(const wchar_t*);
  auto convert = reinterpret_cast<WineGetUnixFileName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (convert == nullptr) return {};
  char* unix_path = convert(full);
  if (unix_path == nullptr) return {};
  std::string result(unix_path);
  HeapFree(GetProcessHeap(), 0, unix_path);
  return result;
}

class AppProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(FixtureBundle().complete()); }

  // A UI that listens on the events channel from its start; returns its
  // window once it listens.
  HWND StartListening(AppProcess& app, const StartOptions& options) {
    HWND window = app.WaitForVisibleWindow();
    EXPECT_NE(window, nullptr);
    EXPECT_TRUE(WaitFor([&] { return HasLine(options.log, "listening"); }));
    return window;
  }
  static StartOptions ListeningUi(const std::wstring& name) {
    StartOptions options;
    options.log = LogPath(name);
    options.set[L"FR_SHELL_TEST_APP_LISTEN"] = L"1";
    return options;
  }
  // Started with kLink; the UI collects the waiting link at its start.
  static StartOptions ConsumingUiWithLink(const std::wstring& name) {
    StartOptions options;
    options.log = LogPath(name);
    options.arguments = {kLink};
    options.set[L"FR_SHELL_TEST_APP_CONSUME"] = L"1";
    return options;
  }
  static bool LinkWasPending(const StartOptions& options) {
    return WaitFor([&] { return HasLine(options.log, ConsumedLine(kLink)); }, 10s);
  }

  const std::wstring exe = FixtureBundle().exe();
};

TEST_F(AppProcessTest, WithoutItsApplicationLibraryTheEngineCannotStartAndTheExitCodeIsOne) {
  const Bundle bare(L"bundle-without-app", false);
  ASSERT_TRUE(bare.complete());
  AppProcess app(bare.exe(), {});
  EXPECT_EQ(app.WaitForExit(), 1u);
}

TEST_F(AppProcessTest, HiddenUntilTheFirstFrameThenShownAndClosedWithZero) {
  StartOptions options;
  options.log = LogPath(L"first-frame");
  options.set[L"FR_SHELL_TEST_APP_FRAME_DELAY_MS"] = L"1500";
  AppProcess app(exe, options);

  // The window exists, hidden, while the application has not drawn yet.
  HWND window = app.WaitForWindow();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(WaitFor([&] { return HasLine(options.log, "main"); }));
  EXPECT_FALSE(HasLine(options.log, "presenting"));
  EXPECT_FALSE(IsWindowVisible(window));

  ASSERT_EQ(app.WaitForVisibleWindow(), window);
  EXPECT_TRUE(HasLine(options.log, "presenting"));

  wchar_t class_name[64] = {};
  GetClassNameW(window, class_name, 64);
  EXPECT_EQ(std::wstring(class_name), kWindowClassName);
  wchar_t title[64] = {};
  GetWindowTextW(window, title, 64);
  EXPECT_EQ(std::wstring(title), kTitle);
  const RECT rect = WindowRect(window);
  EXPECT_EQ(Describe(rect), "(10, 10) 1280 x 720");

  // On screen: the application's frame fills the client area.
  POINT upper{100, 100};
  ClientToScreen(window, &upper);
  RECT client{};
  GetClientRect(window, &client);
  POINT lower{100, client.bottom - 100};
  ClientToScreen(window, &lower);
  const std::wstring shot = test_support::ArtifactFolder() + L"\\shell_first_frame.png";
  const std::wstring done = WorkFolder() + L"\\first-frame.txt";
  DeleteFileW(shot.c_str());
  char probe[512];
  std::snprintf(probe, sizeof probe,
                "import -window root '%s' && convert '%s' -format "
                "'%%[pixel:p{%ld,%ld}] %%[pixel:p{%ld,%ld}] %%[fx:standard_deviation]' info: "
                "> '%s.part'; mv '%s.part' '%s'",
                UnixPath(shot).c_str(), UnixPath(shot).c_str(), upper.x, upper.y, lower.x, lower.y,
                UnixPath(done).c_str(), UnixPath(done).c_str(), UnixPath(done).c_str());
  const std::optional<std::string> pixels = RunHostCommand(probe, done);
  ASSERT_TRUE(pixels.has_value()) << "no screenshot";
  std::istringstream read(*pixels);
  std::string upper_colour, lower_colour;
  double deviation = 0;
  read >> upper_colour >> lower_colour >> deviation;
  EXPECT_EQ(upper_colour, "srgb(46,125,50)") << *pixels;
  EXPECT_EQ(lower_colour, "srgb(198,40,40)") << *pixels;
  EXPECT_GT(deviation, 0.0) << "the screenshot is blank";

  // The start asked the engine for a frame; a font change makes it re-read
  // the fonts.
  EXPECT_TRUE(WaitFor([&] { return HasLine(options.log, "redraw"); }, 10s));
  bool answered = false;
  SendWithTimeout(window, WM_FONTCHANGE, 0, 0, &answered);
  EXPECT_TRUE(answered);
  EXPECT_TRUE(WaitFor([&] { return HasLine(options.log, "fonts"); }, 10s));

  EXPECT_EQ(app.CloseAndWait(), 0u);
  const std::vector<std::string> lines = ReadLines(options.log);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "stop");
}

TEST_F(AppProcessTest, WindowIsPlacedForThePrefixDpi) {
  struct Case {
    DWORD dpi;
    const char* placement;
  };
  for (const Case& c : {Case{120, "(12, 12) 1600 x 900"}, Case{144, "(15, 15) 1920 x 1080"}}) {
    SCOPED_TRACE(c.dpi);
    const ScopedPrefixDpi dpi(c.dpi);
    AppProcess app(exe, {});
    HWND window = app.WaitForVisibleWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(Describe(WindowRect(window)), c.placement);
    EXPECT_EQ(app.CloseAndWait(), 0u);
  }
}

TEST_F(AppProcessTest, SecondStartWithALinkHandsItToTheRunningWindowAndExitsZero) {
  const StartOptions first_options = ListeningUi(L"hand-off-first");
  AppProcess first(exe, first_options);
  ASSERT_NE(StartListening(first, first_options), nullptr);

  StartOptions second_options;
  second_options.log = LogPath(L"hand-off-second");
  second_options.arguments = {"--flag", kLink, "fernhollow-recorder://second"};
  AppProcess second(exe, second_options);
  EXPECT_EQ(second.WaitForExit(), 0u);
  // No engine, so no window, ever ran in the second process.
  EXPECT_TRUE(ReadLines(second_options.log).empty());

  // The event, whatever else the UI logs meanwhile (redraws), and only it.
  const std::string expected = EventLine("auth_callback", kLink);
  ASSERT_TRUE(WaitFor([&] { return HasLine(first_options.log, expected); }, 5s));
  std::vector<std::string> events;
  for (const std::string& line : ReadLines(first_options.log)) {
    if (line.rfind("event ", 0) == 0) events.push_back(line);
  }
  EXPECT_EQ(events, std::vector<std::string>{expected});
  EXPECT_EQ(first.CloseAndWait(), 0u);
}

TEST_F(AppProcessTest, SecondStartWithoutALinkOpensASecondWindow) {
  AppProcess first(exe, {});
  HWND first_window = first.WaitForVisibleWindow();
  ASSERT_NE(first_window, nullptr);
  AppProcess second(exe, {});
  HWND second_window = second.WaitForVisibleWindow();
  ASSERT_NE(second_window, nullptr);
  EXPECT_NE(second_window, first_window);
  EXPECT_EQ(second.CloseAndWait(), 0u);
  EXPECT_EQ(first.CloseAndWait(), 0u);
}

TEST_F(AppProcessTest, WithNoInstanceRunningTheLinkWaitsInTheNewWindow) {
  const StartOptions options = ConsumingUiWithLink(L"cold-link");
  AppProcess app(exe, options);
  ASSERT_NE(app.WaitForVisibleWindow(), nullptr);
  EXPECT_TRUE(LinkWasPending(options));
  EXPECT_EQ(app.CloseAndWait(), 0u);
}

// A window of the application's class and title in this process, holding
// the single-instance mutex, as an instance that answers as told.
class StandInInstance {
 public:
  // answer: the WM_COPYDATA result; hang: how long it takes to give it.
  StandInInstance(LRESULT answer, milliseconds hang) {
    mutex_ = CreateMutexW(nullptr, FALSE, kMutexName);
    thread_ = std::thread([this, answer, hang] { Run(answer, hang); });
    WaitFor([&] { return ready_.load(); }, 10s);
  }
  ~StandInInstance() {
    if (window_ != nullptr) PostMessageW(window_, WM_CLOSE, 0, 0);
    thread_.join();
    CloseHandle(mutex_);
  }

  HWND window() const { return window_; }
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> lock(lock_);
    return received_;
  }

 private:
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<StandInInstance*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WM_COPYDATA && self != nullptr) {
      const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
      {
        std::lock_guard<std::mutex> lock(self->lock_);
        self->received_.push_back(
            std::to_string(data->dwData) + " " +
            Hex(std::string(static_cast<const char*>(data->lpData), data->cbData)));
      }
      Sleep(static_cast<DWORD>(self->hang_.count()));
      return self->answer_;
    }
    if (message == WM_CLOSE) {
      DestroyWindow(window);
      return 0;
    }
    if (message == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcW(window, message, wparam, lparam);
  }

  void Run(LRESULT answer, milliseconds hang) {
    answer_ = answer;
    hang_ = hang;
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = Procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = kWindowClassName;
    RegisterClassW(&window_class);
    window_ = CreateWindowExW(0, kWindowClassName, kTitle, WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                              nullptr, nullptr, window_class.hInstance, nullptr);
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    ready_ = true;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    window_ = nullptr;
    UnregisterClassW(kWindowClassName, window_class.hInstance);
  }

  HANDLE mutex_ = nullptr;
  std::thread thread_;
  std::atomic<bool> ready_{false};
  HWND window_ = nullptr;
  LRESULT answer_ = 0;
  milliseconds hang_{0};
  std::mutex lock_;
  std::vector<std::string> received_;
};

TEST_F(AppProcessTest, ARunningWindowThatAnswersZeroLeavesTheNewProcessRunningOnItsOwn) {
  StandInInstance running(0, 0ms);
  ASSERT_NE(running.window(), nullptr);
  const StartOptions options = ConsumingUiWithLink(L"refused-link");
  AppProcess app(exe, options);
  ASSERT_NE(app.WaitForVisibleWindow(), nullptr);
  EXPECT_EQ(running.received(),
            std::vector<std::string>{std::to_string(kHandOffTag) + " " + Hex(kLink) + "00"});
  EXPECT_TRUE(LinkWasPending(options));
  EXPECT_EQ(app.CloseAndWait(), 0u);
}

TEST_F(AppProcessTest, ARunningWindowThatHangsDoesNotHangTheNewProcess) {
  // Far longer than the sender waits for an answer.
  StandInInstance running(1, kHandOffAnswerTimeout * 3);
  ASSERT_NE(running.window(), nullptr);
  const StartOptions options = ConsumingUiWithLink(L"hung-instance");
  const auto started = std::chrono::steady_clock::now();
  AppProcess app(exe, options);
  ASSERT_NE(app.WaitForVisibleWindow(), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kHandOffAnswerTimeout * 3);
  EXPECT_EQ(running.received().size(), 1u);
  EXPECT_TRUE(LinkWasPending(options));
  EXPECT_EQ(app.CloseAndWait(), 0u);
}

TEST_F(AppProcessTest, HostileHandOffMessagesAreAnsweredAndOnlyLinksReachTheUi) {
  const StartOptions options = ListeningUi(L"hostile");
  AppProcess app(exe, options);
  HWND window = StartListening(app, options);
  ASSERT_NE(window, nullptr);

  using std::string;
  const string link = "fernhollow-recorder://x";
  const string large = "fernhollow-recorder://" + string((1 << 20) - 22, 'L');
  struct Case {
    const char* name;
    ULONG_PTR tag;
    bool with_data;
    string data;
    LRESULT answer;
    std::optional<string> delivered;
  };
  const Case cases[] = {
      {"wrong tag", kHandOffTag + 1, true, link + '\0', 0, std::nullopt},
      {"tag in the upper half", kHandOffTag | (ULONG_PTR{1} << 40), true, link + '\0', 0,
       std::nullopt},
      {"no data", kHandOffTag, false, string(8, 'x'), 0, std::nullopt},
      {"zero length", kHandOffTag, true, "", 0, std::nullopt},
      {"no NUL", kHandOffTag, true, link + "/a", 1, link + "/a"},
      {"two NULs", kHandOffTag, true, link + "/b" + string(2, '\0'), 1, link + "/b" + '\0'},
      {"interior NULs", kHandOffTag, true, link + string("/c\0d\0", 5), 1,
       link + string("/c\0d", 4)},
      {"no prefix", kHandOffTag, true, string("https://example.com/\0", 21), 0, std::nullopt},
      {"prefix in capitals", kHandOffTag, true, "FERNHOLLOW-RECORDER://x", 0, std::nullopt},
      {"1 MiB", kHandOffTag, true, large, 1, large},
  };
  std::vector<string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    COPYDATASTRUCT data{};
    data.dwData = c.tag;
    data.cbData = static_cast<DWORD>(c.data.size());
    data.lpData = c.with_data ? const_cast<char*>(c.data.data()) : nullptr;
    bool answered = false;
    EXPECT_EQ(SendWithTimeout(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), &answered),
              c.answer);
    EXPECT_TRUE(answered);
    if (c.delivered) expected.push_back(EventLine("auth_callback", *c.delivered));
  }

  ASSERT_TRUE(app.running());
  bool alive = false;
  SendWithTimeout(window, WM_NULL, 0, 0, &alive);
  EXPECT_TRUE(alive);
  std::vector<string> events;
  WaitFor(
      [&] {
        events.clear();
        for (const string& line : ReadLines(options.log)) {
          if (line.rfind("event ", 0) == 0) events.push_back(line);
        }
        return events.size() >= expected.size();
      },
      10s);
  // Compared one by one, shown shortened: one of them is 2 MiB of hex.
  ASSERT_EQ(events.size(), expected.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_TRUE(events[i] == expected[i])
        << "event " << i << ": " << events[i].size() << " characters, " << events[i].substr(0, 120)
        << "; expected " << expected[i].size() << ", " << expected[i].substr(0, 120);
  }
  EXPECT_EQ(app.CloseAndWait(), 0u);
}

TEST_F(AppProcessTest, EndOfSessionMessagesKeepTheProcessHealthy) {
  AppProcess app(exe, {});
  HWND window = app.WaitForVisibleWindow();
  ASSERT_NE(window, nullptr);
  bool answered = false;
  // The end of the session is not blocked.
  EXPECT_NE(SendWithTimeout(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, &answered), 0);
  EXPECT_TRUE(answered);
  // Cancelled, then real.
  SendWithTimeout(window, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF, &answered);
  EXPECT_TRUE(answered);
  SendWithTimeout(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, &answered);
  EXPECT_TRUE(answered);

  Sleep(200);
  ASSERT_TRUE(app.running());
  EXPECT_TRUE(IsWindowVisible(window));
  SendWithTimeout(window, WM_NULL, 0, 0, &answered);
  EXPECT_TRUE(answered);
  EXPECT_EQ(app.CloseAndWait(), 0u);
}

}  // namespace
