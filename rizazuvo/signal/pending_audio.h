// Interleaved stereo samples waiting for the next stage. Consuming from the
// front only advances an offset; the consumed part is reclaimed on a later
// append once it is at least as large as what remains, so every sample is
// moved at most once on average however long the backlog.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rizazuvo/signal/audio_format.h"

class PendingAudio {
 public:
  // `samples` null appends silence.
  void Append(const std::int16_t* samples, std::size_t frames);
  // Room for `frames` more frames at the end, filled with silence, for the
  // caller to write into.
  std::int16_t* Grow(std::size_t frames);
  // Gives back the last `frames` frames (what a Grow did not need).
  void Shrink(std::size_t frames);
  // Drops up to `frames` frames from the front.
  void Consume(std::size_t frames);
  void Clear();

  std::size_t frames() const { return (data_.size() - offset_) / kChannels; }
  std::size_t sample_count() const { return data_.size() - offset_; }
  const std::int16_t* samples() const { return data_.data() + offset_; }
  std::size_t capacity_bytes() const { return data_.capacity() * sizeof(std::int16_t); }

 private:
  void Reclaim();

  std::vector<std::int16_t> data_;
  std::size_t offset_ = 0;  // samples already consumed at the front of data_
};
