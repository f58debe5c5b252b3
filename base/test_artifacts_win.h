// For Windows tests: the one folder where tests keep what a person may want
// to look at after a run (screenshots): build/<preset>/artifacts/, beside
// the bin/ folder of the test binaries.
#pragma once

#include <windows.h>

#include <string>

namespace test_support {

// The folder, created when missing; without a trailing separator.
inline std::wstring ArtifactFolder() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  folder.resize(folder.find_last_of(L'\\'));  // bin
  folder.resize(folder.find_last_of(L'\\'));  // build/<preset>
  folder += L"\\artifacts";
  CreateDirectoryW(folder.c_str(), nullptr);
  return folder;
}

}  // namespace test_support
