#include "rizazuvo/signal/pending_audio.h"

#include <algorithm>

namespace {

// An emptied array bigger than a normal recording ever needs (the app's lead
// plus a margin) gives its memory back, so one long backlog does not pin its
// peak for the rest of the recording.
constexpr std::size_t kKeptCapacitySamples = 3 * kSampleRate * kChannels;

void ReleaseIfOversized(std::vector<std::int16_t>& data) {
  if (data.empty() && data.capacity() > kKeptCapacitySamples) {
    std::vector<std::int16_t>().swap(data);
  }
}

}  // namespace

void PendingAudio::Reclaim() {
  if (offset_ > 0 && offset_ >= data_.size() - offset_) {
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(offset_));
    offset_ = 0;
  }
}

void PendingAudio::Append(const std::int16_t* samples, std::size_t frames) {
  if (frames == 0) return;
  Reclaim();
  const std::size_t count = frames * kChannels;
  if (samples == nullptr) {
    data_.resize(data_.size() + count);  // value-initialised: silence
  } else {
    data_.insert(data_.end(), samples, samples + count);
  }
}

std::int16_t* PendingAudio::Grow(std::size_t frames) {
  Reclaim();
  const std::size_t old_size = data_.size();
  data_.resize(old_size + frames * kChannels);
  return data_.data() + old_size;
}

void PendingAudio::Shrink(std::size_t frames) {
  data_.resize(data_.size() - std::min(frames * kChannels, sample_count()));
}

void PendingAudio::Consume(std::size_t frames) {
  const std::size_t count = frames * kChannels;
  if (count >= sample_count()) {
    Clear();
  } else {
    offset_ += count;
  }
}

void PendingAudio::Clear() {
  data_.clear();
  offset_ = 0;
  ReleaseIfOversized(data_);
}
