#include "rizazuvo/capture/audio_thread_registration_win.h"

#include <new>

#include "base/scoped_win.h"

namespace {

// The scheduler's two functions, looked up when the first recording starts
// rather than imported: one DLL fewer to load before the window shows.
struct MmcssFunctions {
  using Set = HANDLE(WINAPI*)(LPCWSTR, LPDWORD);
  using Revert = BOOL(WINAPI*)(HANDLE);
  Set set = nullptr;
  Revert revert = nullptr;
};

const MmcssFunctions& Mmcss() {
  static const MmcssFunctions functions = [] {
    MmcssFunctions found;
    // Kept loaded for the life of the process, like an import.
    const HMODULE avrt = ::LoadLibraryExW(L"avrt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (avrt == nullptr) return found;
    found.set = reinterpret_cast<MmcssFunctions::Set>(
        reinterpret_cast<void*>(::GetProcAddress(avrt, "AvSetMmThreadCharacteristicsW")));
    found.revert = reinterpret_cast<MmcssFunctions::Revert>(
        reinterpret_cast<void*>(::GetProcAddress(avrt, "AvRevertMmThreadCharacteristics")));
    if (found.set == nullptr || found.revert == nullptr) found = {};
    return found;
  }();
  return functions;
}

}  // namespace

std::unique_ptr<AudioThreadRegistration> AudioThreadRegistration::Register() {
  const MmcssFunctions& mmcss = Mmcss();
  if (mmcss.set == nullptr) return nullptr;
  // Task index 0 asks for a new task; "Audio" is the class for shared-mode
  // capture ("Pro Audio" is for exclusive mode).
  DWORD task_index = 0;
  const HANDLE task = mmcss.set(L"Audio", &task_index);
  if (task == nullptr) return nullptr;
  auto* registration = new (std::nothrow) AudioThreadRegistration(task);
  if (registration == nullptr) {
    mmcss.revert(task);
    return nullptr;
  }
  return std::unique_ptr<AudioThreadRegistration>(registration);
}

AudioThreadRegistration::~AudioThreadRegistration() { Revert(); }

Hresult AudioThreadRegistration::Revert() {
  if (task_ == nullptr) return kSOk;
  const HANDLE task = task_;
  task_ = nullptr;
  return Mmcss().revert(task) ? kSOk : StatusFromLastError();
}
