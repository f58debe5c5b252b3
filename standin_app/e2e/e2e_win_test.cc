// End-to-end: the real bundle (fernhollow_rizazuvo.exe with its DLLs and
// data\app.so beside this test) started as a user would, its stand-in UI
// driven by scripts, checked through the transcripts and exit codes.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/test_artifacts_win.h"
#include "base/test_child_process_win.h"
#include "base/utf.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test_support::ChildProcess;

constexpr char kEvents[] = "fernhollow/app/events";
constexpr char kVersionReason[] =
    "Mic + app audio capture requires Windows 10 build 20348 or newer.";
constexpr char kGoneReason[] = "The selected desktop app is no longer available to capture.";

std::wstring Folder(const std::wstring& path) { return path.substr(0, path.find_last_of(L"\\/")); }

std::wstring BinFolder() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return Folder(path);
}

std::string Utf8(const std::wstring& text) { return ToUtf8(text.c_str()); }
std::string Quoted(const std::string& text) { return json(text).dump(); }
bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void WriteText(const std::wstring& path, const std::string& text) {
  std::ofstream out(std::filesystem::path(path), std::ios::binary);
  out << text;
}

std::string ReadText(const std::wstring& path) {
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Polls until the condition holds or the time is up.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::vector<json> ReadTranscript(const std::wstring& path) {
  std::vector<json> entries;
  std::string line;
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  while (std::getline(in, line)) {
    if (!line.empty()) entries.push_back(json::parse(line, nullptr, false));
  }
  return entries;
}

// Entries of one kind (and method or channel), in order.
std::vector<json> Entries(const std::vector<json>& all, const std::string& kind,
                          const std::string& method = "") {
  std::vector<json> out;
  for (const json& e : all) {
    if (e.value("kind", "") != kind) continue;
    if (!method.empty() && e.value("method", "") != method && e.value("channel", "") != method)
      continue;
    out.push_back(e);
  }
  return out;
}

POINT ClientOrigin(HWND window) {
  POINT origin{0, 0};
  ClientToScreen(window, &origin);
  return origin;
}

// A screenshot of the panel: the window's client area, not blank (the
// panel's background, its sections and its text).
void ExpectPanelPicture(const std::wstring& path, const RECT& client, POINT shown) {
  const std::string bmp = ReadText(path);
  ASSERT_GT(bmp.size(), 54u);
  ASSERT_EQ(bmp.substr(0, 2), "BM");
  const auto* header =
      reinterpret_cast<const BITMAPINFOHEADER*>(bmp.data() + sizeof(BITMAPFILEHEADER));
  // The client area, or what of it the screen shows.
  const RECT screen{0, 0, GetSystemMetrics(SM_CXVIRTUALSCREEN),
                    GetSystemMetrics(SM_CYVIRTUALSCREEN)};
  EXPECT_EQ(header->biWidth, std::min<LONG>(client.right, screen.right - shown.x));
  EXPECT_EQ(header->biHeight, std::min<LONG>(client.bottom, screen.bottom - shown.y));
  const std::size_t stride = (static_cast<std::size_t>(header->biWidth) * 3 + 3) & ~std::size_t{3};
  ASSERT_GE(bmp.size(), 54 + stride * header->biHeight);
  std::set<std::uint32_t> colours;
  int dark = 0;
  for (int y = 0; y < header->biHeight; ++y) {
    const auto* row = reinterpret_cast<const unsigned char*>(bmp.data() + 54 + stride * y);
    for (int x = 0; x < header->biWidth; ++x) {
      const unsigned char* p = row + x * 3;
      colours.insert(p[0] | (p[1] << 8) | (p[2] << 16));
      dark += p[0] < 80 && p[1] < 80 && p[2] < 80;
    }
  }
  EXPECT_GT(colours.size(), 8u);
  EXPECT_GT(dark, 2000);  // text
}

// Kept with the other tests' screenshots, in build/windows/artifacts/.
void KeepArtifact(const std::wstring& path, const std::wstring& name) {
  const std::wstring kept = test_support::ArtifactFolder() + L"\\" + name;
  EXPECT_TRUE(CopyFileW(path.c_str(), kept.c_str(), FALSE));
}

// A registry value of the prefix set for the processes started while this
// lives, and put back as it was (or removed) after.
class RegistryValue {
 public:
  RegistryValue(HKEY root, const wchar_t* key, const wchar_t* name, DWORD type, const void* data,
                DWORD size)
      : name_(name) {
    RegCreateKeyExW(root, key, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key_,
                    nullptr);
    DWORD old_size = 0;
    had_ = RegQueryValueExW(key_, name, nullptr, &old_type_, nullptr, &old_size) == ERROR_SUCCESS;
    if (had_) {
      old_.resize(old_size);
      RegQueryValueExW(key_, name, nullptr, &old_type_, old_.data(), &old_size);
    }
    RegSetValueExW(key_, name, 0, type, static_cast<const BYTE*>(data), size);
  }
  ~RegistryValue() {
    if (had_) {
      RegSetValueExW(key_, name_.c_str(), 0, old_type_, old_.data(),
                     static_cast<DWORD>(old_.size()));
    } else {
      RegDeleteValueW(key_, name_.c_str());
    }
    RegCloseKey(key_);
  }
  RegistryValue(const RegistryValue&) = delete;
  RegistryValue& operator=(const RegistryValue&) = delete;

 private:
  std::wstring name_;
  HKEY key_ = nullptr;
  bool had_ = false;
  DWORD old_type_ = 0;
  std::vector<BYTE> old_;
};

// The prefix's DPI.
std::unique_ptr<RegistryValue> SetLogPixels(DWORD dpi) {
  return std::make_unique<RegistryValue>(HKEY_CURRENT_USER, L"Control Panel\\Desktop", L"LogPixels",
                                         REG_DWORD, &dpi, sizeof dpi);
}

// The Windows build number Wine reports.
std::unique_ptr<RegistryValue> SetBuildNumber(const std::wstring& build) {
  return std::make_unique<RegistryValue>(
      HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows NT\\CurrentVersion", L"CurrentBuildNumber",
      REG_SZ, build.c_str(), static_cast<DWORD>((build.size() + 1) * sizeof(wchar_t)));
}

// The helper application: a visible window titled as asked.
class SourceWindow {
 public:
  SourceWindow(const std::wstring& folder, const std::wstring& title)
      : pid_file_(folder + L"\\source.pid"), stop_file_(folder + L"\\source.stop") {
    process_ = ChildProcess(BinFolder() + L"\\source_window.exe", {title, pid_file_, stop_file_});
    EXPECT_TRUE(WaitUntil([&] { return Exists(pid_file_); }, 30s))
        << "the helper window did not start";
    id_ = ReadText(pid_file_);
  }
  const std::string& id() const { return id_; }
  std::optional<DWORD> Close() {
    WriteText(stop_file_, "");
    return process_.WaitForExit(20s);
  }

 private:
  std::wstring pid_file_, stop_file_;
  ChildProcess process_;
  std::string id_;
};

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    folder_ = std::wstring(temp) + L"fr_e2e_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
              ToUtf16(info->name());
    // Process ids come round again under Wine: whatever an earlier run left
    // in a folder of the same name must not pass for this run's transcript.
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(folder_), ignored);
    ASSERT_TRUE(CreateDirectoryW(folder_.c_str(), nullptr));
    // No instance may be left from elsewhere: the single-instance role is
    // part of what is tested.
    ASSERT_EQ(FindWindowW(L"FLUTTER_RUNNER_WIN32_WINDOW", nullptr), nullptr)
        << "another instance of the application runs";
  }

  std::wstring File(const std::wstring& name) const { return folder_ + L"\\" + name; }
  std::string FileUtf8(const std::wstring& name) const { return Utf8(File(name)); }

  // Starts the bundle's executable with a script; its transcript goes to <name>.jsonl.
  ChildProcess StartApp(const std::wstring& name, const std::string& script,
                        const std::vector<std::wstring>& arguments = {},
                        test_support::Environment environment = {}) {
    WriteText(File(name + L".script"), script);
    environment[L"FR_APP_SCRIPT"] = File(name + L".script");
    environment[L"FR_APP_TRANSCRIPT"] = File(name + L".jsonl");
    ChildProcess process(BinFolder() + L"\\fernhollow_rizazuvo.exe", arguments, environment);
    EXPECT_TRUE(process.started());
    return process;
  }
  // A start without script, as a user starting a second instance does.
  ChildProcess StartPlain(const std::vector<std::wstring>& arguments) {
    return ChildProcess(BinFolder() + L"\\fernhollow_rizazuvo.exe", arguments);
  }

  std::vector<json> Transcript(const std::wstring& name) const {
    return ReadTranscript(File(name + L".jsonl"));
  }
  // Waits until the transcript holds an entry the predicate accepts.
  bool WaitForEntry(const std::wstring& name, const std::function<bool(const json&)>& accept,
                    std::chrono::milliseconds limit = 30s) {
    return WaitUntil(
        [&] {
          for (const json& e : Transcript(name)) {
            if (accept(e)) return true;
          }
          return false;
        },
        limit);
  }
  static std::function<bool(const json&)> ReplyTo(const std::string& method) {
    return [method](const json& e) {
      return e.value("kind", "") == "reply" && e.value("method", "") == method;
    };
  }

  std::wstring folder_;
};

// 1. The window shows with the UI's first frame; the start-up listen and
// consume work; a screenshot of it is kept in the build tree.
TEST_F(EndToEnd, StartUp) {
  ChildProcess app = StartApp(L"app",
                              "listen fernhollow/app/events\n"
                              "call fernhollow/app consumePendingAuthCallback\n"
                              "call fernhollow/windows_mic_app_rizazuvo listAppAudioSources\n"
                              "wait 300\n"
                              "screenshot " +
                                  FileUtf8(L"startup.bmp") +
                                  "\n"
                                  "wait-file " +
                                  FileUtf8(L"go") +
                                  " 30000\n"
                                  "close\n");
  ASSERT_TRUE(
      WaitForEntry(L"app", [](const json& e) { return e.value("kind", "") == "screenshot"; }));
  HWND window = FindWindowW(L"FLUTTER_RUNNER_WIN32_WINDOW", L"Fernhollow Rizazuvo");
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(IsWindowVisible(window));
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  EXPECT_EQ(owner, app.id());
  RECT client{};
  GetClientRect(window, &client);
  const POINT origin = ClientOrigin(window);
  WriteText(File(L"go"), "");
  EXPECT_EQ(app.WaitForExit(30s), 0u);

  const auto entries = Transcript(L"app");
  const auto start = Entries(entries, "start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["mode"], "scripted");
  EXPECT_EQ(start[0]["arguments"], json::array());
  const auto listen = Entries(entries, "reply", "listen");
  ASSERT_EQ(listen.size(), 1u);
  EXPECT_EQ(listen[0]["reply"], "success");
  EXPECT_EQ(listen[0]["value"], nullptr);
  const auto consume = Entries(entries, "reply", "consumePendingAuthCallback");
  ASSERT_EQ(consume.size(), 1u);
  EXPECT_EQ(consume[0]["reply"], "success");
  EXPECT_EQ(consume[0]["value"], nullptr);
  EXPECT_EQ(Entries(entries, "reply", "listAppAudioSources").at(0)["reply"], "success");
  EXPECT_TRUE(Entries(entries, "event").empty());
  EXPECT_TRUE(Entries(entries, "step_failed").empty());
  EXPECT_EQ(entries.back()["kind"], "stop");

  ExpectPanelPicture(File(L"startup.bmp"), client, origin);
  KeepArtifact(File(L"startup.bmp"), L"e2e_startup.bmp");
}

// 1, at 120 and 144 DPI: the view reports the resolution and the panel
// fills the larger window.
TEST_F(EndToEnd, StartUpAtHigherResolutions) {
  for (const DWORD dpi : {120u, 144u}) {
    SCOPED_TRACE(dpi);
    const auto setting = SetLogPixels(dpi);
    const std::wstring run = L"dpi" + std::to_wstring(dpi);
    ChildProcess app = StartApp(run,
                                "call fernhollow/windows_mic_app_rizazuvo listAppAudioSources\n"
                                "wait 300\n"
                                "screenshot " +
                                    FileUtf8(run + L".bmp") +
                                    "\n"
                                    "wait-file " +
                                    FileUtf8(run + L"_go") +
                                    " 30000\n"
                                    "close\n");
    ASSERT_TRUE(
        WaitForEntry(run, [](const json& e) { return e.value("kind", "") == "screenshot"; }));
    HWND window = FindWindowW(L"FLUTTER_RUNNER_WIN32_WINDOW", L"Fernhollow Rizazuvo");
    ASSERT_NE(window, nullptr);
    RECT client{};
    GetClientRect(window, &client);
    const POINT origin = ClientOrigin(window);
    WriteText(File(run + L"_go"), "");
    EXPECT_EQ(app.WaitForExit(30s), 0u);
    const json view = Entries(Transcript(run), "start").at(0)["view"];
    EXPECT_EQ(view["dpi"], dpi);
    EXPECT_EQ(view["width"], client.right);
    EXPECT_EQ(view["height"], client.bottom);
    EXPECT_GT(client.right, 1200 * static_cast<int>(dpi) / 96);
    ExpectPanelPicture(File(run + L".bmp"), client, origin);
    KeepArtifact(File(run + L".bmp"), L"e2e_startup_" + std::to_wstring(dpi) + L"dpi.bmp");
  }
}

// 2. Sign-in: a second start with a deep link hands it to the running
// window and exits 0; the listening UI gets the event. Without a listener
// the link waits and one consume returns it.
TEST_F(EndToEnd, SignInHandOff) {
  const std::wstring link1 = L"fernhollow-recorder://auth/callback?code=a1&state=x%20y&name=\u00e9";
  const std::wstring link2 = L"fernhollow-recorder://auth/callback?code=b2";
  ChildProcess app = StartApp(L"app",
                              "listen fernhollow/app/events\n"
                              "wait-event fernhollow/app/events 30000\n"
                              "cancel fernhollow/app/events\n"
                              "wait-file " +
                                  FileUtf8(L"second_done") +
                                  " 30000\n"
                                  "call fernhollow/app consumePendingAuthCallback\n"
                                  "call fernhollow/app consumePendingAuthCallback\n"
                                  "close\n");
  ASSERT_TRUE(WaitForEntry(L"app", ReplyTo("listen")));
  ChildProcess second = StartPlain({link1});
  EXPECT_EQ(second.WaitForExit(30s), 0u);
  ASSERT_TRUE(WaitForEntry(L"app", ReplyTo("cancel")));
  ChildProcess third = StartPlain({link2});
  EXPECT_EQ(third.WaitForExit(30s), 0u);
  WriteText(File(L"second_done"), "");
  EXPECT_EQ(app.WaitForExit(30s), 0u);

  const auto entries = Transcript(L"app");
  const auto events = Entries(entries, "event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["channel"], kEvents);
  EXPECT_EQ(events[0]["event"], "success");
  EXPECT_EQ(events[0]["value"], (json{{"type", "auth_callback"}, {"url", Utf8(link1)}}));
  const auto consume = Entries(entries, "reply", "consumePendingAuthCallback");
  ASSERT_EQ(consume.size(), 2u);
  EXPECT_EQ(consume[0]["value"], Utf8(link2));
  EXPECT_EQ(consume[1]["value"], nullptr);
  EXPECT_EQ(Entries(entries, "reply", "cancel").at(0)["reply"], "success");
}

// 3. A deep link on the command line of the first start reaches the UI
// through consume, or as the event at its first listen.
TEST_F(EndToEnd, ColdStartDeepLink) {
  const std::wstring link = L"fernhollow-recorder://auth/callback?code=cold";
  {
    ChildProcess app = StartApp(L"consume",
                                "call fernhollow/app consumePendingAuthCallback\n"
                                "call fernhollow/app consumePendingAuthCallback\n"
                                "listen fernhollow/app/events\n"
                                "wait 300\n"
                                "close\n",
                                {link});
    EXPECT_EQ(app.WaitForExit(30s), 0u);
    const auto entries = Transcript(L"consume");
    EXPECT_EQ(Entries(entries, "start").at(0)["arguments"], json::array({Utf8(link)}));
    const auto consume = Entries(entries, "reply", "consumePendingAuthCallback");
    ASSERT_EQ(consume.size(), 2u);
    EXPECT_EQ(consume[0]["value"], Utf8(link));
    EXPECT_EQ(consume[1]["value"], nullptr);
    EXPECT_TRUE(Entries(entries, "event").empty());  // handed out once only
  }
  {
    ChildProcess app = StartApp(L"listen",
                                "listen fernhollow/app/events\n"
                                "call fernhollow/app consumePendingAuthCallback\n"
                                "close\n",
                                {link});
    EXPECT_EQ(app.WaitForExit(30s), 0u);
    const auto entries = Transcript(L"listen");
    const auto events = Entries(entries, "event");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["value"], (json{{"type", "auth_callback"}, {"url", Utf8(link)}}));
    const auto listen = Entries(entries, "reply", "listen");
    ASSERT_EQ(listen.size(), 1u);
    // The event went out before the reply to "listen".
    EXPECT_LT(events[0]["seq"].get<int>(), listen[0]["seq"].get<int>());
    EXPECT_EQ(Entries(entries, "reply", "consumePendingAuthCallback").at(0)["value"], nullptr);
  }
}

// 4. restartApp starts a new process and closes the old window; the new
// one is the single instance a later deep link goes to.
TEST_F(EndToEnd, Relaunch) {
  ChildProcess first = StartApp(L"first",
                                "call fernhollow/app restartApp\n"
                                "wait 30000\n",
                                {},
                                {{L"FR_APP_NEXT_SCRIPT", File(L"second.script")},
                                 {L"FR_APP_NEXT_TRANSCRIPT", File(L"second.jsonl")}});
  WriteText(File(L"second.script"),
            "listen fernhollow/app/events\n"
            "wait-event fernhollow/app/events 30000\n"
            "close\n");
  EXPECT_EQ(first.WaitForExit(30s), 0u);
  const auto first_entries = Transcript(L"first");
  const auto restart = Entries(first_entries, "reply", "restartApp");
  ASSERT_EQ(restart.size(), 1u);
  EXPECT_EQ(restart[0]["reply"], "success");
  EXPECT_EQ(restart[0]["value"], nullptr);
  EXPECT_EQ(first_entries.back()["kind"], "stop");

  ASSERT_TRUE(WaitForEntry(L"second", ReplyTo("listen")));
  const auto start = Entries(Transcript(L"second"), "start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["arguments"], json::array());  // relaunched without arguments
  const DWORD second_id = start[0]["process_id"].get<DWORD>();
  EXPECT_NE(second_id, first.id());
  ChildProcess second = ChildProcess::Open(second_id);
  ASSERT_TRUE(second.started());

  const std::wstring link = L"fernhollow-recorder://auth/callback?code=after-relaunch";
  ChildProcess handoff = StartPlain({link});
  EXPECT_EQ(handoff.WaitForExit(30s), 0u);
  EXPECT_EQ(second.WaitForExit(30s), 0u);
  const auto events = Entries(Transcript(L"second"), "event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["value"]["url"], Utf8(link));
}

// 4, the old window's side: the close a relaunch posts ends the script at
// once in whatever step waits, without a failed step, and nothing after it
// runs.
TEST_F(EndToEnd, ACloseEndsTheScriptInEveryKindOfWait) {
  const std::vector<std::string> waits = {"wait 60000", "wait-event fernhollow/app/events 60000",
                                          "wait-file " + FileUtf8(L"never") + " 60000"};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(waits[i]);
    const std::wstring run = L"close" + std::to_wstring(i);
    ChildProcess app =
        StartApp(run, waits[i] + "\ncall fernhollow/app consumePendingAuthCallback\nclose\n");
    HWND window = nullptr;
    ASSERT_TRUE(WaitUntil(
        [&] {
          window = FindWindowW(L"FLUTTER_RUNNER_WIN32_WINDOW", L"Fernhollow Rizazuvo");
          return window != nullptr && IsWindowVisible(window);
        },
        30s));
    ASSERT_TRUE(WaitForEntry(run, [](const json& e) { return e.value("kind", "") == "step"; }));
    PostMessageW(window, WM_CLOSE, 0, 0);
    // Well before the wait would run out.
    EXPECT_EQ(app.WaitForExit(30s), 0u);

    const auto entries = Transcript(run);
    EXPECT_EQ(Entries(entries, "step").size(), 1u);
    EXPECT_TRUE(Entries(entries, "step_failed").empty());
    EXPECT_TRUE(Entries(entries, "call").empty());
    const auto stopped = Entries(entries, "engine_stopped");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0]["steps_left"], 2);
    EXPECT_EQ(entries.back()["kind"], "stop");
  }
}

// 5. openExternalUrl: what the shell cannot open, and invalid arguments.
TEST_F(EndToEnd, OpenUrl) {
  const std::string missing = FileUtf8(L"no such file.txt");
  ChildProcess app = StartApp(
      L"app", "call fernhollow/app openExternalUrl {\"url\": " + Quoted(missing) +
                  "}\n"
                  "call fernhollow/app openExternalUrl {\"url\": \"fernhollow-no-such-scheme:x\"}\n"
                  "call fernhollow/app openExternalUrl\n"
                  "call fernhollow/app openExternalUrl [\"https://example.com/\"]\n"
                  "call fernhollow/app openExternalUrl {\"URL\": \"https://example.com/\"}\n"
                  "call fernhollow/app openExternalUrl {\"url\": \"\"}\n"
                  "call fernhollow/app openExternalUrl {\"url\": 42}\n"
                  "call fernhollow/app OpenExternalUrl {\"url\": \"https://example.com/\"}\n"
                  "close\n");
  EXPECT_EQ(app.WaitForExit(30s), 0u);
  const auto replies = Entries(Transcript(L"app"), "reply");
  ASSERT_EQ(replies.size(), 8u);
  const json open_failed = {{"code", "open_failed"}, {"message", "Unable to open external URL."}};
  const json no_url = {{"code", "bad_args"}, {"message", "Expected a url argument."}};
  const json empty_url = {{"code", "bad_args"}, {"message", "Expected a non-empty url argument."}};
  const std::vector<json> expected = {open_failed, open_failed, no_url,   no_url,
                                      no_url,      empty_url,   empty_url};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replies[i]["reply"], "error");
    EXPECT_EQ(replies[i]["code"], expected[i]["code"]);
    EXPECT_EQ(replies[i]["message"], expected[i]["message"]);
    EXPECT_FALSE(replies[i].contains("details"));
  }
  EXPECT_EQ(replies[7]["reply"], "not_implemented");
}

// 6. A process with a visible titled window is a source while it runs and
// is gone after; the preflight on it and on a dead id under Wine's version
// and under build 20348.
TEST_F(EndToEnd, Sources) {
  const std::wstring title = L"E2E source \u00fc";
  for (const bool build_20348 : {false, true}) {
    SCOPED_TRACE(build_20348 ? "build 20348" : "Wine's version");
    const auto build = build_20348 ? SetBuildNumber(L"20348") : nullptr;
    const std::wstring run = build_20348 ? L"b20348" : L"wine";
    SourceWindow source(folder_, title);
    ChildProcess app =
        StartApp(run,
                 "call fernhollow/windows_mic_app_rizazuvo listAppAudioSources\n"
                 "call fernhollow/windows_mic_app_rizazuvo runPreflight {\"sourceId\": " +
                     Quoted(source.id()) +
                     "}\n"
                     "wait-file " +
                     FileUtf8(run + L"_gone") +
                     " 30000\n"
                     "call fernhollow/windows_mic_app_rizazuvo listAppAudioSources\n"
                     "call fernhollow/windows_mic_app_rizazuvo runPreflight {\"sourceId\": " +
                     Quoted(source.id()) +
                     "}\n"
                     "close\n");
    ASSERT_TRUE(WaitForEntry(run, ReplyTo("runPreflight")));
    EXPECT_EQ(source.Close(), 0u);
    DeleteFileW(File(L"source.pid").c_str());
    DeleteFileW(File(L"source.stop").c_str());
    WriteText(File(run + L"_gone"), "");
    EXPECT_EQ(app.WaitForExit(30s), 0u);

    const auto entries = Transcript(run);
    const auto lists = Entries(entries, "reply", "listAppAudioSources");
    ASSERT_EQ(lists.size(), 2u);
    const json listed = {
        {"displayName", Utf8(title)}, {"id", source.id()}, {"subtitle", "source_window.exe"}};
    int found = 0;
    for (const json& s : lists[0]["value"]) found += s == listed;
    EXPECT_EQ(found, 1) << lists[0]["value"].dump();
    for (const json& s : lists[1]["value"]) EXPECT_NE(s["id"], source.id());
    for (const json& s : lists[0]["value"]) EXPECT_TRUE(s["id"].is_string());

    const auto preflights = Entries(entries, "reply", "runPreflight");
    ASSERT_EQ(preflights.size(), 2u);
    if (!build_20348) {
      for (const json& p : preflights)
        EXPECT_EQ(p["value"], (json{{"ready", false}, {"reason", kVersionReason}}));
    } else {
      // The version passes; Wine reports no AAC encoder (or fails asking).
      const std::string reason = preflights[0]["value"].value("reason", "");
      EXPECT_EQ(preflights[0]["value"]["ready"], false);
      EXPECT_TRUE(
          reason == "Windows does not report support for AAC recording." ||
          std::regex_match(reason, std::regex("Windows recorder preflight failed: 0x[0-9A-F]{8}")))
          << reason;
      std::printf("preflight of a live source under build 20348: %s\n", reason.c_str());
      EXPECT_EQ(preflights[1]["value"], (json{{"ready", false}, {"reason", kGoneReason}}));
    }
  }
}

// 7. Recording under Wine: the real setup failure with its status; the
// level 0.0; pause, resume and stop harmless; closing exits 0.
TEST_F(EndToEnd, RecordingUnderWine) {
  SourceWindow source(folder_, L"E2E recording source");
  const std::string output = FileUtf8(L"recording.m4a");
  ChildProcess app = StartApp(
      L"app", "call fernhollow/windows_mic_app_rizazuvo startRecording {\"sourceId\": " +
                  Quoted(source.id()) + ", \"outputPath\": " + Quoted(output) +
                  "}\n"
                  "call fernhollow/windows_mic_app_rizazuvo getLevel\n"
                  "call fernhollow/windows_mic_app_rizazuvo pauseRecording\n"
                  "call fernhollow/windows_mic_app_rizazuvo resumeRecording\n"
                  "call fernhollow/windows_mic_app_rizazuvo stopRecording\n"
                  "call fernhollow/windows_mic_app_rizazuvo stopRecording\n"
                  "call fernhollow/windows_mic_app_rizazuvo getLevel\n"
                  "call fernhollow/windows_mic_app_rizazuvo startRecording {\"sourceId\": " +
                  Quoted(source.id()) + ", \"outputPath\": " + Quoted(output) +
                  "}\n"
                  "close\n");
  EXPECT_EQ(app.WaitForExit(60s), 0u);
  EXPECT_EQ(source.Close(), 0u);
  const auto replies = Entries(Transcript(L"app"), "reply");
  ASSERT_EQ(replies.size(), 8u);
  for (std::size_t i : {0u, 7u}) {
    EXPECT_EQ(replies[i]["reply"], "error");
    EXPECT_EQ(replies[i]["code"], "start_failed");
    EXPECT_EQ(replies[i]["message"], "Failed to start Windows mic + app audio capture.");
    ASSERT_TRUE(replies[i]["details"].is_string());
    EXPECT_TRUE(
        std::regex_match(replies[i]["details"].get<std::string>(), std::regex("0x[0-9A-F]{8}")))
        << replies[i]["details"];
  }
  std::printf("startRecording under Wine: details %s\n", replies[0]["details"].dump().c_str());
  for (std::size_t i : {1u, 6u}) {
    EXPECT_EQ(replies[i]["reply"], "success");
    EXPECT_TRUE(replies[i]["value"].is_number_float());
    EXPECT_EQ(replies[i]["value"], 0.0);
  }
  for (std::size_t i : {2u, 3u, 4u, 5u}) {
    EXPECT_EQ(replies[i]["reply"], "success");
    EXPECT_EQ(replies[i]["value"], nullptr);
  }
}

// 8. A Windows edition without Media Foundation (N and KN editions without
// the Media Feature Pack): the application still starts and shows its
// panel, lists sources, answers the preflight with the encoder reason and
// the start with the failed load's status (ERROR_MOD_NOT_FOUND). Build
// 20348 lets the preflight reach its encoder check.
//
// The two DLLs are disabled for this whole test process and what it starts
// (its own ctest entry, e2e_without_media_foundation, appends
// "mfplat,mfreadwrite=" to the session's WINEDLLOVERRIDES): Wine gives a
// child process the WINE* variables of its parent's Unix environment, so
// setting the variable here, for the child alone, would not reach it.
class EndToEndWithoutMediaFoundation : public EndToEnd {};

TEST_F(EndToEndWithoutMediaFoundation, StartsAndSaysWhatItCannotDo) {
  wchar_t overrides[2048] = L"";
  GetEnvironmentVariableW(L"WINEDLLOVERRIDES", overrides, 2048);
  ASSERT_NE(std::wstring(overrides).find(L"mfplat,mfreadwrite="), std::wstring::npos)
      << "run through the ctest entry e2e_without_media_foundation";
  ASSERT_EQ(LoadLibraryW(L"mfplat.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  const auto build = SetBuildNumber(L"20348");
  SourceWindow source(folder_, L"E2E source without Media Foundation");
  const std::string output = FileUtf8(L"recording.m4a");
  const std::string recorder = "call fernhollow/windows_mic_app_rizazuvo ";
  ChildProcess app = StartApp(
      L"app", recorder + "listAppAudioSources\n" + recorder +
                  "runPreflight {\"sourceId\": " + Quoted(source.id()) + "}\n" + recorder +
                  "startRecording {\"sourceId\": " + Quoted(source.id()) +
                  ", \"outputPath\": " + Quoted(output) + "}\n" + recorder +
                  "getLevel\n"
                  "wait 300\n"
                  "screenshot " +
                  FileUtf8(L"panel.bmp") + "\nwait-file " + FileUtf8(L"go") + " 30000\nclose\n");

  ASSERT_TRUE(WaitForEntry(L"app", [](const json& e) {
    return e.value("kind", "") == "screenshot";
  })) << "the application did not come up without Media Foundation";
  HWND window = FindWindowW(L"FLUTTER_RUNNER_WIN32_WINDOW", L"Fernhollow Rizazuvo");
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(IsWindowVisible(window));
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  EXPECT_EQ(owner, app.id());
  RECT client{};
  GetClientRect(window, &client);
  const POINT origin = ClientOrigin(window);
  WriteText(File(L"go"), "");
  EXPECT_EQ(app.WaitForExit(30s), 0u);
  EXPECT_EQ(source.Close(), 0u);

  const auto entries = Transcript(L"app");
  EXPECT_TRUE(Entries(entries, "step_failed").empty());
  const auto lists = Entries(entries, "reply", "listAppAudioSources");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0]["reply"], "success");
  int found = 0;
  for (const json& s : lists[0]["value"]) found += s["id"] == source.id();
  EXPECT_EQ(found, 1) << lists[0]["value"].dump();
  const auto preflight = Entries(entries, "reply", "runPreflight");
  ASSERT_EQ(preflight.size(), 1u);
  EXPECT_EQ(
      preflight[0]["value"],
      (json{{"ready", false}, {"reason", "Windows does not report support for AAC recording."}}));
  const auto start = Entries(entries, "reply", "startRecording");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["reply"], "error");
  EXPECT_EQ(start[0]["code"], "start_failed");
  EXPECT_EQ(start[0]["message"], "Failed to start Windows mic + app audio capture.");
  EXPECT_EQ(start[0]["details"], "0x8007007E");
  EXPECT_EQ(Entries(entries, "reply", "getLevel").at(0)["value"], 0.0);
  EXPECT_FALSE(Exists(File(L"recording.m4a")));
  EXPECT_EQ(entries.back()["kind"], "stop");

  ExpectPanelPicture(File(L"panel.bmp"), client, origin);
  KeepArtifact(File(L"panel.bmp"), L"e2e_without_media_foundation.bmp");
}

// 9. Hostile bytes from the UI side on every channel: each answered or
// refused as the channels do, and the executable carries on and exits 0.
TEST_F(EndToEnd, HostileMessages) {
  struct Case {
    const char* channel;
    std::string bytes;
    const char* reply;      // reply kind expected
    const char* code = "";  // error code, if one
  };
  const std::string app = "fernhollow/app", recorder = "fernhollow/windows_mic_app_rizazuvo";
  // Method names as strings: 07, length, bytes.
  auto name = [](const std::string& text) {
    char length[3];
    std::snprintf(length, sizeof length, "%02x", static_cast<unsigned>(text.size()));
    std::string hex = std::string("07") + length;
    for (unsigned char c : text) {
      char byte[3];
      std::snprintf(byte, sizeof byte, "%02x", c);
      hex += byte;
    }
    return hex;
  };
  const std::string deep = "0c01*100000 00";
  const std::vector<Case> cases = {
      // Truncated.
      {"fernhollow/app", "07", "not_implemented"},
      {"fernhollow/app", "0705 6f70", "not_implemented"},
      {"fernhollow/app/events", name("listen").substr(0, 8), "not_implemented"},
      {"fernhollow/windows_mic_app_rizazuvo", name("getLevel") + "0c03 03", "success"},
      // Wrong kinds.
      {"fernhollow/app", "0301000000 00", "not_implemented"},
      {"fernhollow/app", name("openExternalUrl") + "0d01 0703 75726c 032a000000", "error",
       "bad_args"},
      {"fernhollow/windows_mic_app_rizazuvo",
       name("startRecording") + "0d01 0708 736f757263654964 032a000000", "error", "bad_args"},
      {"fernhollow/app/events", "0c00", "not_implemented"},
      // Length bombs: counts of 4 GiB with a few bytes behind them.
      {"fernhollow/app", "07ff ffffffff 6162", "not_implemented"},
      {"fernhollow/windows_mic_app_rizazuvo", name("runPreflight") + "0cff ffffffff 00", "success"},
      {"fernhollow/app/events", name("listen") + "0dff ffffffff", "success"},
      {"fernhollow/windows_mic_app_rizazuvo", name("getLevel") + "0bff ffffffff", "success"},
      // Deep nesting, in the arguments and in the method name's place.
      {"fernhollow/windows_mic_app_rizazuvo", name("getLevel") + deep, "success"},
      {"fernhollow/app", deep, "not_implemented"},
      {"fernhollow/app/events", name("cancel") + deep, "success"},
      // Unknown tag; nobody on the channel.
      {"fernhollow/app", name("restartAppX") + "ff", "not_implemented"},
      {"fernhollow/nobody", name("x"), "not_implemented"},
  };
  std::string script;
  for (const Case& c : cases) script += std::string("send ") + c.channel + " " + c.bytes + "\n";
  script += "call fernhollow/windows_mic_app_rizazuvo getLevel\nclose\n";
  ChildProcess process = StartApp(L"app", script);
  EXPECT_EQ(process.WaitForExit(60s), 0u);
  const auto entries = Transcript(L"app");
  EXPECT_TRUE(Entries(entries, "step_failed").empty());
  const auto replies = Entries(entries, "reply");
  ASSERT_EQ(replies.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(std::string(cases[i].channel) + " " + cases[i].bytes.substr(0, 40));
    EXPECT_EQ(replies[i]["reply"], cases[i].reply) << replies[i].dump();
    if (*cases[i].code != '\0') {
      EXPECT_EQ(replies[i]["code"], cases[i].code);
    }
  }
  EXPECT_EQ(replies.back()["reply"], "success");
  EXPECT_EQ(replies.back()["value"], 0.0);
}

}  // namespace
