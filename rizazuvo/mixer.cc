#include "rizazuvo/mixer.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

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

// The saturating sum of two sample runs into `out`; [low, high] is widened to
// cover every sum.
void MixSaturated(const std::int16_t* mic, const std::int16_t* app, std::int16_t* out,
                  std::size_t count, std::int16_t& high, std::int16_t& low) {
  std::size_t i = 0;
#if defined(__SSE2__) || defined(_M_X64)
  // Saturating addition is one instruction here; compilers do not find it
  // from portable code.
  __m128i highs = _mm_set1_epi16(high);
  __m128i lows = _mm_set1_epi16(low);
  for (; i + 16 <= count; i += 16) {
    const __m128i a = _mm_adds_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mic + i)),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(app + i)));
    const __m128i b =
        _mm_adds_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mic + i + 8)),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(app + i + 8)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), b);
    highs = _mm_max_epi16(highs, _mm_max_epi16(a, b));
    lows = _mm_min_epi16(lows, _mm_min_epi16(a, b));
  }
  std::int16_t lanes[8];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), highs);
  high = *std::max_element(lanes, lanes + 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), lows);
  low = *std::min_element(lanes, lanes + 8);
#endif
  for (; i < count; ++i) {
    // Kept in 16-bit lanes so that it vectorises well where the loop above is
    // not built: the wrapped sum overflowed when both addends share a sign
    // that it lacks, and then becomes the limit of that sign.
    const auto x = static_cast<std::uint16_t>(mic[i]);
    const auto y = static_cast<std::uint16_t>(app[i]);
    const auto wrapped = static_cast<std::uint16_t>(x + y);
    const auto overflow =
        static_cast<std::uint16_t>(static_cast<std::int16_t>(~(x ^ y) & (x ^ wrapped)) >> 15);
    const auto limit = static_cast<std::uint16_t>((mic[i] >> 15) ^ 0x7FFF);
    const auto sample = static_cast<std::int16_t>((wrapped & ~overflow) | (limit & overflow));
    out[i] = sample;
    high = sample > high ? sample : high;
    low = sample < low ? sample : low;
  }
}

}  // namespace

void PendingAudio::Append(const std::int16_t* samples, std::size_t frames) {
  if (frames == 0) return;
  if (offset_ > 0 && offset_ >= data_.size() - offset_) {
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(offset_));
    offset_ = 0;
  }
  const std::size_t count = frames * kChannels;
  if (samples == nullptr) {
    data_.resize(data_.size() + count);  // value-initialised: silence
  } else {
    data_.insert(data_.end(), samples, samples + count);
  }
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

Mixer::Mixer(MediaWriter* writer, std::atomic<double>* level)
    : writer_(writer), level_(level), chunk_(kMaxChunkFrames * kChannels) {}

void Mixer::set_writer(MediaWriter* writer) { writer_ = writer; }

void Mixer::AppendMic(const std::int16_t* samples, std::size_t frames) {
  mic_.Append(samples, frames);
  if (writes_failing_) KeepNewestWhileFailing();
}

void Mixer::AppendApp(const std::int16_t* samples, std::size_t frames) {
  app_.Append(samples, frames);
  if (writes_failing_) KeepNewestWhileFailing();
}

void Mixer::DiscardPending() {
  mic_.Clear();
  app_.Clear();
  mic_stalled_ = false;
}

void Mixer::Reset() {
  DiscardPending();
  frames_written_ = 0;
  writes_failing_ = false;
}

void Mixer::KeepNewestWhileFailing() {
  const std::size_t longest = std::max(mic_.frames(), app_.frames());
  if (longest > kMaxPendingFramesWhileFailing) {
    const std::size_t excess = longest - kMaxPendingFramesWhileFailing;
    mic_.Consume(excess);
    app_.Consume(excess);
  }
}

Hresult Mixer::MixAndWrite(bool final) {
  if (!final) {
    // Normally the microphone paces the output. App audio far ahead of it
    // means the microphone delivers nothing: write the app audio against
    // silence until the microphone comes back, so the app stays in time in
    // the file and nothing piles up in memory.
    const std::size_t mic_frames = mic_.frames();
    if (mic_frames > 0) mic_stalled_ = false;
    if (app_.frames() > mic_frames + kMaxAppLeadFrames) mic_stalled_ = true;
  }
  const bool drain_both = final || mic_stalled_;
  for (;;) {
    const std::size_t mic_frames = mic_.frames();
    const std::size_t frames = drain_both ? std::max(mic_frames, app_.frames()) : mic_frames;
    if (frames == 0) return kSOk;
    const std::size_t chunk_frames = std::min(frames, kMaxChunkFrames);
    const int peak = MixChunk(chunk_frames);

    const Hresult hr = WriteChunk(chunk_.data(), chunk_frames);
    if (Failed(hr)) {
      writes_failing_ = true;
      KeepNewestWhileFailing();
      return hr;
    }
    writes_failing_ = false;
    mic_.Consume(chunk_frames);
    app_.Consume(chunk_frames);
    if (level_ != nullptr) level_->exchange(std::min(peak / 32767.0, 1.0));
  }
}

int Mixer::MixChunk(std::size_t frames) {
  const std::size_t length = frames * kChannels;
  const std::size_t mic_length = std::min(length, mic_.sample_count());
  const std::size_t app_length = std::min(length, app_.sample_count());
  const std::size_t overlap = std::min(mic_length, app_length);
  const std::int16_t* mic = mic_.samples();
  const std::int16_t* app = app_.samples();
  std::int16_t* out = chunk_.data();

  // Largest and smallest sample rather than the largest magnitude: both stay
  // in 16 bits, which keeps these loops branch-free and vectorised.
  std::int16_t high = 0;
  std::int16_t low = 0;
  MixSaturated(mic, app, out, overlap, high, low);
  // Past the shorter stream the longer one is mixed with silence.
  const std::int16_t* rest = mic_length > app_length ? mic : app;
  const std::size_t rest_end = std::max(mic_length, app_length);
  for (std::size_t i = overlap; i < rest_end; ++i) {
    const std::int16_t sample = rest[i];
    out[i] = sample;
    high = sample > high ? sample : high;
    low = sample < low ? sample : low;
  }
  if (rest_end < length) {
    std::memset(out + rest_end, 0, (length - rest_end) * sizeof(std::int16_t));
  }
  return std::max(static_cast<int>(high), -static_cast<int>(low));
}

Hresult Mixer::WriteChunk(const std::int16_t* chunk, std::size_t frames) {
  if (writer_ == nullptr || chunk == nullptr || frames == 0) return kSOk;
  const std::uint64_t time = frames_written_ * kTimeUnitsPerSecond / kSampleRate;
  const std::uint64_t duration = std::uint64_t{frames} * kTimeUnitsPerSecond / kSampleRate;
  const Hresult hr = writer_->WriteSample(chunk, frames, time, duration);
  if (Succeeded(hr)) frames_written_ += frames;
  return hr;
}

std::size_t Mixer::mic_pending_frames() const { return mic_.frames(); }
std::size_t Mixer::app_pending_frames() const { return app_.frames(); }
std::uint64_t Mixer::frames_written() const { return frames_written_; }
std::size_t Mixer::pending_capacity_bytes() const {
  return mic_.capacity_bytes() + app_.capacity_bytes();
}
