// A CapturePlatform for tests and benchmarks. Capture streams deliver the
// packets a test scripts (audio, flagged silent, without data, or endlessly
// repeated), any call can fail, and every call that matters is journaled in
// order with each object handed out and released, so tests can check setup
// and teardown order and that everything is released exactly once.
//
// The test thread scripts and inspects; the worker thread calls. Every
// member is guarded, and the Wait* helpers block until the worker has got
// that far (or a generous safety limit passes, which fails the test).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/status.h"
#include "base/utf.h"
#include "base/waitable_event.h"
#include "rizazuvo/capture/capture_format.h"
#include "rizazuvo/capture/capture_platform.h"
#include "rizazuvo/signal/fake_media_writer.h"
#include "rizazuvo/signal/media_writer.h"

// Only a fault makes a test wait this long.
inline constexpr std::chrono::seconds kFakeCaptureSafetyWait{60};

// The platform calls and releases, in the order they happened.
class FakeCaptureJournal {
 public:
  void Add(std::string entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  int Count(const std::string& entry) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int count = 0;
    for (const std::string& e : entries_) count += e == entry ? 1 : 0;
    return count;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

struct FakePacket {
  std::vector<std::int16_t> samples;  // interleaved stereo, 2 per frame
  std::uint32_t frames = 0;
  std::uint32_t flags = 0;
  bool null_data = false;
  // What GetBuffer reports as the first frame's positions; 0: none.
  std::uint64_t device_position = 0;
  std::uint64_t time = 0;

  static FakePacket Audio(std::vector<std::int16_t> samples) {
    FakePacket packet;
    packet.frames = static_cast<std::uint32_t>(samples.size() / 2);
    packet.samples = std::move(samples);
    return packet;
  }
  // Carries audio bytes, but the flag says they are to be ignored.
  static FakePacket Silent(std::vector<std::int16_t> samples) {
    FakePacket packet = Audio(std::move(samples));
    packet.flags = kBufferFlagsSilent;
    return packet;
  }
  static FakePacket NoData(std::uint32_t frames) {
    FakePacket packet;
    packet.frames = frames;
    packet.null_data = true;
    return packet;
  }
};

enum class FakeStreamCall { kStart, kStop, kGetNextPacketSize, kGetBuffer, kReleaseBuffer };

// The script and record of one capture source (microphone or app). It
// outlives the streams opened over it; each session's stream attaches to it.
class FakeStreamScript {
 public:
  // Makes a packet available and, like the audio engine, signals the
  // stream's event (unless signalling is turned off).
  void Push(FakePacket packet) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(packet));
    if (signal_on_push_ && ready_ != nullptr) ready_->Signal();
    changed_.notify_all();
  }
  void set_signal_on_push(bool signal) {
    std::lock_guard<std::mutex> lock(mutex_);
    signal_on_push_ = signal;
  }
  // Every drain finds `packets_per_wake` copies of `packet`; once drained,
  // the stream signals its event again at once. For throughput runs. With
  // `clock_ppm`, each copy carries the capture time of a stream whose clock
  // runs that many millionths fast, as if the copies followed each other.
  void SetEndless(FakePacket packet, int packets_per_wake,
                  std::optional<double> clock_ppm = std::nullopt) {
    std::lock_guard<std::mutex> lock(mutex_);
    endless_signal_.clear();
    endless_ = std::move(packet);
    packets_per_wake_ = packets_per_wake;
    left_in_wake_ = packets_per_wake;
    endless_clock_ppm_ = clock_ppm;
    endless_frames_ = 0;
    if (ready_ != nullptr) ready_->Signal();
  }
  // The same, but the copies are the successive `packet_frames` of `signal`
  // (interleaved stereo, a whole number of packets), round and round: audio
  // that does not repeat every packet.
  void SetEndlessSignal(std::vector<std::int16_t> signal, std::uint32_t packet_frames,
                        int packets_per_wake, std::optional<double> clock_ppm = std::nullopt) {
    std::lock_guard<std::mutex> lock(mutex_);
    endless_signal_ = std::move(signal);
    endless_signal_at_ = 0;
    endless_ = FakePacket::Audio(std::vector<std::int16_t>(2 * packet_frames));
    packets_per_wake_ = packets_per_wake;
    left_in_wake_ = packets_per_wake;
    endless_clock_ppm_ = clock_ppm;
    endless_frames_ = 0;
    if (ready_ != nullptr) ready_->Signal();
  }
  // From now on the source plays like the audio engine, in real time: each
  // `period` one packet of that length whose frames are all (left, right),
  // the stream's event signalled as each is ready. While nobody reads, the
  // engine keeps `hold` of audio; what overflows is dropped, and the next
  // packet kept is flagged as a discontinuity, see
  // learn.microsoft.com/windows/win32/api/audioclient/ne-audioclient-_audclnt_bufferflags
  // Capture times are on the steady clock, so two live sources line up. A
  // stream opened over the source starts capturing when it is opened.
  void SetLive(std::int16_t left, std::int16_t right,
               std::chrono::milliseconds period = std::chrono::milliseconds(10),
               std::chrono::milliseconds hold = std::chrono::milliseconds(30)) {
    std::lock_guard<std::mutex> lock(mutex_);
    live_ = true;
    live_period_ = period;
    live_hold_packets_ = static_cast<std::size_t>(hold / period);
    const auto frames = static_cast<std::uint32_t>(period.count() * 48);
    live_packet_ = FakePacket::Audio(std::vector<std::int16_t>(std::size_t{frames} * 2));
    for (std::uint32_t f = 0; f < frames; ++f) {
      live_packet_.samples[2 * f] = left;
      live_packet_.samples[2 * f + 1] = right;
    }
    StartLiveLocked();
    if (!live_ticker_.joinable()) {
      live_ticker_ = std::thread([this] {
        std::unique_lock<std::mutex> ticker_lock(mutex_);
        auto next = std::chrono::steady_clock::now();
        while (!live_stop_) {
          next += live_period_;
          if (changed_.wait_until(ticker_lock, next, [this] { return live_stop_; })) break;
          if (ready_ != nullptr) ready_->Signal();
        }
      });
    }
  }
  // Audio a live source dropped because nobody read it in time.
  std::uint64_t live_frames_dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return live_frames_dropped_;
  }
  ~FakeStreamScript() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      live_stop_ = true;
    }
    changed_.notify_all();
    if (live_ticker_.joinable()) live_ticker_.join();
  }

  // The next `times` calls fail with `hr` (-1: until ClearFailures).
  void Fail(FakeStreamCall call, Hresult hr, int times = -1) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_[call] = {hr, times};
  }
  void ClearFailures() {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_.clear();
  }

  int calls(FakeStreamCall call) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = calls_.find(call);
    return it == calls_.end() ? 0 : it->second;
  }
  int failed_calls(FakeStreamCall call) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = failed_.find(call);
    return it == failed_.end() ? 0 : it->second;
  }
  std::size_t queued_packets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
  }
  std::uint64_t frames_released() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_released_;
  }
  // GetBuffer without ReleaseBuffer of the same frames before it, or the
  // other way round: the capture client would refuse these.
  int protocol_errors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return protocol_errors_;
  }

  bool WaitForCalls(FakeStreamCall call, int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kFakeCaptureSafetyWait, [&] { return calls_[call] >= count; });
  }
  bool WaitForFailedCalls(FakeStreamCall call, int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kFakeCaptureSafetyWait, [&] { return failed_[call] >= count; });
  }
  // Until every pushed packet has been taken and released.
  bool WaitUntilDrained() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kFakeCaptureSafetyWait,
                             [&] { return queue_.empty() && held_ == nullptr; });
  }

 private:
  friend class FakeCaptureStream;

  // Under mutex_: counts the call; true (with *hr) when it is to fail.
  bool CallFailsLocked(FakeStreamCall call, Hresult* hr) {
    ++calls_[call];
    changed_.notify_all();
    auto it = failures_.find(call);
    if (it == failures_.end() || it->second.second == 0) return false;
    *hr = it->second.first;
    if (it->second.second > 0) --it->second.second;
    ++failed_[call];
    changed_.notify_all();
    return true;
  }

  // Under mutex_: a stream begins capturing a live source afresh.
  void StartLiveLocked() {
    live_start_ = std::chrono::steady_clock::now();
    live_captured_ = 0;
    live_buffer_.clear();
    live_discontinuity_ = true;
  }
  // Under mutex_: the packets captured by now, kept while there is room.
  void CaptureLiveLocked() {
    if (!live_ || ready_ == nullptr) return;
    const auto captured =
        static_cast<std::uint64_t>((std::chrono::steady_clock::now() - live_start_) / live_period_);
    for (; live_captured_ < captured; ++live_captured_) {
      if (live_buffer_.size() < live_hold_packets_) {
        live_buffer_.push_back(
            {live_captured_, live_discontinuity_ ? kBufferFlagsDataDiscontinuity : 0u});
        live_discontinuity_ = false;
      } else {
        live_frames_dropped_ += live_packet_.frames;
        live_discontinuity_ = true;
      }
    }
  }
  struct LivePacket {
    std::uint64_t index;
    std::uint32_t flags;
  };

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<FakePacket> queue_;
  bool live_ = false;
  bool live_stop_ = false;
  std::chrono::milliseconds live_period_{10};
  std::size_t live_hold_packets_ = 3;
  FakePacket live_packet_;  // handed out with each live packet's times and flags
  std::chrono::steady_clock::time_point live_start_{};
  std::uint64_t live_captured_ = 0;
  std::deque<LivePacket> live_buffer_;
  bool live_discontinuity_ = true;
  std::uint64_t live_frames_dropped_ = 0;
  std::thread live_ticker_;
  // The packet GetBuffer handed out and ReleaseBuffer has not yet taken back.
  const FakePacket* held_ = nullptr;
  std::optional<FakePacket> taken_;  // storage for a held packet from the queue
  std::optional<FakePacket> endless_;
  std::optional<double> endless_clock_ppm_;
  std::uint64_t endless_frames_ = 0;          // frames handed out by the endless source
  std::vector<std::int16_t> endless_signal_;  // empty: endless_ itself, again and again
  std::size_t endless_signal_at_ = 0;         // sample of the next copy
  int packets_per_wake_ = 0;
  int left_in_wake_ = 0;
  bool signal_on_push_ = true;
  WaitableEvent* ready_ = nullptr;  // the open stream's event
  std::map<FakeStreamCall, std::pair<Hresult, int>> failures_;
  std::map<FakeStreamCall, int> calls_;
  std::map<FakeStreamCall, int> failed_;
  std::uint64_t frames_released_ = 0;
  int protocol_errors_ = 0;
};

class FakeCaptureStream : public CaptureStream {
 public:
  FakeCaptureStream(std::string name, FakeStreamScript& script, FakeCaptureJournal& journal,
                    WaitableEvent& ready)
      : name_(std::move(name)), script_(script), journal_(journal) {
    std::lock_guard<std::mutex> lock(script_.mutex_);
    script_.ready_ = &ready;
    script_.held_ = nullptr;
    script_.taken_.reset();
    if (script_.live_) script_.StartLiveLocked();
    // An endless source has audio waiting from the first moment.
    if (script_.endless_) ready.Signal();
  }
  ~FakeCaptureStream() override {
    {
      std::lock_guard<std::mutex> lock(script_.mutex_);
      script_.ready_ = nullptr;
      script_.held_ = nullptr;
      script_.taken_.reset();
      script_.changed_.notify_all();
    }
    journal_.Add(name_ + ".Release");
  }

  Hresult Start() override {
    journal_.Add(name_ + ".Start");
    return Simple(FakeStreamCall::kStart);
  }
  Hresult Stop() override {
    journal_.Add(name_ + ".Stop");
    return Simple(FakeStreamCall::kStop);
  }

  Hresult GetNextPacketSize(std::uint32_t* frames) override {
    std::lock_guard<std::mutex> lock(script_.mutex_);
    Hresult hr = kSOk;
    if (script_.CallFailsLocked(FakeStreamCall::kGetNextPacketSize, &hr)) return hr;
    if (script_.endless_) {
      if (script_.left_in_wake_ > 0) {
        *frames = script_.endless_->frames;
      } else {
        *frames = 0;
        script_.left_in_wake_ = script_.packets_per_wake_;
        if (script_.ready_ != nullptr) script_.ready_->Signal();
      }
      return kSOk;
    }
    if (script_.live_) {
      script_.CaptureLiveLocked();
      *frames = script_.live_buffer_.empty() ? 0 : script_.live_packet_.frames;
      return kSOk;
    }
    *frames = script_.queue_.empty() ? 0 : script_.queue_.front().frames;
    return kSOk;
  }

  Hresult GetBuffer(const std::uint8_t** data, std::uint32_t* frames, std::uint32_t* flags,
                    std::uint64_t* device_position, std::uint64_t* time) override {
    std::lock_guard<std::mutex> lock(script_.mutex_);
    Hresult hr = kSOk;
    if (script_.CallFailsLocked(FakeStreamCall::kGetBuffer, &hr)) return hr;
    if (script_.held_ != nullptr) ++script_.protocol_errors_;
    if (script_.endless_ && script_.left_in_wake_ > 0) {
      --script_.left_in_wake_;
      if (script_.endless_clock_ppm_) {
        // One hour in, so that no time is zero.
        const double rate = 48000.0 * (1.0 + *script_.endless_clock_ppm_ * 1e-6);
        script_.endless_->device_position = script_.endless_frames_;
        script_.endless_->time = static_cast<std::uint64_t>(
            36'000'000'000.0 + static_cast<double>(script_.endless_frames_) * 1e7 / rate);
        script_.endless_frames_ += script_.endless_->frames;
      }
      if (!script_.endless_signal_.empty()) {
        std::vector<std::int16_t>& samples = script_.endless_->samples;
        std::copy_n(script_.endless_signal_.begin() +
                        static_cast<std::ptrdiff_t>(script_.endless_signal_at_),
                    samples.size(), samples.begin());
        script_.endless_signal_at_ =
            (script_.endless_signal_at_ + samples.size()) % script_.endless_signal_.size();
      }
      script_.held_ = &*script_.endless_;
    } else if (script_.live_ && !script_.live_buffer_.empty()) {
      const auto [index, live_flags] = script_.live_buffer_.front();
      FakePacket& packet = script_.live_packet_;
      packet.flags = live_flags;
      packet.device_position = index * packet.frames;
      packet.time = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
              (script_.live_start_ + index * script_.live_period_).time_since_epoch())
              .count());
      script_.held_ = &packet;
    } else if (!script_.queue_.empty()) {
      script_.taken_ = std::move(script_.queue_.front());
      script_.queue_.pop_front();
      script_.held_ = &*script_.taken_;
    } else {
      return static_cast<Hresult>(0x08890001u);  // AUDCLNT_S_BUFFER_EMPTY
    }
    const FakePacket& packet = *script_.held_;
    *data =
        packet.null_data ? nullptr : reinterpret_cast<const std::uint8_t*>(packet.samples.data());
    *frames = packet.frames;
    *flags = packet.flags;
    *device_position = packet.device_position;
    *time = packet.time;
    return kSOk;
  }

  Hresult ReleaseBuffer(std::uint32_t frames) override {
    std::lock_guard<std::mutex> lock(script_.mutex_);
    Hresult hr = kSOk;
    const bool fails = script_.CallFailsLocked(FakeStreamCall::kReleaseBuffer, &hr);
    if (script_.held_ == nullptr || script_.held_->frames != frames) {
      ++script_.protocol_errors_;
    } else if (!fails) {
      script_.frames_released_ += frames;
    }
    if (script_.held_ == &script_.live_packet_ && !script_.live_buffer_.empty()) {
      script_.live_buffer_.pop_front();
    }
    // A failed release still lets go of the packet: the engine would drop it.
    script_.held_ = nullptr;
    script_.taken_.reset();
    script_.changed_.notify_all();
    return fails ? hr : kSOk;
  }

 private:
  Hresult Simple(FakeStreamCall call) {
    std::lock_guard<std::mutex> lock(script_.mutex_);
    Hresult hr = kSOk;
    return script_.CallFailsLocked(call, &hr) ? hr : kSOk;
  }

  const std::string name_;
  FakeStreamScript& script_;
  FakeCaptureJournal& journal_;
};

// Hands writes on to the test's FakeMediaWriter, journals Finalize and its
// own release, and lets tests wait for audio to arrive.
class FakePlatformWriter : public MediaWriter {
 public:
  struct Progress {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t frames = 0;
  };

  FakePlatformWriter(FakeMediaWriter& target, FakeCaptureJournal& journal, Progress& progress,
                     std::filesystem::path file = {})
      : target_(target), journal_(journal), progress_(progress), file_(std::move(file)) {}
  ~FakePlatformWriter() override { journal_.Add("writer.Release"); }

  Hresult WriteSample(const std::int16_t* samples, std::size_t frames, std::uint64_t sample_time,
                      std::uint64_t sample_duration) override {
    const Hresult hr = target_.WriteSample(samples, frames, sample_time, sample_duration);
    if (Succeeded(hr)) {
      std::lock_guard<std::mutex> lock(progress_.mutex);
      progress_.frames += frames;
      progress_.changed.notify_all();
    }
    return hr;
  }
  Hresult Finalize() override {
    journal_.Add("writer.Finalize");
    if (!file_.empty()) {
      std::ofstream(file_, std::ios::binary | std::ios::app) << "finalized";
    }
    return target_.Finalize();
  }

 private:
  FakeMediaWriter& target_;
  FakeCaptureJournal& journal_;
  Progress& progress_;
  const std::filesystem::path file_;  // the file it made, if any
};

// Journals its own end, and runs `on_end` first.
class FakeRegistration : public PlatformRegistration {
 public:
  FakeRegistration(std::string name, FakeCaptureJournal& journal, std::function<void()> on_end = {})
      : name_(std::move(name)), journal_(journal), on_end_(std::move(on_end)) {}
  ~FakeRegistration() override {
    if (on_end_) on_end_();
    journal_.Add(name_);
  }

 private:
  const std::string name_;
  FakeCaptureJournal& journal_;
  std::function<void()> on_end_;
};

class FakeCapturePlatform : public CapturePlatform {
 public:
  enum class Step {
    kCreateEvent,
    kRegisterAudioThread,
    kWatchDefaultMicrophone,
    kInitializeCom,
    kStartMediaFoundation,
    kOpenMicrophone,
    kActivateProcessLoopback,
    kCreateMediaWriter,
  };

  // The step fails with `hr` (for kInitializeCom any status, including the
  // tolerated changed-mode one) until cleared with kSOk.
  void Fail(Step step, Hresult hr) {
    std::lock_guard<std::mutex> lock(mutex_);
    results_[step] = hr;
  }
  // Only the `nth` (1-based) event creation from now on fails.
  void FailEventCreation(int nth, Hresult hr) {
    std::lock_guard<std::mutex> lock(mutex_);
    event_failure_at_ = event_creations_ + nth;
    results_[Step::kCreateEvent] = hr;
  }
  // Runs inside the step, on the calling thread, before it answers.
  void SetHook(Step step, std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hooks_[step] = std::move(hook);
  }

  FakeStreamScript mic;
  FakeStreamScript app;
  FakeMediaWriter writer;  // receives every chunk of every session
  FakeCaptureJournal journal;

  std::uint32_t last_process_id() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_process_id_;
  }
  std::chrono::milliseconds last_activation_wait() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_activation_wait_;
  }
  Utf16String last_output_path() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_output_path_;
  }
  std::uint64_t frames_written() {
    std::lock_guard<std::mutex> lock(progress_.mutex);
    return progress_.frames;
  }
  // Until the writer has accepted at least `frames` frames in total.
  bool WaitForFramesWritten(std::uint64_t frames) {
    std::unique_lock<std::mutex> lock(progress_.mutex);
    return progress_.changed.wait_for(lock, kFakeCaptureSafetyWait,
                                      [&] { return progress_.frames >= frames; });
  }

  Hresult CreateWaitableEvent(WaitableEvent::ResetPolicy policy,
                              std::unique_ptr<WaitableEvent>* event) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++event_creations_;
      if (event_creations_ == event_failure_at_) {
        event->reset();
        return results_[Step::kCreateEvent];
      }
    }
    return WaitableEvent::Create(policy, event);
  }

  Hresult InitializeCom() override { return Enter(Step::kInitializeCom, "InitializeCom"); }
  void UninitializeCom() override { journal.Add("UninitializeCom"); }
  Hresult StartMediaFoundation() override {
    return Enter(Step::kStartMediaFoundation, "StartMediaFoundation");
  }
  void ShutdownMediaFoundation() override { journal.Add("ShutdownMediaFoundation"); }

  // Helper threads enter and leave COM in no fixed order against the
  // worker's calls: counted, not journaled.
  std::unique_ptr<PlatformRegistration> EnterComOnHelperThread() override {
    class Left final : public PlatformRegistration {
     public:
      explicit Left(FakeCapturePlatform& platform) : platform_(platform) {}
      ~Left() override {
        std::lock_guard<std::mutex> lock(platform_.mutex_);
        ++platform_.helper_com_left_;
      }

     private:
      FakeCapturePlatform& platform_;
    };
    std::lock_guard<std::mutex> lock(mutex_);
    ++helper_com_entered_;
    return std::make_unique<Left>(*this);
  }
  int helper_com_entered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return helper_com_entered_;
  }
  int helper_com_left() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return helper_com_left_;
  }

  std::unique_ptr<PlatformRegistration> RegisterAudioThread() override {
    if (Failed(Enter(Step::kRegisterAudioThread, "RegisterAudioThread"))) return nullptr;
    return std::make_unique<FakeRegistration>("RevertAudioThread", journal);
  }

  Hresult WatchDefaultMicrophone(WaitableEvent& changed,
                                 std::unique_ptr<PlatformRegistration>* watch) override {
    const Hresult hr = Enter(Step::kWatchDefaultMicrophone, "WatchDefaultMicrophone");
    if (Failed(hr)) return hr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      default_changed_ = &changed;
    }
    *watch = std::make_unique<FakeRegistration>("watch.Release", journal, [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      default_changed_ = nullptr;
    });
    return hr;
  }

  // Another microphone became the default, as the system tells the watch.
  // False when nobody watches.
  bool ChangeDefaultMicrophone() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (default_changed_ == nullptr) return false;
    default_changed_->Signal();
    return true;
  }

  Hresult OpenMicrophone(const AudioClientSettings& client, WaitableEvent& ready,
                         std::unique_ptr<CaptureStream>* stream) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      last_microphone_settings_ = client;
    }
    const Hresult hr = Enter(Step::kOpenMicrophone, "OpenMicrophone");
    if (Failed(hr)) return hr;
    *stream = std::make_unique<FakeCaptureStream>("mic", mic, journal, ready);
    return hr;
  }

  Hresult ActivateProcessLoopback(std::uint32_t process_id, const AudioClientSettings& client,
                                  std::chrono::milliseconds completion_wait, WaitableEvent& ready,
                                  std::unique_ptr<CaptureStream>* stream) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      last_process_id_ = process_id;
      last_activation_wait_ = completion_wait;
      last_loopback_settings_ = client;
    }
    const Hresult hr = Enter(Step::kActivateProcessLoopback, "ActivateProcessLoopback");
    if (Failed(hr)) return hr;
    *stream = std::make_unique<FakeCaptureStream>("app", app, journal, ready);
    return hr;
  }

  // The recorded process: runs until ExitProcess; counted, not journaled.
  Hresult OpenProcessWatch(std::uint32_t process_id,
                           std::unique_ptr<WatchedProcess>* process) override {
    class Watched final : public WatchedProcess {
     public:
      explicit Watched(FakeCapturePlatform& platform) : platform_(platform) {}
      ~Watched() override {
        std::lock_guard<std::mutex> lock(platform_.mutex_);
        ++platform_.process_closes_;
      }
      bool Running() override {
        std::lock_guard<std::mutex> lock(platform_.mutex_);
        ++platform_.process_polls_;
        return !platform_.process_exited_;
      }

     private:
      FakeCapturePlatform& platform_;
    };
    std::lock_guard<std::mutex> lock(mutex_);
    watched_process_id_ = process_id;
    if (Failed(process_open_result_)) return process_open_result_;
    ++process_opens_;
    *process = std::make_unique<Watched>(*this);
    return kSOk;
  }
  void ExitProcess() {
    std::lock_guard<std::mutex> lock(mutex_);
    process_exited_ = true;
  }
  void set_process_open_result(Hresult hr) {
    std::lock_guard<std::mutex> lock(mutex_);
    process_open_result_ = hr;
  }
  std::uint32_t watched_process_id() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return watched_process_id_;
  }
  int process_opens() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return process_opens_;
  }
  int process_closes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return process_closes_;
  }
  int process_polls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return process_polls_;
  }

  Hresult CreateMediaWriter(const Utf16String& path, const MediaWriterFormat& format,
                            std::unique_ptr<MediaWriter>* media_writer) override {
    bool create_file = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      last_output_path_ = path;
      last_output_type_.assign(format.output_type.begin(), format.output_type.end());
      last_input_type_.assign(format.input_type.begin(), format.input_type.end());
      create_file = create_files_;
    }
    Hresult hr = Enter(Step::kCreateMediaWriter, "CreateMediaWriter");
    // The sink writer cannot make a file without a name.
    if (path.empty()) hr = Failed(hr) ? hr : kEInvalidArg;
    std::filesystem::path file;
    if (create_file && !path.empty()) {
      // Like the sink writer: the file is created (or emptied) first, so a
      // later step of its set-up (the encoder) can fail with the file made.
      file = std::filesystem::path(path);
      std::ofstream(file, std::ios::binary | std::ios::trunc).flush();
    }
    if (Failed(hr)) return hr;
    *media_writer = std::make_unique<FakePlatformWriter>(writer, journal, progress_, file);
    return hr;
  }

  // From now on CreateMediaWriter creates the file at its path, as the real
  // writer does, and Finalize writes a trailer into it.
  void set_create_files(bool create) {
    std::lock_guard<std::mutex> lock(mutex_);
    create_files_ = create;
  }
  AudioClientSettings last_microphone_settings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_microphone_settings_;
  }
  AudioClientSettings last_loopback_settings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_loopback_settings_;
  }
  std::vector<MediaTypeAttribute> last_output_type() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_output_type_;
  }
  std::vector<MediaTypeAttribute> last_input_type() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_input_type_;
  }

 private:
  Hresult Enter(Step step, const char* name) {
    journal.Add(name);
    std::function<void()> hook;
    Hresult hr = kSOk;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto hook_it = hooks_.find(step);
      if (hook_it != hooks_.end()) hook = hook_it->second;
      auto result_it = results_.find(step);
      if (result_it != results_.end()) hr = result_it->second;
    }
    if (hook) hook();
    return hr;
  }

  mutable std::mutex mutex_;
  std::map<Step, Hresult> results_;
  std::map<Step, std::function<void()>> hooks_;
  int event_creations_ = 0;
  int event_failure_at_ = -1;
  std::uint32_t last_process_id_ = 0;
  std::chrono::milliseconds last_activation_wait_{0};
  Utf16String last_output_path_;
  AudioClientSettings last_microphone_settings_{};
  AudioClientSettings last_loopback_settings_{};
  std::vector<MediaTypeAttribute> last_output_type_;
  std::vector<MediaTypeAttribute> last_input_type_;
  bool create_files_ = false;
  std::uint32_t watched_process_id_ = 0;
  Hresult process_open_result_ = kSOk;
  bool process_exited_ = false;
  int process_opens_ = 0;
  int process_closes_ = 0;
  int process_polls_ = 0;
  int helper_com_entered_ = 0;
  int helper_com_left_ = 0;
  WaitableEvent* default_changed_ = nullptr;  // while watched
  FakePlatformWriter::Progress progress_;
};
