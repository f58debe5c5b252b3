#include "rizazuvo/capture/capture_worker.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "rizazuvo/capture/capture_format.h"
#include "rizazuvo/output/writer_queue.h"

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

// One opening of a capture stream on a helper thread of its own, so that
// an opening that takes seconds (a Bluetooth headset changing its profile,
// an activation that waits for its completion) never holds up the worker,
// which goes on servicing the other stream. The helper opens and starts
// the stream and signals `wake`; the worker takes the stream when done().
class StreamOpening {
 public:
  using Open = std::function<Hresult(std::unique_ptr<CaptureStream>*)>;

  // Null when no thread can be made: counts as a failed attempt.
  static std::unique_ptr<StreamOpening> Begin(CapturePlatform& platform, WaitableEvent& wake,
                                              Open open) {
    try {
      auto opening = std::unique_ptr<StreamOpening>(new StreamOpening());
      opening->thread_ = std::thread(&StreamOpening::Run, opening.get(), std::ref(platform),
                                     std::ref(wake), std::move(open));
      return opening;
    } catch (const std::system_error&) {
      return nullptr;
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

  // Waits for the helper; a stream it opened and nobody took is stopped
  // and released (on the helper's side, which has COM).
  ~StreamOpening() {
    abandoned_.store(true);
    if (thread_.joinable()) thread_.join();
    // Finished after the helper's last look at the flag.
    if (stream_) {
      stream_->Stop();
      stream_.reset();
    }
  }

  bool done() const { return done_.load(); }
  // Once done: the status, and on success the started stream.
  Hresult Take(std::unique_ptr<CaptureStream>* stream) {
    thread_.join();
    *stream = std::move(stream_);
    return result_;
  }
  // The stream is no longer wanted; the destructor still waits for the helper.
  void Abandon() { abandoned_.store(true); }

 private:
  StreamOpening() = default;

  void Run(CapturePlatform& platform, WaitableEvent& wake, const Open& open) {
    std::unique_ptr<PlatformRegistration> com = platform.EnterComOnHelperThread();
    std::unique_ptr<CaptureStream> stream;
    Hresult hr = Opened(open(&stream), stream);
    if (Succeeded(hr)) hr = stream->Start();
    if (Failed(hr)) {
      stream.reset();
    } else if (abandoned_.load()) {
      stream->Stop();
      stream.reset();
    }
    stream_ = std::move(stream);
    result_ = hr;
    // The join in Take or in the destructor orders these for the worker.
    done_.store(true);
    wake.Signal();
    com.reset();
  }

  std::thread thread_;
  std::atomic<bool> abandoned_{false};
  std::atomic<bool> done_{false};
  std::unique_ptr<CaptureStream> stream_;
  Hresult result_ = kEUnexpected;
};

// The openings of one stream, one at a time: the one under way, and when
// the next may begin, a retry interval after one that failed.
class Reopening {
 public:
  explicit Reopening(std::chrono::milliseconds retry) : retry_(retry) {}

  bool under_way() const { return opening_ != nullptr; }
  // None is under way, and none failed within the retry interval.
  bool may_begin() const { return !opening_ && std::chrono::steady_clock::now() >= next_try_; }
  // The next may begin at once, however the last one ended.
  void AllowNow() { next_try_ = {}; }

  // True once the opening under way has finished: `opened` then holds its
  // started stream, or null when it failed.
  bool Finished(std::unique_ptr<CaptureStream>* opened) {
    if (!opening_ || !opening_->done()) return false;
    const Hresult hr = opening_->Take(opened);
    opening_.reset();
    if (Failed(hr)) next_try_ = std::chrono::steady_clock::now() + retry_;
    return true;
  }

  void Begin(CapturePlatform& platform, WaitableEvent& wake, StreamOpening::Open open) {
    opening_ = StreamOpening::Begin(platform, wake, std::move(open));
    if (!opening_) next_try_ = std::chrono::steady_clock::now() + retry_;
  }

  // At the stop: an opening under way is no longer wanted.
  void Abandon() {
    if (opening_) opening_->Abandon();
  }

 private:
  const std::chrono::milliseconds retry_;
  std::chrono::steady_clock::time_point next_try_{};
  std::unique_ptr<StreamOpening> opening_;
};

// Keeps the recording on the default microphone: after the default changes
// or the stream in use is lost, the old stream goes and the new default is
// opened off the worker thread, then swapped in; while none can be opened,
// it is tried again every so often. The time without a microphone is
// silence in its track.
class MicrophoneFollower {
 public:
  MicrophoneFollower(CapturePlatform& platform, std::unique_ptr<CaptureStream>& stream,
                     WaitableEvent& ready, Mixer& mixer, std::chrono::milliseconds retry)
      : platform_(platform), stream_(stream), ready_(ready), mixer_(mixer), reopening_(retry) {}

  // The default changed: switch at the next chance, and once more after an
  // opening under way, which may have found the old default.
  void DefaultChanged() {
    switch_due_ = true;
    if (reopening_.under_way()) changed_while_opening_ = true;
  }

  // Drains the microphone; a stream that reports itself gone is replaced.
  void Drain() {
    if (!stream_) return;
    if (DrainCapture(*stream_, mixer_, CaptureSource::kMicrophone) == kDeviceInvalidated) {
      switch_due_ = true;
    }
  }

  // Takes a finished opening, or begins one when due and not waiting to
  // try again.
  void SwitchIfDue() {
    std::unique_ptr<CaptureStream> opened;
    if (reopening_.Finished(&opened)) {
      // None opened: no microphone now (or it went again at once). The app
      // goes on against silence, and the default is tried again in a while.
      if (!opened) return;
      stream_ = std::move(opened);
      switch_due_ = std::exchange(changed_while_opening_, false);
      mixer_.MicrophoneChanged();
      return;
    }
    if (!switch_due_ || !reopening_.may_begin()) return;
    if (stream_) {
      stream_->Stop();
      stream_.reset();
    }
    CapturePlatform& platform = platform_;
    WaitableEvent& ready = ready_;
    reopening_.Begin(platform, ready, [&platform, &ready](auto* stream) {
      return platform.OpenMicrophone(kMicrophoneClientSettings, ready, stream);
    });
  }

  void Abandon() { reopening_.Abandon(); }

 private:
  CapturePlatform& platform_;
  std::unique_ptr<CaptureStream>& stream_;
  WaitableEvent& ready_;
  Mixer& mixer_;
  Reopening reopening_;
  bool switch_due_ = false;
  bool changed_while_opening_ = false;
};

// Keeps the app's loopback stream: when any of its calls fails (the
// stream reports itself gone, AUDCLNT_E_DEVICE_INVALIDATED, after which
// the client must be released and made anew:
// learn.microsoft.com/windows/win32/coreaudio/recovering-from-an-invalid-device-error),
// it is let go and activated anew for the same process,
// off the worker thread, right away and then every retry interval for as
// long as the process runs. Once it has exited, the app's track stays
// silent. The time between is silence in the app's track.
class AppStreamFollower {
 public:
  AppStreamFollower(CapturePlatform& platform, std::unique_ptr<CaptureStream>& stream,
                    WaitableEvent& ready, Mixer& mixer, WatchedProcess* process,
                    std::uint32_t process_id, std::chrono::milliseconds activation_wait,
                    std::chrono::milliseconds retry)
      : platform_(platform),
        stream_(stream),
        ready_(ready),
        mixer_(mixer),
        process_(process),
        process_id_(process_id),
        activation_wait_(activation_wait),
        reopening_(retry) {}

  void Drain() {
    if (!stream_) return;
    if (Failed(DrainCapture(*stream_, mixer_, CaptureSource::kApp))) {
      stream_->Stop();
      stream_.reset();
      // Without the process held, its id may name another process by now.
      lost_ = process_ != nullptr;
      reopening_.AllowNow();
    }
  }

  void ReactivateIfDue() {
    std::unique_ptr<CaptureStream> opened;
    if (reopening_.Finished(&opened)) {
      if (!opened) return;
      stream_ = std::move(opened);
      lost_ = false;
      mixer_.AppStreamRestarted();
      return;
    }
    if (!lost_ || !reopening_.may_begin()) return;
    if (!process_->Running()) {
      lost_ = false;  // the app has exited: silence from now on
      return;
    }
    CapturePlatform& platform = platform_;
    WaitableEvent& ready = ready_;
    const std::uint32_t process_id = process_id_;
    const std::chrono::milliseconds wait = activation_wait_;
    reopening_.Begin(platform, ready, [&platform, &ready, process_id, wait](auto* stream) {
      return platform.ActivateProcessLoopback(process_id, kAppLoopbackClientSettings, wait, ready,
                                              stream);
    });
  }

  void Abandon() { reopening_.Abandon(); }

 private:
  CapturePlatform& platform_;
  std::unique_ptr<CaptureStream>& stream_;
  WaitableEvent& ready_;
  Mixer& mixer_;
  WatchedProcess* const process_;
  const std::uint32_t process_id_;
  const std::chrono::milliseconds activation_wait_;
  Reopening reopening_;
  bool lost_ = false;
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
    // Held from before the activation, so that a later activation is for
    // this same process. Without it the recording goes on, but a lost app
    // stream is not activated again.
    platform.OpenProcessWatch(s.source_process_id_, &s.source_process_);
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

  // Declared out here: an opening under way when the stop comes is waited
  // for only after the file is finished.
  std::optional<MicrophoneFollower> microphone;
  std::optional<AppStreamFollower> app;
  if (Succeeded(hr)) {
    microphone.emplace(platform, s.mic_stream_, *s.mic_event_, s.mixer_,
                       s.timeouts_.microphone_retry);
    app.emplace(platform, s.app_stream_, *s.app_event_, s.mixer_, s.source_process_.get(),
                s.source_process_id_, s.timeouts_.activation_wait, s.timeouts_.app_retry);
    const auto service = [&microphone, &app] {
      microphone->Drain();
      app->Drain();
    };
    WaitableEvent* const wake_events[] = {s.stop_event_.get(), s.mic_event_.get(),
                                          s.app_event_.get(), s.microphone_changed_event_.get()};
    constexpr std::uint32_t kMicrophoneChanged = 3;
    while (!s.stop_requested.load()) {
      const std::uint32_t woken = WaitableEvent::WaitForAny(wake_events, kCaptureWakeInterval);
      if (woken == 0) break;
      if (woken == kMicrophoneChanged) microphone->DefaultChanged();
      if (woken > kMicrophoneChanged && woken != WaitableEvent::kWaitTimeout) continue;
      // What the old streams still hold goes in before they are let go.
      service();
      microphone->SwitchIfDue();
      app->ReactivateIfDue();
      if (s.paused.load()) {
        s.mixer_.DiscardPending();
        s.level.exchange(0.0);
      } else {
        s.mixer_.MixAndWrite(false);
      }
    }
    // What the streams still hold goes into the file, unless paused. A
    // microphone that changes now is not followed any more.
    microphone->Abandon();
    app->Abandon();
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
  // The file is complete; now an opening still under way is waited for,
  // and whatever it opened is released.
  microphone.reset();
  app.reset();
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
