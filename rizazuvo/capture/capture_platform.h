// What the capture worker asks of the platform: COM and Media Foundation on
// its thread, the two audio capture streams and the file writer. On Windows
// each call is a thin translation of the Core Audio, COM and Media
// Foundation calls behind it and passes their HRESULTs through unchanged, so
// every decision (order, tolerance, what is released when) stays with the
// worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/status.h"
#include "base/utf.h"
#include "base/waitable_event.h"
#include "rizazuvo/capture/capture_format.h"
#include "rizazuvo/signal/media_writer.h"
#include "rizazuvo/signal/captured_packet.h"

// RPC_E_CHANGED_MODE: the thread already lives in another COM apartment.
inline constexpr Hresult kComApartmentChanged = static_cast<Hresult>(0x80010106u);
// HRESULT_FROM_WIN32(ERROR_BUSY) and HRESULT_FROM_WIN32(WAIT_TIMEOUT).
inline constexpr Hresult kErrorBusy = static_cast<Hresult>(0x800700AAu);
inline constexpr Hresult kWaitTimeoutStatus = static_cast<Hresult>(0x80070102u);
// AUDCLNT_E_DEVICE_INVALIDATED: the endpoint is gone (unplugged, disabled,
// or its driver restarted); its clients must be released and made anew.
inline constexpr Hresult kDeviceInvalidated = static_cast<Hresult>(0x88890004u);

// One opened capture stream in the capture format (PCM, 2 channels, 48000
// frames per second, 16-bit interleaved), after IAudioClient and its
// IAudioCaptureClient. Destroying it releases both. Worker thread only.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;

  virtual Hresult Start() = 0;
  virtual Hresult Stop() = 0;
  // Frames in the next packet, 0 when none is waiting.
  virtual Hresult GetNextPacketSize(std::uint32_t* frames) = 0;
  // The next packet: *data (may be null), *frames, *flags, and the
  // positions of its first frame: *device_position in frames since the
  // stream started, *time (the performance-counter position) in 100 ns
  // units. Must be followed by ReleaseBuffer with the same frame count
  // before the next GetBuffer.
  virtual Hresult GetBuffer(const std::uint8_t** data, std::uint32_t* frames, std::uint32_t* flags,
                            std::uint64_t* device_position, std::uint64_t* time) = 0;
  virtual Hresult ReleaseBuffer(std::uint32_t frames) = 0;
};

// Something the platform keeps up for as long as the object lives, and
// undoes when it is destroyed: a registration for device notifications, or
// the calling thread's place among the audio tasks.
class PlatformRegistration {
 public:
  virtual ~PlatformRegistration() = default;
};

// The recorded process, held open from the start of a recording (on
// Windows a handle with SYNCHRONIZE access), so that its id cannot pass to
// another process while the recording may still activate its loopback
// stream again. Destroying it closes the handle.
class WatchedProcess {
 public:
  virtual ~WatchedProcess() = default;
  // Whether the process has not exited.
  virtual bool Running() = 0;
};

class CapturePlatform {
 private:
  class ComOnThread final : public PlatformRegistration {
   public:
    explicit ComOnThread(CapturePlatform& platform) : platform_(platform) {}
    ~ComOnThread() override { platform_.UninitializeCom(); }

   private:
    CapturePlatform& platform_;
  };

 public:
  virtual ~CapturePlatform() = default;

  // A new unsignalled event, or the status of the failure. The events live
  // on the main thread's side of the session; the streams signal them.
  virtual Hresult CreateWaitableEvent(WaitableEvent::ResetPolicy policy,
                                      std::unique_ptr<WaitableEvent>* event) {
    return WaitableEvent::Create(policy, event);
  }

  // CoInitializeEx(multithreaded) and CoUninitialize for the calling thread.
  virtual Hresult InitializeCom() = 0;
  virtual void UninitializeCom() = 0;
  // MFStartup(MF_VERSION, MFSTARTUP_LITE) and MFShutdown.
  virtual Hresult StartMediaFoundation() = 0;
  virtual void ShutdownMediaFoundation() = 0;

  // COM (multithreaded apartment) for a helper thread of the recording (the
  // file writer's, an opening's) until the registration is destroyed on that
  // same thread. Null when COM refuses; the thread then goes on without it,
  // in the process's implicit multithreaded apartment.
  virtual std::unique_ptr<PlatformRegistration> EnterComOnHelperThread() {
    if (Failed(InitializeCom())) return nullptr;
    return std::make_unique<ComOnThread>(*this);
  }

  // Schedules the calling thread as an audio task (multimedia class
  // scheduler, "Audio") until the registration is destroyed, on that same
  // thread. Null when the system refuses; the thread then runs as before.
  virtual std::unique_ptr<PlatformRegistration> RegisterAudioThread() = 0;

  // Until the registration is destroyed, `changed` is signalled whenever
  // another device becomes the default console capture endpoint, or the
  // last one goes. Needs COM on the calling thread; the registration must be
  // destroyed on a thread that has it too, before `changed` is closed.
  virtual Hresult WatchDefaultMicrophone(WaitableEvent& changed,
                                         std::unique_ptr<PlatformRegistration>* watch) = 0;

  // The default console capture endpoint, its audio client initialised with
  // `client` and set to signal `ready`. On failure nothing is handed out
  // and whatever was made is released; the status is that of the first
  // failing call.
  virtual Hresult OpenMicrophone(const AudioClientSettings& client, WaitableEvent& ready,
                                 std::unique_ptr<CaptureStream>* stream) = 0;

  // The process-loopback stream of `process_id` and its descendants,
  // activated asynchronously; the completion is awaited for at most
  // `completion_wait` (kWaitTimeoutStatus when it does not come), then the
  // client is initialised with `client` and set to signal `ready`. Same
  // failure rules as OpenMicrophone.
  virtual Hresult ActivateProcessLoopback(std::uint32_t process_id,
                                          const AudioClientSettings& client,
                                          std::chrono::milliseconds completion_wait,
                                          WaitableEvent& ready,
                                          std::unique_ptr<CaptureStream>* stream) = 0;

  // Holds `process_id` open to learn whether it still runs. On failure
  // nothing is handed out; the status is that of the failing call.
  virtual Hresult OpenProcessWatch(std::uint32_t process_id,
                                   std::unique_ptr<WatchedProcess>* process) = 0;

  // The file writer for `path`, its stream and input media types set from
  // `format` in table order, already writing. Same failure rules.
  virtual Hresult CreateMediaWriter(const Utf16String& path, const MediaWriterFormat& format,
                                    std::unique_ptr<MediaWriter>* writer) = 0;
};
