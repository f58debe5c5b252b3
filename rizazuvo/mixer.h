// The pending microphone and app audio of one recording, mixed with
// saturation into chunks of at most 100 ms, metered and time-stamped on the
// sample clock. Worker thread only, except `level`, which the main thread reads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/status.h"
#include "rizazuvo/media_writer.h"

inline constexpr std::uint32_t kSampleRate = 48000;
inline constexpr std::uint32_t kChannels = 2;
inline constexpr std::size_t kMaxChunkFrames = 4800;  // 100 ms

class Mixer {
 public:
  // `writer` may be null (nothing is written); `level` is the session's.
  Mixer(MediaWriter* writer, std::atomic<double>* level);

  void set_writer(MediaWriter* writer);

  // Whole interleaved stereo frames; `samples` null appends silence.
  void AppendMic(const std::int16_t* samples, std::size_t frames);
  void AppendApp(const std::int16_t* samples, std::size_t frames);
  // Paused: pending audio is dropped.
  void DiscardPending();

  // Writes what the microphone paces (everything left when `final`).
  Hresult MixAndWrite(bool final);
  // One chunk at the current place on the sample clock.
  Hresult WriteChunk(const std::int16_t* chunk, std::size_t frames);

  std::size_t mic_pending_frames() const;
  std::size_t app_pending_frames() const;
  std::uint64_t frames_written() const;
};
