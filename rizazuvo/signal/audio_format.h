// The one format of the signal path: 48000 Hz, interleaved stereo, signed
// 16-bit frames; media time in 100 ns units.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::uint32_t kSampleRate = 48000;
inline constexpr std::uint32_t kChannels = 2;
inline constexpr std::size_t kMaxChunkFrames = 4800;  // 100 ms
// Media time stamps and durations count 100 ns units; so do capture times.
inline constexpr std::uint64_t kTimeUnitsPerSecond = 10000000;
// While the writer keeps failing, pending audio is capped at its newest
// 30 s: the oldest frames go from both streams alike, so that microphone and
// app stay paired as they were captured (the app may lead by up to 2 s).
// The same cap bounds the silence put in for a single gap, so that a bogus
// time stamp cannot make the recorder allocate without limit.
inline constexpr std::size_t kMaxPendingFramesWhileFailing = 30 * kSampleRate;
