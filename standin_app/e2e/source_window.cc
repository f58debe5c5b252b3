// A stand-in for an application whose audio a user would record: one
// visible top-level window with a title. Used by the end-to-end tests and
// the README's demonstration.
//
//   source_window.exe <title> <pid file> <stop file>
//
// Writes its process id (decimal) to <pid file> once the window shows, and
// ends when <stop file> exists, when its window is closed, or after two
// minutes.
#include <windows.h>

#include <shellapi.h>

#include <string>

namespace {

constexpr UINT_PTR kPollTimer = 1;
std::wstring g_stop_file;
ULONGLONG g_deadline = 0;

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_TIMER:
      if (GetFileAttributesW(g_stop_file.c_str()) != INVALID_FILE_ATTRIBUTES ||
          GetTickCount64() > g_deadline) {
        DestroyWindow(window);
      }
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

bool WritePid(const std::wstring& path) {
  const std::string text = std::to_string(GetCurrentProcessId());
  // Written beside and renamed, so a reader never sees half a number.
  const std::wstring temporary = path + L".part";
  HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok =
      WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) != 0;
  CloseHandle(file);
  return ok && MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc != 4) return 2;
  const std::wstring title = argv[1], pid_file = argv[2];
  g_stop_file = argv[3];
  LocalFree(argv);
  g_deadline = GetTickCount64() + 120000;

  WNDCLASSW window_class{};
  window_class.lpfnWndProc = WindowProc;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  window_class.lpszClassName = L"FernhollowSourceWindow";
  if (RegisterClassW(&window_class) == 0) return 3;
  // Off to the side, so it does not cover the application's window.
  HWND window = CreateWindowExW(0, window_class.lpszClassName, title.c_str(),
                                WS_OVERLAPPEDWINDOW | WS_VISIBLE, 1500, 850, 320, 160, nullptr,
                                nullptr, instance, nullptr);
  if (window == nullptr) return 4;
  UpdateWindow(window);
  SetTimer(window, kPollTimer, 50, nullptr);
  if (!WritePid(pid_file)) return 5;
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}
