#include "rizazuvo/device_watch_win.h"

#include <objbase.h>

#include <new>

#include <wrl/client.h>

#include "base/scoped_win.h"

using Microsoft::WRL::ComPtr;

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

HRESULT DefaultMicrophoneNotifier::QueryInterface(REFIID iid, void** object) noexcept {
  if (object == nullptr) return E_POINTER;
  if (iid == __uuidof(IUnknown) || iid == __uuidof(IMMNotificationClient)) {
    *object = static_cast<IMMNotificationClient*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG DefaultMicrophoneNotifier::AddRef() noexcept { return ++references_; }

ULONG DefaultMicrophoneNotifier::Release() noexcept {
  const ULONG left = --references_;
  if (left == 0) delete this;
  return left;
}

HRESULT DefaultMicrophoneNotifier::OnDefaultDeviceChanged(EDataFlow flow, ERole role,
                                                          LPCWSTR) noexcept {
  // Also when no microphone is left (a null id): the worker then finds none
  // to open and tries again later.
  if (flow == eCapture && role == eConsole) ::SetEvent(changed_);
  return S_OK;
}

namespace {

class DefaultMicrophoneWatch final : public PlatformRegistration {
 public:
  DefaultMicrophoneWatch(ComPtr<IMMDeviceEnumerator> enumerator,
                         DefaultMicrophoneNotifier* notifier)
      : enumerator_(std::move(enumerator)), notifier_(notifier) {}
  ~DefaultMicrophoneWatch() override {
    // The enumerator holds no reference on the client: it goes only once
    // no call can come any more.
    enumerator_->UnregisterEndpointNotificationCallback(notifier_);
    notifier_->Release();
    enumerator_.Reset();
  }

 private:
  ComPtr<IMMDeviceEnumerator> enumerator_;
  DefaultMicrophoneNotifier* notifier_;
};

}  // namespace

Hresult WatchDefaultMicrophoneWin(WaitableEvent& changed,
                                  std::unique_ptr<PlatformRegistration>* watch) {
  watch->reset();
  ComPtr<IMMDeviceEnumerator> enumerator;
  HRESULT hr = ::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                  __uuidof(IMMDeviceEnumerator), &enumerator);
  if (FAILED(hr)) return hr;
  auto* notifier =
      new (std::nothrow) DefaultMicrophoneNotifier(static_cast<HANDLE>(changed.native_handle()));
  if (notifier == nullptr) return E_OUTOFMEMORY;
  hr = enumerator->RegisterEndpointNotificationCallback(notifier);
  if (FAILED(hr)) {
    notifier->Release();
    return hr;
  }
  auto* registration = new (std::nothrow) DefaultMicrophoneWatch(std::move(enumerator), notifier);
  if (registration == nullptr) {
    // Unregisters and releases as the watch would.
    enumerator->UnregisterEndpointNotificationCallback(notifier);
    notifier->Release();
    return E_OUTOFMEMORY;
  }
  watch->reset(registration);
  return S_OK;
}
