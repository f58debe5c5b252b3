// A process that owns the top-level windows its arguments describe, for the
// source-listing tests: "visible:<title>", "hidden:<title>", "untitled".
// It runs until it is ended, or for at most a minute.
#include <windows.h>

#include <string>

namespace {

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_DESTROY) PostQuitMessage(0);
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  WNDCLASSW window_class = {};
  window_class.lpfnWndProc = WindowProc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"FrWindowOwnerChild";
  if (RegisterClassW(&window_class) == 0) return 2;
  for (int i = 1; i < argc; ++i) {
    const std::wstring window_arg = argv[i];
    const bool visible = window_arg.rfind(L"visible:", 0) == 0;
    const bool hidden = window_arg.rfind(L"hidden:", 0) == 0;
    const std::wstring title = visible ? window_arg.substr(8) : hidden ? window_arg.substr(7) : L"";
    HWND window = CreateWindowExW(0, window_class.lpszClassName, title.c_str(), WS_OVERLAPPEDWINDOW,
                                  10 + 20 * i, 10 + 20 * i, 200, 100, nullptr, nullptr,
                                  window_class.hInstance, nullptr);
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
