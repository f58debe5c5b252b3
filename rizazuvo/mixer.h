// The pending microphone and app audio of one recording, mixed with
// saturation into chunks of at most 100 ms, metered and time-stamped on the
// sample clock. Worker thread only, except `level`, which the main thread reads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/status.h"
#include "rizazuvo/media_writer.h"

inline constexpr std::uint32_t kSampleRate = 48000;
inline constexpr std::uint32_t kChannels = 2;
inline constexpr std::size_t kMaxChunkFrames = 4800;  // 100 ms
// Media time stamps and durations count 100 ns units.
inline constexpr std::uint64_t kTimeUnitsPerSecond = 10000000;
// App audio further ahead of the microphone than this means the microphone
// has stopped delivering; the app audio is then written against silence
// until the microphone delivers again or the recording is paused: a pause
// drops everything pending, so after it the microphone paces again.
inline constexpr std::size_t kMaxAppLeadFrames = 2 * kSampleRate;
// While the writer keeps failing, pending audio is capped at its newest
// 30 s: the oldest frames go from both streams alike, so that microphone and
// app stay paired as they were captured (the app may lead by up to 2 s).
inline constexpr std::size_t kMaxPendingFramesWhileFailing = 30 * kSampleRate;

// Interleaved stereo samples waiting to be written. Consuming from the front
// only advances an offset; the consumed part is reclaimed on a later append
// once it is at least as large as what remains, so every sample is moved at
// most once on average however long the backlog.
class PendingAudio {
 public:
  // `samples` null appends silence.
  void Append(const std::int16_t* samples, std::size_t frames);
  // Drops up to `frames` frames from the front.
  void Consume(std::size_t frames);
  void Clear();

  std::size_t frames() const { return (data_.size() - offset_) / kChannels; }
  std::size_t sample_count() const { return data_.size() - offset_; }
  const std::int16_t* samples() const { return data_.data() + offset_; }
  std::size_t capacity_bytes() const { return data_.capacity() * sizeof(std::int16_t); }

 private:
  std::vector<std::int16_t> data_;
  std::size_t offset_ = 0;  // samples already consumed at the front of data_
};

class Mixer {
 public:
  // `writer` may be null (nothing is written); `level` is the session's and
  // may be null.
  Mixer(MediaWriter* writer, std::atomic<double>* level);

  void set_writer(MediaWriter* writer);

  // Whole interleaved stereo frames; `samples` null appends silence.
  void AppendMic(const std::int16_t* samples, std::size_t frames);
  void AppendApp(const std::int16_t* samples, std::size_t frames);
  // Paused: pending audio is dropped, and a microphone stall ends with it.
  void DiscardPending();
  // A new recording: nothing pending, the sample clock back at 0.
  void Reset();

  // Writes what the microphone paces (everything left when `final`).
  Hresult MixAndWrite(bool final);
  // One chunk at the current place on the sample clock.
  Hresult WriteChunk(const std::int16_t* chunk, std::size_t frames);

  std::size_t mic_pending_frames() const;
  std::size_t app_pending_frames() const;
  std::uint64_t frames_written() const;
  // Memory held by both pending arrays.
  std::size_t pending_capacity_bytes() const;

 private:
  // Mixes the first `frames` frames of both streams into chunk_; returns the
  // chunk's peak magnitude (0 to 32768).
  int MixChunk(std::size_t frames);
  // Drops the same number of the oldest frames from both streams until
  // neither holds more than the cap.
  void KeepNewestWhileFailing();

  MediaWriter* writer_;
  std::atomic<double>* level_;
  PendingAudio mic_;
  PendingAudio app_;
  std::vector<std::int16_t> chunk_;
  std::uint64_t frames_written_ = 0;
  // Set once the app ran the full lead ahead; cleared when the microphone
  // delivers again.
  bool mic_stalled_ = false;
  // The last write failed and none has succeeded since.
  bool writes_failing_ = false;
};
