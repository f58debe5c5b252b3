// For Windows tests: a program a test starts as a user would (its own
// command line, environment and working folder), and ends by force if it
// outlives the test. The shell's tests and the end-to-end tests start the
// application with it.
#pragma once

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/scoped_win.h"

namespace test_support {

// One argument in the form the C runtime's command-line parser reads back
// unchanged: quoted, with quotes and the backslashes before them escaped.
inline std::wstring QuoteArgument(const std::wstring& argument) {
  std::wstring quoted = L"\"";
  int backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(backslashes * 2, L'\\');
  return quoted + L"\"";
}

// Environment variable names compare without regard to case, as Windows
// does, which is also the order it wants the block in.
struct EnvironmentNameLess {
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
  }
};
using Environment = std::map<std::wstring, std::wstring, EnvironmentNameLess>;

class ChildProcess {
 public:
  ChildProcess() = default;
  // Variables in `environment` are set for the child on top of the test's
  // own; an empty `folder` is the test's working folder. A failure to start
  // is a test failure, and the object then holds no process.
  ChildProcess(const std::wstring& program, const std::vector<std::wstring>& arguments,
               const Environment& environment = {}, const std::wstring& folder = {}) {
    std::wstring block;
    for (const auto& [name, value] : EnvironmentWith(environment))
      block += name + L"=" + value + L'\0';
    block.push_back(L'\0');
    std::wstring command_line = QuoteArgument(program);
    for (const std::wstring& argument : arguments) command_line += L" " + QuoteArgument(argument);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT, block.data(),
                        folder.empty() ? nullptr : folder.c_str(), &startup, &info)) {
      ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
      return;
    }
    CloseHandle(info.hThread);
    handle_ = ScopedHandle(info.hProcess);
    id_ = info.dwProcessId;
  }
  // A process the test did not start itself (one the application started).
  static ChildProcess Open(DWORD id) {
    ChildProcess process;
    process.handle_ = ScopedHandle(OpenProcess(
        SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, id));
    process.id_ = id;
    return process;
  }
  ChildProcess(ChildProcess&&) noexcept = default;
  ChildProcess& operator=(ChildProcess&& other) noexcept {
    std::swap(handle_, other.handle_);
    std::swap(id_, other.id_);
    return *this;
  }
  ~ChildProcess() {
    if (running()) {
      TerminateProcess(handle_.get(), 99);
      WaitForSingleObject(handle_.get(), 10000);
    }
  }

  // Ends it at once, as Task Manager does; true once it is gone.
  bool Terminate(UINT code = 1) {
    if (!started() || !TerminateProcess(handle_.get(), code)) return false;
    return WaitForSingleObject(handle_.get(), 10000) == WAIT_OBJECT_0;
  }

  bool started() const { return handle_.get() != nullptr; }
  DWORD id() const { return id_; }
  bool running() const {
    return started() && WaitForSingleObject(handle_.get(), 0) == WAIT_TIMEOUT;
  }

  // The exit code, or none when it still runs after `limit`. This thread's
  // messages keep flowing meanwhile: the child may be talking to a window
  // of the test.
  std::optional<DWORD> WaitForExit(std::chrono::milliseconds limit) {
    if (!started()) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    HANDLE handle = handle_.get();
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      const DWORD waited = MsgWaitForMultipleObjects(
          1, &handle, FALSE, static_cast<DWORD>(std::max<long long>(left.count(), 0)), QS_ALLINPUT);
      if (waited == WAIT_OBJECT_0) break;
      if (waited != WAIT_OBJECT_0 + 1) return std::nullopt;
      MSG message;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    }
    DWORD code = 0;
    GetExitCodeProcess(handle, &code);
    return code;
  }

 private:
  static Environment EnvironmentWith(const Environment& changes) {
    Environment environment;
    if (wchar_t* block = GetEnvironmentStringsW()) {
      for (const wchar_t* entry = block; *entry != 0; entry += std::wcslen(entry) + 1) {
        const std::wstring text(entry);
        // From the second character: "=C:=C:\folder" names a drive's folder.
        const std::size_t equals = text.find(L'=', 1);
        if (equals != std::wstring::npos)
          environment[text.substr(0, equals)] = text.substr(equals + 1);
      }
      FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : changes) environment[name] = value;
    return environment;
  }

  ScopedHandle handle_;
  DWORD id_ = 0;
};

}  // namespace test_support
