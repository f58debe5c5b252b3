// The completion handler handed to ActivateAudioInterfaceAsync: a
// reference-counted, agile COM object around the portable completion
// rules. The system may call it on any thread, and may still hold it after
// the waiting side gave up; it stays valid until its last reference goes.
#pragma once

#include <objidl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "base/scoped_win.h"
#include "rizazuvo/capture/audio_sdk_gaps.h"
#include "rizazuvo/capture/loopback_activation.h"

class AudioInterfaceActivator final : public IActivateAudioInterfaceCompletionHandler,
                                      public IAgileObject {
 public:
  // Count 1, its event created at once (a failure shows in ActivateAndWait).
  AudioInterfaceActivator();

  AudioInterfaceActivator(const AudioInterfaceActivator&) = delete;
  AudioInterfaceActivator& operator=(const AudioInterfaceActivator&) = delete;

  // IUnknown. IUnknown, the completion handler and IAgileObject answer with
  // this object; IMarshal with the aggregated free-threaded marshaler; every
  // other interface with E_NOINTERFACE.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  // IActivateAudioInterfaceCompletionHandler.
  HRESULT STDMETHODCALLTYPE
  ActivateCompleted(IActivateAudioInterfaceAsyncOperation* operation) override;

  // Starts the loopback activation of `process_id` with this object as the
  // handler and waits at most `wait` for it. S_OK hands out a client.
  Hresult ActivateAndWait(std::uint32_t process_id, std::chrono::milliseconds wait,
                          ComPtr<IAudioClient>* client);

  // Activators alive in this process, for tests that look for leaks.
  static int live_count();

 private:
  ~AudioInterfaceActivator();

  std::atomic<ULONG> ref_count_{1};
  ComPtr<IUnknown> free_threaded_marshaler_;
  ActivationCompletion completion_;
};
