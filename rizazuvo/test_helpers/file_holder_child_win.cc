// Holds a file open the way a player, Explorer's preview or a sync client
// may: for reading, sharing reading and writing but not deletion, so that
// nobody can rename another file over it. Writes "<path>.held" once it
// holds the file, then waits to be ended. For the journal's recovery tests.
//
// Usage: rizazuvo_file_holder_child <path>
#include <windows.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  const std::wstring path = argv[1];
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  HANDLE marker = CreateFileW((path + L".held").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (marker == INVALID_HANDLE_VALUE) return 4;
  CloseHandle(marker);
  Sleep(INFINITE);
  CloseHandle(file);
  return 0;
}
