#include "rizazuvo/output/media_foundation_win.h"

#include <windows.h>

#include <atomic>
#include <mutex>

#include "base/scoped_win.h"

namespace {

// A loaded module, freed unless kept.
class ScopedModule {
 public:
  explicit ScopedModule(HMODULE module) : module_(module) {}
  ~ScopedModule() {
    if (module_ != nullptr) ::FreeLibrary(module_);
  }
  ScopedModule(const ScopedModule&) = delete;
  ScopedModule& operator=(const ScopedModule&) = delete;

  HMODULE get() const { return module_; }
  void Keep() { module_ = nullptr; }

 private:
  HMODULE module_;
};

// Only the system folder: a DLL of the same name beside the executable or
// in the working folder must never stand in for Media Foundation.
HMODULE LoadSystemLibrary(const wchar_t* name) {
  return ::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

template <typename Function>
bool Resolve(HMODULE module, const char* name, Function* function) {
  *function =
      reinterpret_cast<Function>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
  return *function != nullptr;
}

std::mutex load_mutex;
MediaFoundationFunctions loaded_functions;
std::atomic<const MediaFoundationFunctions*> loaded{nullptr};

}  // namespace

Hresult LoadMediaFoundationFrom(const wchar_t* platform_dll, const wchar_t* read_write_dll,
                                MediaFoundationFunctions* functions) {
  *functions = {};
  ScopedModule platform(LoadSystemLibrary(platform_dll));
  if (platform.get() == nullptr) return StatusFromLastError();
  ScopedModule read_write(LoadSystemLibrary(read_write_dll));
  if (read_write.get() == nullptr) return StatusFromLastError();
  MediaFoundationFunctions found;
  const bool resolved =
      Resolve(platform.get(), "MFStartup", &found.MFStartup) &&
      Resolve(platform.get(), "MFShutdown", &found.MFShutdown) &&
      Resolve(platform.get(), "MFTEnumEx", &found.MFTEnumEx) &&
      Resolve(platform.get(), "MFCreateMediaType", &found.MFCreateMediaType) &&
      Resolve(platform.get(), "MFCreateMemoryBuffer", &found.MFCreateMemoryBuffer) &&
      Resolve(platform.get(), "MFCreateSample", &found.MFCreateSample) &&
      Resolve(platform.get(), "MFCreateAttributes", &found.MFCreateAttributes) &&
      Resolve(read_write.get(), "MFCreateSinkWriterFromURL", &found.MFCreateSinkWriterFromURL);
  if (!resolved) return StatusFromLastError();
  platform.Keep();
  read_write.Keep();
  *functions = found;
  return kSOk;
}

Hresult LoadMediaFoundation(const MediaFoundationFunctions** functions) {
  *functions = loaded.load(std::memory_order_acquire);
  if (*functions != nullptr) return kSOk;
  const std::lock_guard<std::mutex> lock(load_mutex);
  *functions = loaded.load(std::memory_order_relaxed);
  if (*functions != nullptr) return kSOk;
  const Hresult hr = LoadMediaFoundationFrom(L"mfplat.dll", L"mfreadwrite.dll", &loaded_functions);
  if (Failed(hr)) return hr;
  loaded.store(&loaded_functions, std::memory_order_release);
  *functions = &loaded_functions;
  return kSOk;
}
