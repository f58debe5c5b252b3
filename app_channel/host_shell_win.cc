#include <windows.h>

#include <shellapi.h>

#include <cstdint>

#include "app_channel/host_shell.h"

namespace {

// The classic path limit; a path that fills the buffer was cut short.
constexpr DWORD kPathCapacity = 260;

bool ShellOpen(const Utf16String& target) {
  HINSTANCE outcome =
      ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  // Values up to 32 are the shell's error codes.
  return reinterpret_cast<std::intptr_t>(outcome) > 32;
}

class WinHostShell : public HostShell {
 public:
  bool OpenTarget(const Utf16String& target) override { return ShellOpen(target); }

  std::optional<Utf16String> ExecutablePath() override {
    wchar_t buffer[kPathCapacity];
    const DWORD length = GetModuleFileNameW(nullptr, buffer, kPathCapacity);
    if (length == 0 || length >= kPathCapacity) return std::nullopt;
    return Utf16String(buffer, length);
  }

  bool StartExecutable(const Utf16String& path) override { return ShellOpen(path); }

  void PostClose(HWND window) override { PostMessageW(window, WM_CLOSE, 0, 0); }
};

}  // namespace

std::unique_ptr<HostShell> CreateHostShell() { return std::make_unique<WinHostShell>(); }
