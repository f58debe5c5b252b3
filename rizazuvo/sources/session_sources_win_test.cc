// The audio-session part of the listing over the real adapters: under Wine
// 8 the session enumerator answers E_NOTIMPL on every render endpoint, so
// the list must be exactly the windows' one; the version resources, the
// process snapshot and the process times are read for real.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/scoped_win.h"
#include "base/test_child_process_win.h"
#include "rizazuvo/channel/windows_platform.h"
#include "rizazuvo/sources/source_listing.h"

namespace {

using flutter::EncodableValue;
using flutter::ValueList;
using flutter::ValueMap;
using Clock = std::chrono::steady_clock;

std::wstring ExecutableFolder() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  return folder.substr(0, folder.find_last_of(L"\\/") + 1);
}

// The real session system, every call and its result written down, and
// every object it hands out counted until it is given back.
class RecordedAudioSessions final : public AudioSessionSystem {
 public:
  RecordedAudioSessions() : real_(CreateWin32AudioSessionSystem()) {}

  std::map<std::string, std::vector<Hresult>> results;
  long outstanding = 0;

  Hresult CreateDeviceEnumerator(Object* enumerator) override {
    return Note("CreateDeviceEnumerator", real_->CreateDeviceEnumerator(enumerator), enumerator);
  }
  Hresult EnumAudioEndpoints(Object enumerator, std::uint32_t data_flow, std::uint32_t state_mask,
                             Object* devices) override {
    return Note("EnumAudioEndpoints",
                real_->EnumAudioEndpoints(enumerator, data_flow, state_mask, devices), devices);
  }
  Hresult GetDeviceCount(Object devices, std::uint32_t* count) override {
    const Hresult hr = real_->GetDeviceCount(devices, count);
    device_count = *count;
    return Note("GetDeviceCount", hr);
  }
  Hresult GetDevice(Object devices, std::uint32_t index, Object* device) override {
    return Note("GetDevice", real_->GetDevice(devices, index, device), device);
  }
  Hresult ActivateSessionManager(Object device, Object* manager) override {
    return Note("ActivateSessionManager", real_->ActivateSessionManager(device, manager), manager);
  }
  Hresult GetSessionEnumerator(Object manager, Object* sessions) override {
    return Note("GetSessionEnumerator", real_->GetSessionEnumerator(manager, sessions), sessions);
  }
  Hresult GetSessionCount(Object sessions, int* count) override {
    return Note("GetSessionCount", real_->GetSessionCount(sessions, count));
  }
  Hresult GetSession(Object sessions, int index, Object* control) override {
    return Note("GetSession", real_->GetSession(sessions, index, control), control);
  }
  Hresult GetSessionControl2(Object control, Object* control2) override {
    return Note("GetSessionControl2", real_->GetSessionControl2(control, control2), control2);
  }
  Hresult GetSessionProcessId(Object control2, std::uint32_t* process_id) override {
    return Note("GetSessionProcessId", real_->GetSessionProcessId(control2, process_id));
  }
  Hresult IsSystemSoundsSession(Object control2) override {
    return Note("IsSystemSoundsSession", real_->IsSystemSoundsSession(control2));
  }
  Hresult GetSessionState(Object control2, std::uint32_t* state) override {
    return Note("GetSessionState", real_->GetSessionState(control2, state));
  }
  void Release(Object object) override {
    --outstanding;
    real_->Release(object);
  }

  std::uint32_t device_count = 0;

 private:
  Hresult Note(const char* call, Hresult hr, Object* object = nullptr) {
    results[call].push_back(hr);
    if (object != nullptr && *object != 0) ++outstanding;
    return hr;
  }

  std::unique_ptr<AudioSessionSystem> real_;
};

// No session system at all: the list of the windows alone.
class NoAudioSessions final : public AudioSessionSystem {
 public:
  Hresult CreateDeviceEnumerator(Object* enumerator) override {
    *enumerator = 0;
    return static_cast<Hresult>(0x80004005u);
  }
  Hresult EnumAudioEndpoints(Object, std::uint32_t, std::uint32_t, Object* devices) override {
    *devices = 0;
    return kEUnexpected;
  }
  Hresult GetDeviceCount(Object, std::uint32_t*) override { return kEUnexpected; }
  Hresult GetDevice(Object, std::uint32_t, Object*) override { return kEUnexpected; }
  Hresult ActivateSessionManager(Object, Object*) override { return kEUnexpected; }
  Hresult GetSessionEnumerator(Object, Object*) override { return kEUnexpected; }
  Hresult GetSessionCount(Object, int*) override { return kEUnexpected; }
  Hresult GetSession(Object, int, Object*) override { return kEUnexpected; }
  Hresult GetSessionControl2(Object, Object*) override { return kEUnexpected; }
  Hresult GetSessionProcessId(Object, std::uint32_t*) override { return kEUnexpected; }
  Hresult IsSystemSoundsSession(Object) override { return kEUnexpected; }
  Hresult GetSessionState(Object, std::uint32_t*) override { return kEUnexpected; }
  void Release(Object) override {}
};

std::vector<std::string> Entries(const EncodableValue& listing) {
  std::vector<std::string> entries;
  for (const EncodableValue& entry : std::get<ValueList>(listing)) {
    const auto& map = std::get<ValueMap>(entry);
    std::string text;
    for (const auto& [key, value] : map) {
      text += std::get<std::string>(key) + "=" + std::get<std::string>(value) + ";";
    }
    entries.push_back(text);
  }
  return entries;
}

bool HasId(const std::vector<std::string>& entries, DWORD process_id) {
  const std::string id = "id=" + std::to_string(process_id) + ";";
  return std::any_of(entries.begin(), entries.end(),
                     [&](const std::string& entry) { return entry.find(id) != std::string::npos; });
}

// The main thread's apartment, where the listing runs.
class StaScope {
 public:
  StaScope() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~StaScope() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }

 private:
  HRESULT hr_;
};

// The real adapter meets Wine's E_NOTIMPL on every endpoint, and the list
// is the windows' list, while a child with no window plays through a
// render stream (a session the system's mixer would show).
TEST(AudioSessionSourcesWinTest, UnderWineTheListIsExactlyTheWindowsOne) {
  const StaScope com;
  test_support::ChildProcess window_owner(ExecutableFolder() + L"rizazuvo_window_owner_child.exe",
                                          {L"visible:FR session listing window"});
  const auto report = std::filesystem::temp_directory_path() /
                      ("fr_session_tone_" + std::to_string(GetCurrentProcessId()) + ".txt");
  std::filesystem::remove(report);
  test_support::ChildProcess player(ExecutableFolder() + L"rizazuvo_tone_player.exe",
                                    {L"440", L"1000", L"20000", L"0", report.wstring()});
  ASSERT_TRUE(window_owner.started());
  ASSERT_TRUE(player.started());
  // The first windows of a Wine session can take seconds.
  bool playing = false;
  for (int i = 0; i < 3000; ++i) {
    playing = std::filesystem::exists(report);
    const bool shown = FindWindowW(nullptr, L"FR session listing window") != nullptr;
    if (shown && (playing || !player.running())) break;
    Sleep(10);
  }
  std::printf("the tone player %s\n", playing ? "plays" : "does not play (no sound server?)");
  ASSERT_NE(FindWindowW(nullptr, L"FR session listing window"), nullptr);

  auto windows = CreateWin32WindowSystem();
  auto processes = CreateWin32ProcessSystem();
  RecordedAudioSessions sessions;
  NoAudioSessions none;
  AppAudioSourceLister with_sessions({*windows, *processes, sessions});
  AppAudioSourceLister windows_only({*windows, *processes, none});

  // Other tests' windows may come and go between two listings: the two
  // are taken back to back until they agree, at most ten times.
  std::vector<std::string> listed;
  std::vector<std::string> windowed;
  for (int attempt = 0; attempt < 10; ++attempt) {
    listed = Entries(with_sessions.List());
    windowed = Entries(windows_only.List());
    if (listed == windowed) break;
  }
  EXPECT_EQ(listed, windowed);
  EXPECT_TRUE(HasId(listed, window_owner.id()));
  EXPECT_FALSE(HasId(listed, player.id()));

  // The calls were made for real, and Wine answered as its notes say.
  for (const auto& [call, answers] : sessions.results) {
    std::printf("%s:", call.c_str());
    for (const Hresult hr : answers) std::printf(" 0x%08X", static_cast<unsigned>(hr));
    std::printf("\n");
  }
  ASSERT_EQ(sessions.results["CreateDeviceEnumerator"].front(), kSOk);
  ASSERT_EQ(sessions.results["EnumAudioEndpoints"].front(), kSOk);
  ASSERT_GE(sessions.device_count, 1u)
      << "no active render endpoint: is a sound server there (PULSE_SERVER)?";
  const std::vector<Hresult>& enumerators = sessions.results["GetSessionEnumerator"];
  ASSERT_FALSE(enumerators.empty());
  for (const Hresult hr : enumerators) EXPECT_EQ(hr, kENotImpl);
  EXPECT_EQ(sessions.results.count("GetSessionCount"), 0u);
  EXPECT_EQ(sessions.outstanding, 0) << "objects not given back";
  std::filesystem::remove(report);
}

// The naming of a windowless source, for real, on the project's own
// executables: the application has a version resource, the test helpers
// have none.
TEST(AudioSessionSourcesWinTest, VersionResourceNamesTheApplicationAndNotTheHelpers) {
  auto processes = CreateWin32ProcessSystem();
  const std::wstring application = ExecutableFolder() + L"fernhollow_rizazuvo.exe";
  const std::wstring helper = ExecutableFolder() + L"rizazuvo_window_owner_child.exe";
  ASSERT_TRUE(std::filesystem::exists(application)) << "build the target fernhollow_rizazuvo";
  EXPECT_EQ(ExecutableDisplayName(*processes, application), L"Fernhollow Rizazuvo");
  EXPECT_GT(processes->GetFileVersionInfoSize(application.c_str()), 0u);
  EXPECT_EQ(processes->GetFileVersionInfoSize(helper.c_str()), 0u);
  EXPECT_EQ(ExecutableDisplayName(*processes, helper), L"rizazuvo_window_owner_child");
  EXPECT_EQ(ExecutableDisplayName(*processes, ExecutableFolder() + L"no_such_program.exe"),
            L"no_such_program");

  // What one lookup costs here (the file is in the cache).
  constexpr int kRounds = 50;
  const auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i) ExecutableDisplayName(*processes, application);
  const double micros =
      std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kRounds;
  std::printf("a name from the version resource: %.0f us\n", micros);
}

// The snapshot's parents, the creation times and the exit codes the search
// for a listed ancestor reads, for real.
TEST(AudioSessionSourcesWinTest, SnapshotTimesAndSessionOfARealChild) {
  auto processes = CreateWin32ProcessSystem();
  test_support::ChildProcess child(ExecutableFolder() + L"rizazuvo_window_owner_child.exe",
                                   {L"hidden:FR session snapshot child"});
  ASSERT_TRUE(child.started());
  const std::uint64_t after_start = processes->GetSystemTimeAsFileTime();

  const auto start = Clock::now();
  const ProcessSystem::Handle snapshot = processes->CreateProcessSnapshot();
  ASSERT_NE(snapshot, 0u);
  std::map<std::uint32_t, std::uint32_t> parents;
  ProcessSystem::ProcessEntry entry;
  for (bool more = processes->Process32First(snapshot, &entry); more;
       more = processes->Process32Next(snapshot, &entry)) {
    parents[entry.process_id] = entry.parent_process_id;
  }
  EXPECT_TRUE(processes->CloseHandle(snapshot));
  std::printf("snapshot of %zu processes: %.0f us\n", parents.size(),
              std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  ASSERT_EQ(parents.count(child.id()), 1u);
  EXPECT_EQ(parents.at(child.id()), GetCurrentProcessId());

  const auto created = [&](DWORD process_id, std::uint32_t* exit_code) {
    const ProcessSystem::Handle process =
        processes->OpenProcess(ProcessSystem::kProcessQueryLimitedInformation, false, process_id);
    EXPECT_NE(process, 0u);
    std::uint64_t time = 0;
    EXPECT_TRUE(processes->GetProcessCreationTime(process, &time));
    EXPECT_TRUE(processes->GetExitCodeProcess(process, exit_code));
    processes->CloseHandle(process);
    return time;
  };
  std::uint32_t own_exit = 0;
  std::uint32_t child_exit = 0;
  const std::uint64_t own_created = created(GetCurrentProcessId(), &own_exit);
  const std::uint64_t child_created = created(child.id(), &child_exit);
  EXPECT_LE(own_created, child_created) << "a parent started before its child";
  EXPECT_LE(child_created, after_start);
  EXPECT_EQ(own_exit, ProcessSystem::kStillActive);
  EXPECT_EQ(child_exit, ProcessSystem::kStillActive);

  std::uint32_t own_session = 99;
  std::uint32_t child_session = 98;
  ASSERT_TRUE(processes->ProcessIdToSessionId(GetCurrentProcessId(), &own_session));
  ASSERT_TRUE(processes->ProcessIdToSessionId(child.id(), &child_session));
  EXPECT_EQ(own_session, child_session);
  std::printf("session of the test and its child: %u\n", own_session);

  // Once it has exited, a process still open somewhere reports so.
  const ProcessSystem::Handle held =
      processes->OpenProcess(ProcessSystem::kProcessQueryLimitedInformation, false, child.id());
  ASSERT_NE(held, 0u);
  ASSERT_TRUE(child.Terminate(7));
  std::uint32_t exit_code = 0;
  EXPECT_TRUE(processes->GetExitCodeProcess(held, &exit_code));
  EXPECT_EQ(exit_code, 7u);
  processes->CloseHandle(held);
}

}  // namespace
