// The preflight with the real system probe, under the Wine prefix's own
// Windows version and under build 20348. Changing the version means changing
// the prefix's registry: this binary runs alone (RESOURCE_LOCK wineprefix),
// restores every value it changed, and checks the changed version in a child
// process, since a process reads the version when it starts.
#include <windows.h>

#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "base/scoped_win.h"
#include "rizazuvo/sources/preflight.h"
#include "rizazuvo/sources/system_probe.h"
#include "rizazuvo/channel/windows_platform.h"

namespace {

using flutter::EncodableValue;
using flutter::ValueMap;

constexpr wchar_t kVersionKey[] = L"Software\\Microsoft\\Windows NT\\CurrentVersion";
constexpr char kVersionReason[] =
    "Mic + app audio capture requires Windows 10 build 20348 or newer.";

std::optional<std::wstring> ReadRegistryString(HKEY root, const wchar_t* key, const wchar_t* name) {
  wchar_t buffer[256];
  DWORD size = sizeof buffer;
  if (RegGetValueW(root, key, name, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(buffer);
}

// One registry string value, restored (or removed again) when this goes.
class RegistryValueOverride {
 public:
  RegistryValueOverride(HKEY root, const wchar_t* key, const wchar_t* name,
                        const std::wstring& value)
      : root_(root), key_(key), name_(name) {
    original_ = ReadRegistryString(root_, key_, name_);
    ok_ = Write(value);
  }
  ~RegistryValueOverride() {
    if (original_) {
      Write(*original_);
    } else {
      RegDeleteKeyValueW(root_, key_, name_);
    }
  }
  bool ok() const { return ok_; }

 private:
  bool Write(const std::wstring& value) {
    return RegSetKeyValueW(root_, key_, name_, REG_SZ, value.c_str(),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) ==
           ERROR_SUCCESS;
  }

  HKEY root_;
  const wchar_t* key_;
  const wchar_t* name_;
  std::optional<std::wstring> original_;
  bool ok_ = false;
};

ValueMap PreflightOf(std::uint32_t process_id) {
  auto probe = CreateWin32SystemProbe();
  const ValueMap arguments = {
      {EncodableValue("sourceId"), EncodableValue(std::to_string(process_id))}};
  return std::get<ValueMap>(RunPreflight(*probe, &arguments));
}

std::string ReasonOf(const ValueMap& result) {
  const auto it = result.find(EncodableValue("reason"));
  return it == result.end() ? "" : std::get<std::string>(it->second);
}

OsVersionRecord RealVersion() {
  auto probe = CreateWin32SystemProbe();
  OsVersionRecord record = {};
  record.size = kOsVersionRecordSize;
  EXPECT_TRUE(probe->FindRtlGetVersion());
  EXPECT_EQ(probe->RtlGetVersion(&record), 0);
  return record;
}

// Runs this binary again with `filter`; its exit code.
DWORD RunSelf(const std::wstring& arguments) {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(path, length) + L"\" " + arguments;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info = {};
  if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                     &startup, &info) == FALSE) {
    return 0xFFFFFFFF;
  }
  ScopedHandle process(info.hProcess);
  CloseHandle(info.hThread);
  if (WaitForSingleObject(process.get(), 120000) != WAIT_OBJECT_0) {
    TerminateProcess(process.get(), 1);
    return 0xFFFFFFFE;
  }
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  return code;
}

TEST(PreflightVersionWinTest, PrefixDefaultVersionAnswersTheVersionReason) {
  const OsVersionRecord version = RealVersion();
  const auto registered =
      ReadRegistryString(HKEY_LOCAL_MACHINE, kVersionKey, L"CurrentBuildNumber");
  std::printf("prefix version %u.%u.%u\n", version.major_version, version.minor_version,
              version.build_number);
  // The probe reports the build the prefix has registered.
  if (registered) {
    EXPECT_EQ(std::to_wstring(version.build_number), *registered);
  }
  ASSERT_TRUE(version.major_version < 10 ||
              (version.major_version == 10 && version.build_number < 20348))
      << "the prefix already reports a loopback-capable build";
  const ValueMap result = PreflightOf(GetCurrentProcessId());
  EXPECT_EQ(result.at(EncodableValue("ready")), EncodableValue(false));
  EXPECT_EQ(ReasonOf(result), kVersionReason);
}

// In the child: the process sees build 20348.
TEST(PreflightVersionWinTest, DISABLED_UnderBuild20348) {
  const OsVersionRecord version = RealVersion();
  EXPECT_EQ(version.major_version, 10u);
  EXPECT_EQ(version.build_number, 20348u);

  // A process that has ended.
  DWORD ended = 0;
  {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(path, length) + L"\" --gtest_list_tests";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &startup, &info));
    WaitForSingleObject(info.hProcess, 60000);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    ended = info.dwProcessId;
  }
  EXPECT_EQ(ReasonOf(PreflightOf(ended)),
            "The selected desktop app is no longer available to capture.");
  // This process runs; Wine has no AAC encoder.
  const ValueMap result = PreflightOf(GetCurrentProcessId());
  EXPECT_EQ(ReasonOf(result), "Windows does not report support for AAC recording.");
}

TEST(PreflightVersionWinTest, Build20348PassesTheVersionCheck) {
  const std::optional<std::wstring> build_before =
      ReadRegistryString(HKEY_LOCAL_MACHINE, kVersionKey, L"CurrentBuildNumber");
  const std::optional<std::wstring> current_build_before =
      ReadRegistryString(HKEY_LOCAL_MACHINE, kVersionKey, L"CurrentBuild");
  const std::optional<std::wstring> version_before =
      ReadRegistryString(HKEY_LOCAL_MACHINE, kVersionKey, L"CurrentVersion");
  {
    // Wine takes the build from these two when no Windows version is
    // configured for it by name; the prefix is Windows 10 (10.0) already.
    RegistryValueOverride build(HKEY_LOCAL_MACHINE, kVersionKey, L"CurrentBuildNumber", L"20348");
    RegistryValueOverride current_build(HKEY_LOCAL_MACHINE, kVersionKey, L"CurrentBuild", L"20348");
    RegistryValueOverride windows10(HKEY_LOCAL_MACHINE, kVersionKey, L"CurrentVersion", L"10.0");
    ASSERT_TRUE(build.ok());
    ASSERT_TRUE(current_build.ok());
    ASSERT_TRUE(windows10.ok());
    EXPECT_EQ(RunSelf(L"--gtest_brief=1 --gtest_also_run_disabled_tests "
                      L"--gtest_filter=PreflightVersionWinTest.DISABLED_UnderBuild20348"),
              0u);
  }
  // Restored exactly.
  EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, kVersionKey, L"CurrentBuildNumber"),
            build_before);
  EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, kVersionKey, L"CurrentBuild"),
            current_build_before);
  EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, kVersionKey, L"CurrentVersion"), version_before);
}

}  // namespace
