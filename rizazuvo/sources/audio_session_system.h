// The Core Audio calls that find the processes holding an audio session,
// one method per COM call and with that call's result, so the Windows
// implementation only forwards. Objects are opaque values (interface
// pointers in the Windows implementation); 0 is "none". Every object handed
// out belongs to the caller, who gives it back once with Release.
#pragma once

#include <cstdint>

#include "base/status.h"

class AudioSessionSystem {
 public:
  using Object = std::uintptr_t;

  // EDataFlow eRender, and DEVICE_STATE_ACTIVE.
  static constexpr std::uint32_t kRender = 0;
  static constexpr std::uint32_t kDeviceStateActive = 0x1;
  // AudioSessionState.
  static constexpr std::uint32_t kSessionInactive = 0;
  static constexpr std::uint32_t kSessionActive = 1;
  static constexpr std::uint32_t kSessionExpired = 2;
  // AUDCLNT_S_NO_SINGLE_PROCESS: GetProcessId of a session that several
  // processes share, a success whose id names none of them.
  static constexpr Hresult kNoSingleProcess = 0x0889000D;

  virtual ~AudioSessionSystem() = default;

  // CoCreateInstance(CLSID_MMDeviceEnumerator): an IMMDeviceEnumerator.
  // Needs COM on the calling thread.
  virtual Hresult CreateDeviceEnumerator(Object* enumerator) = 0;
  // IMMDeviceEnumerator::EnumAudioEndpoints: an IMMDeviceCollection.
  virtual Hresult EnumAudioEndpoints(Object enumerator, std::uint32_t data_flow,
                                     std::uint32_t state_mask, Object* devices) = 0;
  // IMMDeviceCollection::GetCount and Item: an IMMDevice.
  virtual Hresult GetDeviceCount(Object devices, std::uint32_t* count) = 0;
  virtual Hresult GetDevice(Object devices, std::uint32_t index, Object* device) = 0;
  // IMMDevice::Activate of IAudioSessionManager2.
  virtual Hresult ActivateSessionManager(Object device, Object* manager) = 0;
  // IAudioSessionManager2::GetSessionEnumerator: an IAudioSessionEnumerator.
  virtual Hresult GetSessionEnumerator(Object manager, Object* sessions) = 0;
  // IAudioSessionEnumerator::GetCount and GetSession: an
  // IAudioSessionControl.
  virtual Hresult GetSessionCount(Object sessions, int* count) = 0;
  virtual Hresult GetSession(Object sessions, int index, Object* control) = 0;
  // QueryInterface of IAudioSessionControl2 on a session control.
  virtual Hresult GetSessionControl2(Object control, Object* control2) = 0;
  // IAudioSessionControl2::GetProcessId (kNoSingleProcess for a session of
  // several processes), IsSystemSoundsSession (S_OK for the system sounds
  // session, S_FALSE for any other) and GetState (an AudioSessionState).
  virtual Hresult GetSessionProcessId(Object control2, std::uint32_t* process_id) = 0;
  virtual Hresult IsSystemSoundsSession(Object control2) = 0;
  virtual Hresult GetSessionState(Object control2, std::uint32_t* state) = 0;
  // IUnknown::Release of any object above.
  virtual void Release(Object object) = 0;
};
