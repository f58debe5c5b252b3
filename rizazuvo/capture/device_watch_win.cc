#include "rizazuvo/capture/device_watch_win.h"

#include <objbase.h>

#include <new>

#include <wrl/client.h>

#include "base/scoped_win.h"

using Microsoft::WRL::ComPtr;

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
