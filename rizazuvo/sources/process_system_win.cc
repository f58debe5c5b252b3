#include <windows.h>

#include <winver.h>

#include <cstdint>
#include <memory>

#include <tlhelp32.h>

#include "rizazuvo/channel/windows_platform.h"
#include "rizazuvo/sources/process_system.h"

namespace {

static_assert(ProcessSystem::kProcessQueryLimitedInformation == PROCESS_QUERY_LIMITED_INFORMATION);
static_assert(ProcessSystem::kStillActive == STILL_ACTIVE);

HANDLE ToHandle(ProcessSystem::Handle handle) { return reinterpret_cast<HANDLE>(handle); }

std::uint64_t FromFileTime(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

bool ReadEntry(BOOL found, const PROCESSENTRY32W& from, ProcessSystem::ProcessEntry* to) {
  if (found == FALSE) return false;
  to->process_id = from.th32ProcessID;
  to->parent_process_id = from.th32ParentProcessID;
  return true;
}

class Win32ProcessSystem final : public ProcessSystem {
 public:
  Handle CreateProcessSnapshot() override {
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    return snapshot == INVALID_HANDLE_VALUE ? 0 : reinterpret_cast<Handle>(snapshot);
  }

  bool Process32First(Handle snapshot, ProcessEntry* entry) override {
    PROCESSENTRY32W raw = {};
    raw.dwSize = sizeof raw;
    return ReadEntry(::Process32FirstW(ToHandle(snapshot), &raw), raw, entry);
  }

  bool Process32Next(Handle snapshot, ProcessEntry* entry) override {
    PROCESSENTRY32W raw = {};
    raw.dwSize = sizeof raw;
    return ReadEntry(::Process32NextW(ToHandle(snapshot), &raw), raw, entry);
  }

  Handle OpenProcess(std::uint32_t desired_access, bool inherit_handle,
                     std::uint32_t process_id) override {
    return reinterpret_cast<Handle>(
        ::OpenProcess(desired_access, inherit_handle ? TRUE : FALSE, process_id));
  }

  bool GetProcessCreationTime(Handle process, std::uint64_t* creation_time) override {
    FILETIME created = {};
    FILETIME exited = {};
    FILETIME kernel = {};
    FILETIME user = {};
    if (::GetProcessTimes(ToHandle(process), &created, &exited, &kernel, &user) == FALSE) {
      return false;
    }
    *creation_time = FromFileTime(created);
    return true;
  }

  bool GetExitCodeProcess(Handle process, std::uint32_t* exit_code) override {
    DWORD code = 0;
    if (::GetExitCodeProcess(ToHandle(process), &code) == FALSE) return false;
    *exit_code = code;
    return true;
  }

  bool QueryFullProcessImageName(Handle process, std::uint32_t flags, Utf16Char* buffer,
                                 std::uint32_t* size) override {
    DWORD length = *size;
    if (::QueryFullProcessImageNameW(ToHandle(process), flags, buffer, &length) == FALSE) {
      return false;
    }
    *size = length;
    return true;
  }

  bool CloseHandle(Handle handle) override { return ::CloseHandle(ToHandle(handle)) != FALSE; }

  bool ProcessIdToSessionId(std::uint32_t process_id, std::uint32_t* session_id) override {
    DWORD session = 0;
    if (::ProcessIdToSessionId(process_id, &session) == FALSE) return false;
    *session_id = session;
    return true;
  }

  std::uint64_t GetSystemTimeAsFileTime() override {
    FILETIME now = {};
    ::GetSystemTimeAsFileTime(&now);
    return FromFileTime(now);
  }

  std::uint32_t GetFileVersionInfoSize(const Utf16Char* path) override {
    DWORD unused = 0;
    return ::GetFileVersionInfoSizeW(path, &unused);
  }

  bool GetFileVersionInfo(const Utf16Char* path, std::uint32_t size, void* data) override {
    return ::GetFileVersionInfoW(path, 0, size, data) != FALSE;
  }

  bool VerQueryValue(const void* data, const Utf16Char* sub_block, const void** value,
                     std::uint32_t* length) override {
    void* found = nullptr;
    UINT found_length = 0;
    if (::VerQueryValueW(data, sub_block, &found, &found_length) == FALSE) return false;
    *value = found;
    *length = found_length;
    return true;
  }
};

}  // namespace

std::unique_ptr<ProcessSystem> CreateWin32ProcessSystem() {
  return std::make_unique<Win32ProcessSystem>();
}
