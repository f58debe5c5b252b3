// Where mixed audio goes: the AAC file writer, reached through this
// interface so the mixing and time-stamp rules stay portable. The Windows
// implementation wraps a Media Foundation sink writer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/status.h"

class MediaWriter {
 public:
  virtual ~MediaWriter() = default;
  // One chunk of interleaved 16-bit stereo at 48000 Hz. Times in 100 ns units.
  // A failure leaves the chunk unwritten and returns the first failing step's
  // status unchanged.
  virtual Hresult WriteSample(const std::int16_t* samples, std::size_t frames,
                              std::uint64_t sample_time, std::uint64_t sample_duration) = 0;
  // Completes the file.
  virtual Hresult Finalize() = 0;
};
