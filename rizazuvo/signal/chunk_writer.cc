#include "rizazuvo/signal/chunk_writer.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace {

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

ChunkWriter::ChunkWriter(MediaWriter* writer, std::atomic<double>* level)
    : writer_(writer), level_(level), chunk_(kMaxChunkFrames * kChannels) {}

void ChunkWriter::Reset() {
  frames_written_ = 0;
  failing_ = false;
}

Hresult ChunkWriter::MixAndWrite(PendingAudio& mic, PendingAudio& app, std::size_t frames) {
  while (frames > 0) {
    const std::size_t chunk_frames = std::min(frames, kMaxChunkFrames);
    const int peak = MixChunk(mic, app, chunk_frames);
    const Hresult hr = WriteChunk(chunk_.data(), chunk_frames);
    if (Failed(hr)) {
      failing_ = true;
      return hr;
    }
    failing_ = false;
    mic.Consume(chunk_frames);
    app.Consume(chunk_frames);
    frames -= chunk_frames;
    if (level_ != nullptr) level_->exchange(std::min(peak / 32767.0, 1.0));
  }
  return kSOk;
}

int ChunkWriter::MixChunk(const PendingAudio& mic_pending, const PendingAudio& app_pending,
                          std::size_t frames) {
  const std::size_t length = frames * kChannels;
  const std::size_t mic_length = std::min(length, mic_pending.sample_count());
  const std::size_t app_length = std::min(length, app_pending.sample_count());
  const std::size_t overlap = std::min(mic_length, app_length);
  const std::int16_t* mic = mic_pending.samples();
  const std::int16_t* app = app_pending.samples();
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

Hresult ChunkWriter::WriteChunk(const std::int16_t* chunk, std::size_t frames) {
  if (writer_ == nullptr || chunk == nullptr || frames == 0) return kSOk;
  const std::uint64_t time = frames_written_ * kTimeUnitsPerSecond / kSampleRate;
  const std::uint64_t duration = std::uint64_t{frames} * kTimeUnitsPerSecond / kSampleRate;
  const Hresult hr = writer_->WriteSample(chunk, frames, time, duration);
  if (Succeeded(hr)) frames_written_ += frames;
  return hr;
}
