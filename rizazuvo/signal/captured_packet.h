// One packet as a capture stream delivers it, with the flags and the capture
// time that IAudioCaptureClient::GetBuffer reports.
#pragma once

#include <cstddef>
#include <cstdint>

// AUDCLNT_BUFFERFLAGS_*: the packet does not follow on from the previous
// one; it is silence whatever it holds; its time is uncertain.
inline constexpr std::uint32_t kBufferFlagsDataDiscontinuity = 0x1;
inline constexpr std::uint32_t kBufferFlagsSilent = 0x2;
inline constexpr std::uint32_t kBufferFlagsTimestampError = 0x4;

struct CapturedPacket {
  const std::int16_t* samples = nullptr;  // interleaved stereo; null: silence
  std::size_t frames = 0;
  std::uint32_t flags = 0;
  // Performance-counter position of the first frame in 100 ns units, as
  // GetBuffer reports it; 0: none.
  std::uint64_t time = 0;
};
