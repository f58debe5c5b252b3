#include "rizazuvo/capture_worker.h"

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <utility>

#include "rizazuvo/capture_format.h"

namespace {

// Whether anything is at `path`. A path that cannot be looked at counts as
// nothing here, and such a path is never removed below.
bool FileExists(const Utf16String& path) noexcept {
  if (path.empty()) return false;
  try {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::path(path), error);
  } catch (...) {
    return false;  // not convertible to a file-system path
  }
}

void RemoveFile(const Utf16String& path) noexcept {
  try {
    std::error_code error;
    std::filesystem::remove(std::filesystem::path(path), error);
  } catch (...) {
  }
}

// A step that reports success must also have handed out its object.
template <typename T>
Hresult Opened(Hresult hr, const std::unique_ptr<T>& object) {
  if (Succeeded(hr) && !object) return kEPointer;
  return hr;
}

}  // namespace

void DrainCapture(CaptureStream& capture, Mixer& mixer, CaptureSource source) {
  std::uint32_t packet_frames = 0;
  if (Failed(capture.GetNextPacketSize(&packet_frames))) return;
  while (packet_frames > 0) {
    const std::uint8_t* data = nullptr;
    std::uint32_t frames = 0;
    std::uint32_t flags = 0;
    std::uint64_t device_position = 0;
    std::uint64_t time = 0;
    if (Failed(capture.GetBuffer(&data, &frames, &flags, &device_position, &time))) return;
    // Packets are whole frames of 16-bit samples, as the capture format says.
    CapturedPacket packet;
    packet.samples = (flags & kBufferFlagsSilent) != 0 || data == nullptr
                         ? nullptr
                         : reinterpret_cast<const std::int16_t*>(data);
    packet.frames = frames;
    packet.flags = flags;
    packet.time = time;
    if (source == CaptureSource::kMicrophone) {
      mixer.AddMic(packet);
    } else {
      mixer.AddApp(packet);
    }
    capture.ReleaseBuffer(frames);
    if (Failed(capture.GetNextPacketSize(&packet_frames))) return;
  }
}

void RunWorker(CaptureSession* session, std::promise<Hresult> setup_result) {
  CaptureSession& s = *session;
  CapturePlatform& platform = s.platform_;
  // A failed start must not leave a stub file behind, unless the file was
  // the user's before this recording began.
  const bool output_existed = FileExists(s.output_path_);

  // Setup: the first failure decides; whatever opened before it stays in
  // the session for the teardown.
  bool com_initialized = false;
  Hresult hr = platform.InitializeCom();
  if (hr == kComApartmentChanged) {
    hr = kSOk;  // usable, but the apartment is not ours to undo
  } else if (Succeeded(hr)) {
    com_initialized = true;
  }
  if (Succeeded(hr)) {
    hr = platform.StartMediaFoundation();
    if (Succeeded(hr)) s.media_foundation_started_ = true;
  }
  if (Succeeded(hr)) {
    hr = Opened(platform.OpenMicrophone(kMicrophoneClientSettings, *s.mic_event_, &s.mic_stream_),
                s.mic_stream_);
  }
  if (Succeeded(hr)) {
    hr = Opened(platform.ActivateProcessLoopback(s.source_process_id_, kAppLoopbackClientSettings,
                                                 s.timeouts_.activation_wait, *s.app_event_,
                                                 &s.app_stream_),
                s.app_stream_);
  }
  bool writer_attempted = false;
  if (Succeeded(hr)) {
    writer_attempted = true;
    hr = Opened(platform.CreateMediaWriter(s.output_path_, kAacWriterFormat, &s.sink_writer_),
                s.sink_writer_);
    if (Succeeded(hr)) s.mixer_.set_writer(s.sink_writer_.get());
  }
  if (Succeeded(hr)) hr = s.mic_stream_->Start();
  if (Succeeded(hr)) hr = s.app_stream_->Start();
  if (Succeeded(hr)) s.running.exchange(true);

  {
    std::promise<Hresult> report = std::move(setup_result);
    report.set_value(hr);
  }

  if (Succeeded(hr)) {
    const auto service = [&s] {
      if (s.mic_stream_) DrainCapture(*s.mic_stream_, s.mixer_, CaptureSource::kMicrophone);
      if (s.app_stream_) DrainCapture(*s.app_stream_, s.mixer_, CaptureSource::kApp);
    };
    WaitableEvent* const wake_events[] = {s.stop_event_.get(), s.mic_event_.get(),
                                          s.app_event_.get()};
    while (!s.stop_requested.load()) {
      const std::uint32_t woken = WaitableEvent::WaitForAny(wake_events, kCaptureWakeInterval);
      if (woken == 0) break;
      if (woken != 1 && woken != 2 && woken != WaitableEvent::kWaitTimeout) continue;
      service();
      if (s.paused.load()) {
        s.mixer_.DiscardPending();
        s.level.exchange(0.0);
      } else {
        s.mixer_.MixAndWrite(false);
      }
    }
    // What the streams still hold goes into the file, unless paused.
    service();
    if (!s.paused.load()) s.mixer_.MixAndWrite(true);
  }

  // Teardown, after success and failure alike. The events stay open: Stop
  // may be signalling the stop event right now; it closes them after the join.
  if (s.mic_stream_) s.mic_stream_->Stop();
  if (s.app_stream_) s.app_stream_->Stop();
  if (s.sink_writer_) s.sink_writer_->Finalize();
  s.running.exchange(false);
  s.level.exchange(0.0);
  s.ReleaseStreamsAndWriter();
  // The writer has let go of the file; a start that failed once the writer
  // was being made leaves nothing of its own behind.
  if (Failed(hr) && writer_attempted && !output_existed && FileExists(s.output_path_)) {
    RemoveFile(s.output_path_);
  }
  if (s.media_foundation_started_) {
    platform.ShutdownMediaFoundation();
    s.media_foundation_started_ = false;
  }
  if (com_initialized) platform.UninitializeCom();
}
