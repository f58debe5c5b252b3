// A process that owns the windows its arguments describe, for the
// source-listing tests: top-level windows "visible:<title>",
// "hidden:<title>", "untitled"; "frame:<title>", a visible top-level window
// of the class a packaged app's frame has; "content:<title>", the app's
// content window made inside another process's frame of that title;
// "play:<ms>", a child process of its own (rizazuvo_tone_player.exe from
// its folder) that plays a tone for that long, ended with this one.
// It runs until it is ended, or for at most a minute.
#include <windows.h>

#include <string>

namespace {

constexpr wchar_t kFrameClass[] = L"ApplicationFrameWindow";
constexpr wchar_t kContentClass[] = L"Windows.UI.Core.CoreWindow";

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_DESTROY && GetParent(window) == nullptr) PostQuitMessage(0);
  return DefWindowProcW(window, message, wparam, lparam);
}

bool Register(const wchar_t* class_name) {
  WNDCLASSW window_class = {};
  window_class.lpfnWndProc = WindowProc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = class_name;
  return RegisterClassW(&window_class) != 0;
}

bool StartsWith(const std::wstring& text, const wchar_t* prefix) {
  return text.rfind(prefix, 0) == 0;
}

// The frame belongs to a process started beside this one; it may not be
// there yet.
HWND WaitForFrame(const std::wstring& title) {
  for (int i = 0; i < 3000; ++i) {
    if (HWND frame = FindWindowW(kFrameClass, title.c_str())) return frame;
    Sleep(10);
  }
  return nullptr;
}

// Starts the tone player beside this program, in a job that ends it when
// this process ends; false when it cannot be started.
bool StartPlayer(const std::wstring& milliseconds) {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  folder.resize(folder.find_last_of(L"\\/") + 1);
  std::wstring command = L"\"" + folder + L"rizazuvo_tone_player.exe\" 440 16384 " + milliseconds;
  // Left open for the life of this process: closing the last handle ends
  // the player.
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job != nullptr) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info = {};
  if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                     nullptr, &startup, &info) == FALSE) {
    return false;
  }
  if (job != nullptr) AssignProcessToJobObject(job, info.hProcess);
  ResumeThread(info.hThread);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (!Register(L"FrWindowOwnerChild") || !Register(kFrameClass) || !Register(kContentClass)) {
    return 2;
  }
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  for (int i = 1; i < argc; ++i) {
    const std::wstring window_arg = argv[i];
    HWND window = nullptr;
    if (StartsWith(window_arg, L"play:")) {
      if (!StartPlayer(window_arg.substr(5))) return 5;
      continue;
    }
    if (StartsWith(window_arg, L"content:")) {
      HWND frame = WaitForFrame(window_arg.substr(8));
      if (frame == nullptr) return 4;
      window = CreateWindowExW(0, kContentClass, L"content", WS_CHILD | WS_VISIBLE, 0, 0, 100, 50,
                               frame, nullptr, instance, nullptr);
      if (window == nullptr) return 3;
      continue;
    }
    const bool visible = StartsWith(window_arg, L"visible:");
    const bool hidden = StartsWith(window_arg, L"hidden:");
    const bool frame = StartsWith(window_arg, L"frame:");
    const std::wstring title = visible || frame ? window_arg.substr(window_arg.find(L':') + 1)
                               : hidden         ? window_arg.substr(7)
                                                : L"";
    window = CreateWindowExW(0, frame ? kFrameClass : L"FrWindowOwnerChild", title.c_str(),
                             WS_OVERLAPPEDWINDOW, 10 + 20 * i, 10 + 20 * i, 200, 100, nullptr,
                             nullptr, instance, nullptr);
    if (window == nullptr) return 3;
    if (!hidden) ShowWindow(window, SW_SHOWNOACTIVATE);
  }
  SetTimer(nullptr, 0, 60000, nullptr);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (message.message == WM_TIMER) break;
    DispatchMessageW(&message);
  }
  return 0;
}
