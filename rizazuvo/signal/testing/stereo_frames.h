// Interleaved stereo test audio for the signal path's stage tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

using Samples = std::vector<std::int16_t>;

// `count` frames of one value per channel.
inline Samples Frames(std::size_t count, std::int16_t left, std::int16_t right) {
  Samples samples;
  samples.reserve(2 * count);
  for (std::size_t i = 0; i < count; ++i) {
    samples.push_back(left);
    samples.push_back(right);
  }
  return samples;
}
