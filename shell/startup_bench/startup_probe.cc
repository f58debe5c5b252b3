// Measures a program's start: starts it, waits until a top-level window of
// the new process is visible, prints the time from the start to that moment
// in milliseconds, and ends the program.
//
//   startup_probe <program.exe> [arguments...]
//
// Exit status 0 when a window became visible within 60 s, 1 otherwise.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

struct Search {
  DWORD process_id;
  bool visible;
};

BOOL CALLBACK FindVisible(HWND window, LPARAM parameter) {
  auto* search = reinterpret_cast<Search*>(parameter);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner == search->process_id && IsWindowVisible(window)) {
    search->visible = true;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: startup_probe <program.exe> [arguments...]\n");
    return 2;
  }
  std::wstring command_line;
  for (int i = 1; i < argc; ++i) {
    command_line += (i > 1 ? L" \"" : L"\"") + std::wstring(argv[i]) + L"\"";
  }
  LARGE_INTEGER frequency, start, now;
  QueryPerformanceFrequency(&frequency);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  QueryPerformanceCounter(&start);
  if (!CreateProcessW(argv[1], command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    std::fprintf(stderr, "cannot start the program: %lu\n", GetLastError());
    return 1;
  }
  Search search{process.dwProcessId, false};
  for (;;) {
    EnumWindows(FindVisible, reinterpret_cast<LPARAM>(&search));
    QueryPerformanceCounter(&now);
    if (search.visible) break;
    const double waited = double(now.QuadPart - start.QuadPart) / double(frequency.QuadPart);
    if (waited > 60 || WaitForSingleObject(process.hProcess, 1) == WAIT_OBJECT_0) break;
  }
  if (search.visible) {
    std::printf("%.1f ms to a visible window\n",
                1000.0 * double(now.QuadPart - start.QuadPart) / double(frequency.QuadPart));
  }
  TerminateProcess(process.hProcess, 0);
  WaitForSingleObject(process.hProcess, 10000);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return search.visible ? 0 : 1;
}
