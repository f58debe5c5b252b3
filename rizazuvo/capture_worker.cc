#include "rizazuvo/capture_worker.h"

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <utility>

#include "rizazuvo/capture_format.h"
#include "rizazuvo/writer_queue.h"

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

Hresult DrainCapture(CaptureStream& capture, Mixer& mixer, CaptureSource source) {
  std::uint32_t packet_frames = 0;
  Hresult hr = capture.GetNextPacketSize(&packet_frames);
  if (Failed(hr)) return hr;
  while (packet_frames > 0) {
    const std::uint8_t* data = nullptr;
    std::uint32_t frames = 0;
    std::uint32_t flags = 0;
    std::uint64_t device_position = 0;
    std::uint64_t time = 0;
    hr = capture.GetBuffer(&data, &frames, &flags, &device_position, &time);
    if (Failed(hr)) return hr;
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
    hr = capture.ReleaseBuffer(frames);
    if (Failed(hr)) return hr;
    hr = capture.GetNextPacketSize(&packet_frames);
    if (Failed(hr)) return hr;
  }
  return kSOk;
}

namespace {

// Keeps the recording on the default microphone: after the default changes
// or the stream in use is lost, the old stream goes and the new default is
// opened; while none can be opened, it is tried again every so often. The
// time without a microphone is silence in its track.
class MicrophoneFollower {
 public:
  MicrophoneFollower(CapturePlatform& platform, std::unique_ptr<CaptureStream>& stream,
                     WaitableEvent& ready, Mixer& mixer, std::chrono::milliseconds retry)
      : platform_(platform), stream_(stream), ready_(ready), mixer_(mixer), retry_(retry) {}

  // The default changed: switch at the next chance.
  void DefaultChanged() { switch_due_ = true; }

  // Drains the microphone; a stream that reports itself gone is replaced.
  void Drain() {
    if (!stream_) return;
    if (DrainCapture(*stream_, mixer_, CaptureSource::kMicrophone) == kDeviceInvalidated) {
      switch_due_ = true;
    }
  }

  // Switches when due and not waiting to try again.
  void SwitchIfDue() {
    if (!switch_due_ || std::chrono::steady_clock::now() < next_try_) return;
    if (stream_) {
      stream_->Stop();
      stream_.reset();
    }
    std::unique_ptr<CaptureStream> opened;
    Hresult hr = platform_.OpenMicrophone(kMicrophoneClientSettings, ready_, &opened);
    if (Succeeded(hr) && !opened) hr = kEPointer;
    if (Succeeded(hr)) hr = opened->Start();
    if (Failed(hr)) {
      // No microphone now (or it went again at once): the app goes on
      // against silence, and the default is tried again in a while.
      next_try_ = std::chrono::steady_clock::now() + retry_;
      return;
    }
    stream_ = std::move(opened);
    switch_due_ = false;
    mixer_.MicrophoneChanged();
  }

 private:
  CapturePlatform& platform_;
  std::unique_ptr<CaptureStream>& stream_;
  WaitableEvent& ready_;
  Mixer& mixer_;
  const std::chrono::milliseconds retry_;
  bool switch_due_ = false;
  std::chrono::steady_clock::time_point next_try_{};
};

}  // namespace

void RunWorker(CaptureSession* session, std::promise<Hresult> setup_result) {
  CaptureSession& s = *session;
  CapturePlatform& platform = s.platform_;
  // Ahead of ordinary work, so that the engine's buffers are read in time
  // on a loaded machine; if the system refuses, the thread runs as before.
  std::unique_ptr<PlatformRegistration> audio_thread = platform.RegisterAudioThread();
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
  std::unique_ptr<PlatformRegistration> default_watch;
  if (Succeeded(hr)) {
    hr = platform.StartMediaFoundation();
    if (Succeeded(hr)) s.media_foundation_started_ = true;
  }
  if (Succeeded(hr)) {
    // Without notifications the recording keeps the microphone it opens,
    // and still changes over when that one is lost.
    platform.WatchDefaultMicrophone(*s.microphone_changed_event_, &default_watch);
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
  }
  if (Succeeded(hr)) {
    // The file is written on a thread of its own, so that neither the sink
    // writer's throttling nor a slow disk holds up the capture streams.
    hr = Opened(WriterQueue::Create(platform, *s.sink_writer_, {}, &s.writer_queue_),
                s.writer_queue_);
  }
  if (Succeeded(hr)) {
    // Each chunk also goes to the recording's journal as soon as it is
    // mixed, whatever the writer does: the file is rebuilt from it if this
    // recording never completes it.
    s.OpenJournal();
    s.writer_queue_->set_tap(&s.journal_tap_);
    s.mixer_.set_writer(s.writer_queue_.get());
  }
  if (Succeeded(hr)) hr = s.mic_stream_->Start();
  if (Succeeded(hr)) hr = s.app_stream_->Start();
  if (Succeeded(hr)) s.running.exchange(true);

  {
    std::promise<Hresult> report = std::move(setup_result);
    report.set_value(hr);
  }

  if (Succeeded(hr)) {
    MicrophoneFollower microphone(platform, s.mic_stream_, *s.mic_event_, s.mixer_,
                                  s.timeouts_.microphone_retry);
    const auto service = [&s, &microphone] {
      microphone.Drain();
      if (s.app_stream_) DrainCapture(*s.app_stream_, s.mixer_, CaptureSource::kApp);
    };
    WaitableEvent* const wake_events[] = {s.stop_event_.get(), s.mic_event_.get(),
                                          s.app_event_.get(), s.microphone_changed_event_.get()};
    constexpr std::uint32_t kMicrophoneChanged = 3;
    while (!s.stop_requested.load()) {
      const std::uint32_t woken = WaitableEvent::WaitForAny(wake_events, kCaptureWakeInterval);
      if (woken == 0) break;
      if (woken == kMicrophoneChanged) microphone.DefaultChanged();
      if (woken > kMicrophoneChanged && woken != WaitableEvent::kWaitTimeout) continue;
      // What the old microphone still holds goes in before it is let go.
      service();
      microphone.SwitchIfDue();
      if (s.paused.load()) {
        s.mixer_.DiscardPending();
        s.level.exchange(0.0);
      } else {
        s.mixer_.MixAndWrite(false);
      }
    }
    // What the streams still hold goes into the file, unless paused. A
    // microphone that changes now is not followed any more.
    service();
    if (!s.paused.load()) s.mixer_.MixAndWrite(true);
  }

  // Teardown, after success and failure alike. The events stay open: Stop
  // may be signalling the stop event right now; it closes them after the join.
  default_watch.reset();
  if (s.mic_stream_) s.mic_stream_->Stop();
  if (s.app_stream_) s.app_stream_->Stop();
  // The queue writes what it holds, then finalises the file.
  Hresult finalized = kSOk;
  if (s.writer_queue_) {
    finalized = s.writer_queue_->Finalize();
  } else if (s.sink_writer_) {
    finalized = s.sink_writer_->Finalize();
  }
  s.running.exchange(false);
  s.level.exchange(0.0);
  const bool start_failed = Failed(hr) || s.start_abandoned_.load();
  const std::uint64_t dropped = s.writer_queue_ ? s.writer_queue_->frames_dropped() : 0;
  s.ReleaseStreamsAndWriter();
  // Only once the writer has let go of the file may a rebuild replace it.
  s.CloseJournal(start_failed, finalized, dropped);
  // The writer has let go of the file; a start that failed (or that the
  // caller stopped waiting for) once the writer was being made leaves
  // nothing of its own behind.
  if (start_failed && writer_attempted && !output_existed && FileExists(s.output_path_)) {
    RemoveFile(s.output_path_);
  }
  if (s.media_foundation_started_) {
    platform.ShutdownMediaFoundation();
    s.media_foundation_started_ = false;
  }
  if (com_initialized) platform.UninitializeCom();
  audio_thread.reset();
}
