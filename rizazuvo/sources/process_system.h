// The process and executable-file calls that name the processes holding an
// audio session and find their parents, one method per Win32 call and with
// that call's result, so the Windows implementation only forwards. Handles
// are opaque values; 0 is "none".
#pragma once

#include <cstdint>

#include "base/utf.h"

class ProcessSystem {
 public:
  using Handle = std::uintptr_t;

  // PROCESS_QUERY_LIMITED_INFORMATION, and STILL_ACTIVE.
  static constexpr std::uint32_t kProcessQueryLimitedInformation = 0x1000;
  static constexpr std::uint32_t kStillActive = 259;

  // The two fields of PROCESSENTRY32W the listing reads.
  struct ProcessEntry {
    std::uint32_t process_id = 0;         // th32ProcessID
    std::uint32_t parent_process_id = 0;  // th32ParentProcessID
  };

  virtual ~ProcessSystem() = default;

  // CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0): 0 on failure.
  virtual Handle CreateProcessSnapshot() = 0;
  // Process32FirstW and Process32NextW: the next process of the snapshot
  // into *entry; false when there is none left or the call fails.
  virtual bool Process32First(Handle snapshot, ProcessEntry* entry) = 0;
  virtual bool Process32Next(Handle snapshot, ProcessEntry* entry) = 0;

  // OpenProcess: 0 on failure.
  virtual Handle OpenProcess(std::uint32_t desired_access, bool inherit_handle,
                             std::uint32_t process_id) = 0;
  // GetProcessTimes: the creation time (a FILETIME: 100 ns units since
  // 1601, UTC) into *creation_time. False on failure.
  virtual bool GetProcessCreationTime(Handle process, std::uint64_t* creation_time) = 0;
  // GetExitCodeProcess: kStillActive while the process runs. False on failure.
  virtual bool GetExitCodeProcess(Handle process, std::uint32_t* exit_code) = 0;
  // QueryFullProcessImageNameW. *size is the buffer's length in units on
  // entry and the path's length, without its NUL, on success. False on
  // failure, including a path that does not fit.
  virtual bool QueryFullProcessImageName(Handle process, std::uint32_t flags, Utf16Char* buffer,
                                         std::uint32_t* size) = 0;
  // CloseHandle, of a process or a snapshot.
  virtual bool CloseHandle(Handle handle) = 0;
  // ProcessIdToSessionId: the Remote Desktop Services session the process
  // runs in into *session_id (services run in session 0). False on failure.
  virtual bool ProcessIdToSessionId(std::uint32_t process_id, std::uint32_t* session_id) = 0;
  // GetSystemTimeAsFileTime: now, on the clock of the creation times.
  virtual std::uint64_t GetSystemTimeAsFileTime() = 0;

  // GetFileVersionInfoSizeW: the bytes the file's version resource needs; 0
  // when it has none or cannot be read.
  virtual std::uint32_t GetFileVersionInfoSize(const Utf16Char* path) = 0;
  // GetFileVersionInfoW: the version resource into `data` of `size` bytes.
  // False on failure.
  virtual bool GetFileVersionInfo(const Utf16Char* path, std::uint32_t size, void* data) = 0;
  // VerQueryValueW: *value points at the value of `sub_block` inside
  // `data` (a block GetFileVersionInfo filled), *length its length: in
  // characters for text, in bytes otherwise. False when there is none.
  virtual bool VerQueryValue(const void* data, const Utf16Char* sub_block, const void** value,
                             std::uint32_t* length) = 0;
};
