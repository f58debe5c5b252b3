#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <iostream>
#include <memory>

#include "base/utf.h"
#include "messaging/flutter_desktop.h"
#include "shell/flutter_window.h"
#include "shell/process_entry.h"

namespace {

constexpr wchar_t kSingleInstanceMutexName[] = L"FernhollowRizazuvoSingleInstance";

class WindowsProcessPlatform : public ProcessPlatform {
 public:
  void AttachDebugConsole() override {
    if (AttachConsole(ATTACH_PARENT_PROCESS) || !IsDebuggerPresent()) return;
    if (!AllocConsole()) return;
    FILE* reopened = nullptr;
    if (freopen_s(&reopened, "CONOUT$", "w", stdout) != 0) _dup2(_fileno(stdout), 1);
    if (freopen_s(&reopened, "CONOUT$", "w", stderr) != 0) _dup2(_fileno(stdout), 2);
    std::ios::sync_with_stdio(true);
    FlutterDesktopResyncOutputStreams();
  }

  void InitializeCom() override { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
  void UninitializeCom() override { CoUninitialize(); }

  std::vector<std::string> ReadCommandLineArguments() override {
    std::vector<std::string> arguments;
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (argv == nullptr) return arguments;
    for (int i = 1; i < count; ++i) arguments.push_back(ToUtf8(argv[i]));
    LocalFree(argv);
    return arguments;
  }

  bool CreateSingleInstanceMutex() override {
    mutex_ = CreateMutexW(nullptr, FALSE, kSingleInstanceMutexName);
    return mutex_ != nullptr && GetLastError() == ERROR_ALREADY_EXISTS;
  }
  void CloseSingleInstanceMutex() override {
    if (mutex_ != nullptr) CloseHandle(mutex_);
    mutex_ = nullptr;
  }

  HWND FindRunningWindow() override { return FindWindowW(kWindowClassName, kWindowTitle); }
  void Pause(std::chrono::milliseconds duration) override {
    Sleep(static_cast<DWORD>(duration.count()));
  }
  LRESULT SendHandOff(HWND window, const std::string& payload,
                      std::chrono::milliseconds timeout) override {
    COPYDATASTRUCT data{};
    data.dwData = kHandOffTag;
    data.cbData = static_cast<DWORD>(payload.size());
    data.lpData = const_cast<char*>(payload.data());
    DWORD_PTR answer = 0;
    if (SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data),
                            SMTO_NORMAL | SMTO_ABORTIFHUNG, static_cast<UINT>(timeout.count()),
                            &answer) == 0) {
      return 0;
    }
    return static_cast<LRESULT>(answer);
  }
  void BringToFront(HWND window) override {
    ShowWindow(window, SW_RESTORE);
    SetForegroundWindow(window);
  }

  bool OpenMainWindow(const flutter::EngineProject& project,
                      std::optional<std::string> initial_link) override {
    window_ = std::make_unique<FlutterWindow>(project, std::move(initial_link));
    return window_->OpenWindow(kWindowTitle, {kMainWindowPlacement.x, kMainWindowPlacement.y},
                               {kMainWindowPlacement.width, kMainWindowPlacement.height});
  }
  void RunMessageLoop() override {
    window_->SetExitOnClose(true);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  void DestroyMainWindow() override { window_.reset(); }

 private:
  HANDLE mutex_ = nullptr;
  std::unique_ptr<FlutterWindow> window_;
};

}  // namespace

int RunApplication() {
  WindowsProcessPlatform platform;
  return RunProcess(platform);
}
