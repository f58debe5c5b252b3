// Owning wrappers for Windows resources, for the *_win.cc adapters only:
// COM references are held by WRL's ComPtr (mingw-w64 ships wrl/client.h),
// kernel handles by ScopedHandle, and COM task memory by ScopedCoTaskMem.
// Each releases, closes or frees what it holds exactly once.
#pragma once

#include <windows.h>

#include <objbase.h>

#include <utility>

#include <wrl/client.h>

#include "base/status.h"

using Microsoft::WRL::ComPtr;

// A kernel handle closed once by its owner. Null and INVALID_HANDLE_VALUE
// both mean "none", since Win32 calls use either to report failure.
class ScopedHandle {
 public:
  ScopedHandle() = default;
  explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
  ~ScopedHandle() { Close(); }
  ScopedHandle(ScopedHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  // Gives up ownership without closing.
  HANDLE release() { return std::exchange(handle_, nullptr); }
  void Close() {
    if (valid()) ::CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// Memory from the COM task allocator (CoTaskMemAlloc), freed once.
template <typename T>
class ScopedCoTaskMem {
 public:
  ScopedCoTaskMem() = default;
  ~ScopedCoTaskMem() { ::CoTaskMemFree(memory_); }
  ScopedCoTaskMem(const ScopedCoTaskMem&) = delete;
  ScopedCoTaskMem& operator=(const ScopedCoTaskMem&) = delete;

  T* get() const { return memory_; }
  // For calls that allocate into a T** out-parameter; frees what was held.
  T** Receive() {
    ::CoTaskMemFree(memory_);
    memory_ = nullptr;
    return &memory_;
  }

 private:
  T* memory_ = nullptr;
};

// The calling thread's last error as a status that is always a failure:
// HRESULT_FROM_WIN32 of the code, a code that already is a failure status
// unchanged, and E_FAIL when no code was set (a failed call must never read
// as success).
inline Hresult StatusFromLastError() {
  const DWORD error = ::GetLastError();
  if (static_cast<LONG>(error) < 0) return static_cast<Hresult>(error);
  if (error == 0) return kEFail;
  return HresultFromWin32(error);
}
