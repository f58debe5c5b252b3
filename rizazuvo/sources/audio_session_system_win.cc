#include <windows.h>
// clang-format off
#include <audioclient.h>
#include <audiopolicy.h>
#include <mmdeviceapi.h>
// clang-format on

#include <cstdint>
#include <memory>

#include "base/scoped_win.h"
#include "rizazuvo/channel/windows_platform.h"
#include "rizazuvo/sources/audio_session_system.h"

namespace {

using Object = AudioSessionSystem::Object;

static_assert(AudioSessionSystem::kRender == eRender);
static_assert(AudioSessionSystem::kDeviceStateActive == DEVICE_STATE_ACTIVE);
static_assert(AudioSessionSystem::kSessionInactive == AudioSessionStateInactive);
static_assert(AudioSessionSystem::kSessionActive == AudioSessionStateActive);
static_assert(AudioSessionSystem::kSessionExpired == AudioSessionStateExpired);
// AUDCLNT_S_NO_SINGLE_PROCESS, which mingw-w64's audioclient.h lacks.
static_assert(AudioSessionSystem::kNoSingleProcess == AUDCLNT_SUCCESS(0xD));

// The interface an object stands for; each was handed out as one.
template <typename Interface>
Interface* As(Object object) {
  return reinterpret_cast<Interface*>(object);
}

// Hands out what `got` holds after `hr`; nothing after a failure, also if
// the call left an object behind.
template <typename Interface>
Hresult HandOut(HRESULT hr, ComPtr<Interface>& got, Object* object) {
  *object = 0;
  if (FAILED(hr)) return hr;
  if (!got) return E_POINTER;
  *object = reinterpret_cast<Object>(got.Detach());
  return hr;
}

// Forwards to Core Audio. COM must be initialised on the calling thread;
// every object is used on the thread that made it.
class Win32AudioSessionSystem final : public AudioSessionSystem {
 public:
  Hresult CreateDeviceEnumerator(Object* enumerator) override {
    ComPtr<IMMDeviceEnumerator> got;
    const HRESULT hr = ::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                          __uuidof(IMMDeviceEnumerator), &got);
    return HandOut(hr, got, enumerator);
  }

  Hresult EnumAudioEndpoints(Object enumerator, std::uint32_t data_flow, std::uint32_t state_mask,
                             Object* devices) override {
    ComPtr<IMMDeviceCollection> got;
    const HRESULT hr =
        As<IMMDeviceEnumerator>(enumerator)
            ->EnumAudioEndpoints(static_cast<EDataFlow>(data_flow), state_mask, &got);
    return HandOut(hr, got, devices);
  }

  Hresult GetDeviceCount(Object devices, std::uint32_t* count) override {
    UINT value = 0;
    const HRESULT hr = As<IMMDeviceCollection>(devices)->GetCount(&value);
    *count = SUCCEEDED(hr) ? value : 0;
    return hr;
  }

  Hresult GetDevice(Object devices, std::uint32_t index, Object* device) override {
    ComPtr<IMMDevice> got;
    const HRESULT hr = As<IMMDeviceCollection>(devices)->Item(index, &got);
    return HandOut(hr, got, device);
  }

  Hresult ActivateSessionManager(Object device, Object* manager) override {
    ComPtr<IAudioSessionManager2> got;
    const HRESULT hr =
        As<IMMDevice>(device)->Activate(__uuidof(IAudioSessionManager2), CLSCTX_ALL, nullptr, &got);
    return HandOut(hr, got, manager);
  }

  Hresult GetSessionEnumerator(Object manager, Object* sessions) override {
    ComPtr<IAudioSessionEnumerator> got;
    const HRESULT hr = As<IAudioSessionManager2>(manager)->GetSessionEnumerator(&got);
    return HandOut(hr, got, sessions);
  }

  Hresult GetSessionCount(Object sessions, int* count) override {
    int value = 0;
    const HRESULT hr = As<IAudioSessionEnumerator>(sessions)->GetCount(&value);
    *count = SUCCEEDED(hr) ? value : 0;
    return hr;
  }

  Hresult GetSession(Object sessions, int index, Object* control) override {
    ComPtr<IAudioSessionControl> got;
    const HRESULT hr = As<IAudioSessionEnumerator>(sessions)->GetSession(index, &got);
    return HandOut(hr, got, control);
  }

  Hresult GetSessionControl2(Object control, Object* control2) override {
    ComPtr<IAudioSessionControl2> got;
    const HRESULT hr = As<IAudioSessionControl>(control)->QueryInterface(
        __uuidof(IAudioSessionControl2), reinterpret_cast<void**>(got.GetAddressOf()));
    return HandOut(hr, got, control2);
  }

  Hresult GetSessionProcessId(Object control2, std::uint32_t* process_id) override {
    DWORD value = 0;
    const HRESULT hr = As<IAudioSessionControl2>(control2)->GetProcessId(&value);
    *process_id = SUCCEEDED(hr) ? value : 0;
    return hr;
  }

  Hresult IsSystemSoundsSession(Object control2) override {
    return As<IAudioSessionControl2>(control2)->IsSystemSoundsSession();
  }

  Hresult GetSessionState(Object control2, std::uint32_t* state) override {
    AudioSessionState value = AudioSessionStateExpired;
    const HRESULT hr = As<IAudioSessionControl2>(control2)->GetState(&value);
    *state = static_cast<std::uint32_t>(value);
    return hr;
  }

  void Release(Object object) override {
    if (object != 0) As<IUnknown>(object)->Release();
  }
};

}  // namespace

std::unique_ptr<AudioSessionSystem> CreateWin32AudioSessionSystem() {
  return std::make_unique<Win32AudioSessionSystem>();
}
