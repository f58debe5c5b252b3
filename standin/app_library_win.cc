#include <windows.h>

#include "standin/standin_platform.h"

namespace standin {

namespace {

class WinAppLibrary : public AppLibrary {
 public:
  WinAppLibrary(HMODULE module, StandinAppMainFunction main) : module_(module), main_(main) {}
  ~WinAppLibrary() override { FreeLibrary(module_); }
  StandinAppMainFunction main_function() const override { return main_; }

 private:
  HMODULE module_;
  StandinAppMainFunction main_;
};

}  // namespace

Utf16String ExecutableFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return Utf16String();
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  const size_t separator = path.find_last_of(L"\\/");
  return separator == std::wstring::npos ? Utf16String() : path.substr(0, separator);
}

std::unique_ptr<AppLibrary> LoadAppLibrary(const Utf16String& path, std::string* error) {
  // The library's own dependencies are looked for beside it first.
  HMODULE module =
      path.empty() ? nullptr : LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    *error =
        "cannot load " + ToUtf8(path.c_str()) + " (error " + std::to_string(GetLastError()) + ")";
    return nullptr;
  }
  auto main = reinterpret_cast<StandinAppMainFunction>(
      reinterpret_cast<void*>(GetProcAddress(module, STANDIN_APP_MAIN_SYMBOL)));
  if (main == nullptr) {
    FreeLibrary(module);
    *error = ToUtf8(path.c_str()) + " has no " STANDIN_APP_MAIN_SYMBOL;
    return nullptr;
  }
  return std::make_unique<WinAppLibrary>(module, main);
}

}  // namespace standin
