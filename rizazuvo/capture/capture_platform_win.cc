// Core Audio capture streams (the default microphone and the process
// loopback), COM and Media Foundation for the worker thread, and the sink
// writer, behind CapturePlatform.
#include <objbase.h>
#include <objidl.h>

#include <new>

#include "base/scoped_win.h"
#include "rizazuvo/capture/audio_interface_activator_win.h"
#include "rizazuvo/capture/audio_sdk_gaps.h"
#include "rizazuvo/capture/audio_thread_registration_win.h"
#include "rizazuvo/capture/capture_platform.h"
#include "rizazuvo/capture/device_watch_win.h"
#include "rizazuvo/output/media_foundation_win.h"
#include "rizazuvo/output/media_writer_win.h"
#include "rizazuvo/channel/windows_platform.h"

namespace {

static_assert(kComApartmentChanged == RPC_E_CHANGED_MODE);
static_assert(kDeviceInvalidated == AUDCLNT_E_DEVICE_INVALIDATED);
static_assert(kBufferFlagsDataDiscontinuity == AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY);
static_assert(kBufferFlagsSilent == AUDCLNT_BUFFERFLAGS_SILENT);
static_assert(kBufferFlagsTimestampError == AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR);
static_assert(kShareModeShared == AUDCLNT_SHAREMODE_SHARED);
static_assert(kStreamFlagsLoopback == AUDCLNT_STREAMFLAGS_LOOPBACK);
static_assert(kStreamFlagsEventCallback == AUDCLNT_STREAMFLAGS_EVENTCALLBACK);
static_assert(kStreamFlagsAutoConvertPcm == AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM);
static_assert(kStreamFlagsSrcDefaultQuality == AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY);
static_assert(kCaptureFormat.format_tag == WAVE_FORMAT_PCM);

WAVEFORMATEX ToWaveFormat(const WaveFormat& format) {
  WAVEFORMATEX wave = {};
  wave.wFormatTag = format.format_tag;
  wave.nChannels = format.channels;
  wave.nSamplesPerSec = format.samples_per_second;
  wave.nAvgBytesPerSec = format.average_bytes_per_second;
  wave.nBlockAlign = format.block_align;
  wave.wBitsPerSample = format.bits_per_sample;
  wave.cbSize = format.extra_size;
  return wave;
}

// One audio client and its capture client; releasing the stream releases both.
class CoreAudioStream final : public CaptureStream {
 public:
  CoreAudioStream(ComPtr<IAudioClient> client, ComPtr<IAudioCaptureClient> capture)
      : client_(std::move(client)), capture_(std::move(capture)) {}
  ~CoreAudioStream() override {
    // The capture client first, as it was obtained from the audio client.
    capture_.Reset();
    client_.Reset();
  }

  Hresult Start() override { return client_->Start(); }
  Hresult Stop() override { return client_->Stop(); }
  Hresult GetNextPacketSize(std::uint32_t* frames) override {
    UINT32 size = 0;
    const HRESULT hr = capture_->GetNextPacketSize(&size);
    *frames = size;
    return hr;
  }
  Hresult GetBuffer(const std::uint8_t** data, std::uint32_t* frames, std::uint32_t* flags,
                    std::uint64_t* device_position, std::uint64_t* time) override {
    BYTE* buffer = nullptr;
    UINT32 count = 0;
    DWORD buffer_flags = 0;
    UINT64 position = 0;
    UINT64 counter_position = 0;
    const HRESULT hr =
        capture_->GetBuffer(&buffer, &count, &buffer_flags, &position, &counter_position);
    *data = buffer;
    *frames = count;
    *flags = buffer_flags;
    *device_position = position;
    *time = counter_position;
    return hr;
  }
  Hresult ReleaseBuffer(std::uint32_t frames) override { return capture_->ReleaseBuffer(frames); }

 private:
  ComPtr<IAudioClient> client_;
  ComPtr<IAudioCaptureClient> capture_;
};

// Initialize with `settings`, SetEventHandle(ready), GetService for the
// capture client; the stream on success. *initialize_failed tells a refused
// Initialize from a later failure.
HRESULT FinishStream(ComPtr<IAudioClient> client, const AudioClientSettings& settings,
                     WaitableEvent& ready, std::unique_ptr<CaptureStream>* stream,
                     bool* initialize_failed = nullptr) {
  const WAVEFORMATEX format = ToWaveFormat(settings.format);
  HRESULT hr =
      client->Initialize(static_cast<AUDCLNT_SHAREMODE>(settings.share_mode), settings.stream_flags,
                         settings.buffer_duration, settings.periodicity, &format, nullptr);
  if (initialize_failed != nullptr) *initialize_failed = FAILED(hr);
  if (FAILED(hr)) return hr;
  hr = client->SetEventHandle(static_cast<HANDLE>(ready.native_handle()));
  if (FAILED(hr)) return hr;
  ComPtr<IAudioCaptureClient> capture;
  hr = client->GetService(__uuidof(IAudioCaptureClient), &capture);
  if (FAILED(hr)) return hr;
  if (!capture) return E_POINTER;
  *stream = std::make_unique<CoreAudioStream>(std::move(client), std::move(capture));
  return hr;
}

class Win32WatchedProcess final : public WatchedProcess {
 public:
  explicit Win32WatchedProcess(ScopedHandle process) : process_(std::move(process)) {}
  // A process object is signalled once the process has exited
  // (learn.microsoft.com/windows/win32/api/synchapi/nf-synchapi-waitforsingleobject).
  bool Running() override { return ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }

 private:
  ScopedHandle process_;
};

class Win32CapturePlatform final : public CapturePlatform {
 public:
  Hresult InitializeCom() override { return ::CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  void UninitializeCom() override { ::CoUninitialize(); }
  // Where Media Foundation is missing (Windows N editions), the failed load
  // is the start's status.
  Hresult StartMediaFoundation() override {
    const MediaFoundationFunctions* mf = nullptr;
    const HRESULT hr = LoadMediaFoundation(&mf);
    if (FAILED(hr)) return hr;
    return mf->MFStartup(MF_VERSION, MFSTARTUP_LITE);
  }
  // Only after a successful start, so the functions are loaded.
  void ShutdownMediaFoundation() override {
    const MediaFoundationFunctions* mf = nullptr;
    if (SUCCEEDED(LoadMediaFoundation(&mf))) mf->MFShutdown();
  }

  std::unique_ptr<PlatformRegistration> RegisterAudioThread() override {
    return AudioThreadRegistration::Register();
  }
  Hresult WatchDefaultMicrophone(WaitableEvent& changed,
                                 std::unique_ptr<PlatformRegistration>* watch) override {
    return WatchDefaultMicrophoneWin(changed, watch);
  }

  Hresult OpenMicrophone(const AudioClientSettings& settings, WaitableEvent& ready,
                         std::unique_ptr<CaptureStream>* stream) override {
    stream->reset();
    ComPtr<IMMDeviceEnumerator> enumerator;
    HRESULT hr = ::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                    __uuidof(IMMDeviceEnumerator), &enumerator);
    if (FAILED(hr)) return hr;
    ComPtr<IMMDevice> device;
    hr = enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, &device);
    if (FAILED(hr)) return hr;
    ComPtr<IAudioClient> client;
    hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, &client);
    if (FAILED(hr)) return hr;
    if (!client) return E_POINTER;
    return FinishStream(std::move(client), settings, ready, stream);
  }

  Hresult ActivateProcessLoopback(std::uint32_t process_id, const AudioClientSettings& settings,
                                  std::chrono::milliseconds completion_wait, WaitableEvent& ready,
                                  std::unique_ptr<CaptureStream>* stream) override {
    stream->reset();
    return OpenLoopbackWithFallback(settings, [&](const AudioClientSettings& tried) {
      // Count 1 is ours; the system takes its own for the completion call,
      // which may come after we stopped waiting.
      auto* activator = new (std::nothrow) AudioInterfaceActivator();
      if (activator == nullptr) return LoopbackAttempt{E_OUTOFMEMORY, false};
      ComPtr<IAudioClient> client;
      const HRESULT hr = activator->ActivateAndWait(process_id, completion_wait, &client);
      activator->Release();
      if (FAILED(hr)) return LoopbackAttempt{hr, false};
      bool refused = false;
      const HRESULT finished = FinishStream(std::move(client), tried, ready, stream, &refused);
      return LoopbackAttempt{finished, refused};
    });
  }

  Hresult OpenProcessWatch(std::uint32_t process_id,
                           std::unique_ptr<WatchedProcess>* process) override {
    process->reset();
    // An id names a process only while it runs, and is then free for reuse
    // (learn.microsoft.com/windows/win32/procthread/process-handles-and-identifiers);
    // an open handle keeps the process object, and with it the id, until it
    // is closed. SYNCHRONIZE is all a wait on it needs
    // (learn.microsoft.com/windows/win32/procthread/process-security-and-access-rights).
    ScopedHandle handle(::OpenProcess(SYNCHRONIZE, FALSE, process_id));
    if (!handle.valid()) return HresultFromWin32(::GetLastError());
    *process = std::make_unique<Win32WatchedProcess>(std::move(handle));
    return S_OK;
  }

  Hresult CreateMediaWriter(const Utf16String& path, const MediaWriterFormat& format,
                            std::unique_ptr<MediaWriter>* writer) override {
    return CreateSinkMediaWriter(path, format, writer);
  }
};

}  // namespace

std::unique_ptr<CapturePlatform> CreateWin32CapturePlatform() {
  return std::make_unique<Win32CapturePlatform>();
}
