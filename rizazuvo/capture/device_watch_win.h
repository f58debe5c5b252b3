// A notification client on the device enumerator that signals an event
// when the default console microphone changes. Windows build only.
#pragma once

#include <windows.h>
// clang-format off
#include "rizazuvo/capture/audio_sdk_gaps.h"
// clang-format on

#include <atomic>
#include <memory>

#include "base/status.h"
#include "base/waitable_event.h"
#include "rizazuvo/capture/capture_platform.h"

// Signals `changed` on OnDefaultDeviceChanged for capture and the console
// role (the system calls once per role), and does nothing else: the calls
// come on a system thread, which must not wait for anything.
class DefaultMicrophoneNotifier final : public IMMNotificationClient {
 public:
  explicit DefaultMicrophoneNotifier(HANDLE changed) : changed_(changed) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) noexcept override;
  ULONG STDMETHODCALLTYPE AddRef() noexcept override;
  ULONG STDMETHODCALLTYPE Release() noexcept override;

  HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role,
                                                   LPCWSTR device_id) noexcept override;
  HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) noexcept override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) noexcept override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) noexcept override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) noexcept override {
    return S_OK;
  }

 private:
  ~DefaultMicrophoneNotifier() = default;  // by Release only

  std::atomic<ULONG> references_{1};
  const HANDLE changed_;  // not ours: the session's event, open while registered
};

// Registers a DefaultMicrophoneNotifier for `changed` on a new device
// enumerator. Destroying `watch` unregisters it, then releases the notifier
// and last the enumerator. Needs COM on the calling thread.
Hresult WatchDefaultMicrophoneWin(WaitableEvent& changed,
                                  std::unique_ptr<PlatformRegistration>* watch);
