#include "rizazuvo/signal/echo_canceller.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "rizazuvo/signal/adaptive_filter.h"
#include "rizazuvo/signal/band_split.h"
#include "rizazuvo/signal/delay_estimator.h"
#include "rizazuvo/signal/real_fft.h"
#include "rizazuvo/signal/residual_suppressor.h"

// The audio flows in chunks of kChunk frames at 48000 Hz, one block of the
// low band at 12000 Hz each:
//   reference: stereo to mono, decimated, its spectrum into the history;
//   microphone (each distinct channel): decimated; the adaptive filter on
//     the reference at the bulk delay the delay estimator found removes the
//     echo it models; the residual suppressor's gains on the short-time
//     spectrum (sqrt-Hann frames of two blocks, overlap-add) remove what is
//     left, and its measure of how far the echo slid against the estimate
//     moves the filter's model after it; the cleaned low band replaces the
//     microphone's own low band (interpolated back) and the band above is
//     scaled by the suppressor's high-band gain.
// A chunk's output covers the input from kOutputLag frames before its
// start to 60 frames before its end: one block of overlap-add and the band
// split's delay.
namespace {

constexpr std::size_t kChunk = AdaptiveFilter::kBlock * band_split::kFactor;  // 512
constexpr std::size_t kBlock = AdaptiveFilter::kBlock;                          // 128
constexpr std::size_t kFftSize = AdaptiveFilter::kFftSize;
constexpr std::size_t kBins = AdaptiveFilter::kBins;
// The loudspeaker's delay is searched up to 32 blocks (341 ms)...
constexpr std::size_t kMaxLag = 32;
// No loudspeaker is heard within its first block (10.7 ms): the render
// buffer and the device alone take longer. Audio that the microphone shares
// with the app at no delay (a marker both carry, a tone) is no echo.
constexpr std::size_t kMinLag = 1;
// ... and the room modelled from four blocks before it (a reverberant echo
// matches best a little after its direct sound) for 26 blocks (277 ms).
constexpr std::size_t kLeadBlocks = 4;
// While the delay search only has a likely lag, six: on less evidence the
// best lag can be a reflection up to five blocks after the direct sound,
// which must stay inside the model.
constexpr std::size_t kLikelyLeadBlocks = 6;
constexpr std::size_t kPartitions = 26;
// Output frame n of a chunk is input frame n - kOutputLag of the stream.
constexpr std::size_t kOutputLag = kChunk + band_split::kDelay - 3;  // 572
// A misplacement of 1 us (0.048 frames) limits cancelling at 4 kHz to about
// 30 dB: smaller shifts wait until they add up to that.
constexpr double kMinShift = 0.05;
// The echo also slides against the reference untold: the app's audio is
// resampled at a clock ratio measured from time stamps, and stamps half a
// millisecond off leave it a few parts per million out for the first
// minute, a frame every ten seconds. While the far end talks alone the
// background filter would follow; while the near talker talks too the
// model is kept as it is, and a background that learnt the room anew would
// bring his voice with it. So every block the model moves by this share of
// the slide the suppressor measures (over about 100 ms itself): it follows
// within about a second without chasing the measure's noise.
constexpr double kSlideGain = 0.07;
// The measure holds for slides of a fraction of a sample.
constexpr double kLargestSlide = 0.5;
// Moving the model costs two transforms a partition of the foreground
// (about three blocks' filtering), however small the move: the slide
// gathers over at least this many blocks (85 ms) between moves. A real one
// takes seconds to reach a tenth of a frame; a mixer that keeps moving the
// reference where the echo does not follow it would otherwise have the
// model moved back every block.
constexpr std::size_t kSlideBlocks = 8;
// The saturation's cubic term is learnt through the room's first 12
// partitions (128 ms, where nearly all of the echo's power is), from a
// correlation over about 200 ms, a small step a block; drives up to a
// tanh(3 x) / 3 loudspeaker fit.
constexpr std::size_t kCubicPartitions = 12;
constexpr float kCubicSmoothing = 0.95f;
constexpr float kCubicStep = 0.02f;
constexpr float kCubicMin = -3.0f;
// A block of reference quieter than about -60 dBFS teaches the filter nothing.
constexpr float kAdaptEnergy = 1e-6f * kBlock;
// The echo's level against the estimate is measured over about half a
// second; once it is 4.4 dB or more below, both filters are scaled to it
// (at most by 20 dB a block), so that the estimate follows a volume turned
// down, or an echo gone, within half a second. Estimates quieter than about
// -70 dBFS are left alone.
constexpr double kLevelSmoothing = 0.979;
constexpr double kLevelDropBelow = 0.6;
constexpr double kLevelGone = 0.2;
constexpr double kLevelLeast = 0.1;
constexpr double kLevelMinPower = 1e-7;
// A microphone block (its power smoothed over about 30 ms) within 9 dB of
// its quietest of late holds no near talker: the delay search's evidence
// that a found echo is gone is gathered only then.
constexpr float kQuickMicSmoothing = 0.7f;
constexpr float kLeastRise = 1.0025f;  // 1 dB a second
constexpr float kQuietAbove = 8.0f;
// The filter cancelled the echo within this many blocks (320 ms): a room
// that changed since has shown itself by then.
constexpr int kRecentlyCancellingBlocks = 30;
// The room's reverberation beyond the filter's reach: once the app has been
// quiet for the reach and 20 blocks more (213 ms), what it brings back has
// fallen 25 dB even at 0.7 s of reverberation, below most rooms' background.
constexpr std::size_t kTailBlocks = 20;
// Once the app has been digitally silent for this many chunks (1.1 s), the
// room's reverberation has died away, 60 dB even in a reverberant office, so
// the suppressor has nothing left to act on, and every block the filter
// and the delay search can reach is silence: the canceller idles until the
// app plays again. An app that plays nothing is common in a call, and
// idling then is what keeps the recorder cheap.
constexpr std::size_t kIdleChunks = 104;
// The suppressor averages its spectra over about 100 ms: twice that of the
// microphone brings it up to date when the canceller takes up its work.
constexpr std::size_t kWarmChunks = 20;
static_assert(kIdleChunks > kMaxLag + kPartitions + 1 + 2,
              "the histories, and the band split's two blocks, must hold silence alone");

const std::array<float, kFftSize>& SqrtHann() {
  static const std::array<float, kFftSize> window = [] {
    std::array<float, kFftSize> w{};
    for (std::size_t t = 0; t < kFftSize; ++t)
      w[t] = static_cast<float>(
          std::sin(std::numbers::pi * static_cast<double>(t) / static_cast<double>(kFftSize)));
    return w;
  }();
  return window;
}

// The mean power per sample above the low band in a chunk: the wide band's
// less the low band's (the band split keeps the low band's level).
float HighBandPower(const float* wide, const float* low) {
  float wide_energy = 0, low_energy = 0;
  for (std::size_t t = 0; t < kChunk; ++t) wide_energy += wide[t] * wide[t];
  for (std::size_t t = 0; t < kBlock; ++t) low_energy += low[t] * low[t];
  return std::max(0.0f, wide_energy / kChunk - low_energy / kBlock);
}

// Rounds half away from zero without a branch or a library call (lrint is
// one), so that the compiler can convert many samples at a time: the signs
// of audio samples are too random for a branch to be predicted.
std::int16_t ToSample(float v) {
  const float scaled = std::min(std::max(v * 32768.0f, -32768.0f), 32767.0f);
  return static_cast<std::int16_t>(static_cast<int>(scaled + std::copysign(0.5f, scaled)));
}

}  // namespace

const std::size_t EchoCanceller::kLatencyFrames = kChunk - 1 + kOutputLag;

// One microphone channel's path and model of the room.
struct Channel {
  // How loud the echo is against the foreground's estimate of it: the
  // microphone's correlation with the estimate over the estimate's power,
  // smoothed. A near talker is not correlated with the estimate and leaves
  // it as it is.
  double echo_cross = 0, estimate_power = 0, mic_power = 0;
  // Blocks since the foreground last cancelled the echo (Cancelling()), up
  // to kRecentlyCancellingBlocks.
  int blocks_not_cancelling = 0;
  Decimator decimator;
  Interpolator interpolator;
  AdaptiveFilter filter{kPartitions};
  ResidualSuppressor suppressor{kBins};
  // The last 3 * kChunk input frames, newest last.
  std::vector<float> input = std::vector<float>(3 * kChunk);
  std::vector<float> mic_low = std::vector<float>(kFftSize);    // previous block, this block
  std::vector<float> error_low = std::vector<float>(kFftSize);  // previous block, this block
  std::vector<float> overlap = std::vector<float>(kBlock);
  float high_gain = 1.0f;
  // While the canceller idles the microphone's low band is not kept up: its
  // last kWarmChunks chunks wait here, a ring, to bring it and the
  // suppressor up to date when the app plays again.
  std::vector<float> idle_input = std::vector<float>(kWarmChunks * kChunk);
  bool low_band_stale = false;

  void ClearStream() {
    decimator.Reset();
    interpolator.Reset();
    std::fill(input.begin(), input.end(), 0.0f);
    std::fill(mic_low.begin(), mic_low.end(), 0.0f);
    std::fill(error_low.begin(), error_low.end(), 0.0f);
    std::fill(overlap.begin(), overlap.end(), 0.0f);
    high_gain = 1.0f;
    low_band_stale = false;
  }
};

struct EchoCanceller::State {
  RealFft fft{kFftSize};
  Decimator reference_decimator;
  ReferenceHistory reference{kMaxLag + kPartitions + 1};
  // The loudspeaker's saturation, modelled ahead of the room as
  // x + cubic * x^3: the reference is distorted so before the room filter
  // sees it, and `cubic` is learnt from the correlation of the error with
  // the room's echo of x^3.
  Decimator cubic_decimator;
  ReferenceHistory cubic_reference{kMaxLag + kPartitions + 1};
  float cubic = 0;
  double cubic_correlation = 0, cubic_power = 0;
  std::array<float, kChunk> cubic_wide{};
  std::array<float, kBlock> cubic_low{}, cubic_echo{};
  DelayEstimator delay{kMaxLag, kBins, 4, 110, kMinLag};
  std::size_t bulk = 0;
  bool modelled = false;  // the filters have run since the room was new
  std::vector<Channel> channels = std::vector<Channel>(1);
  bool distinct = false;

  std::vector<std::int16_t> pending_mic, pending_app;  // interleaved, not yet processed
  std::size_t chunks = 0;     // processed since the stream started
  std::size_t quiet_blocks = 0;  // of the reference below kAdaptEnergy, in a row
  // The microphone's (first channel's) low-band power, smoothed, and its
  // running least.
  float mic_power = 0, mic_least = std::numeric_limits<float>::infinity();
  std::size_t silent_chunks = 0;  // of the app, in a row
  bool idle = false;
  std::size_t idle_chunks = 0;  // since the canceller last started idling
  std::size_t taken = 0;      // frames given since the stream started
  std::size_t given = 0;      // frames handed back since the stream started
  std::size_t end = SIZE_MAX;  // while flushing: the last frame given, plus one
  double shift_blocks = 0;    // of the reference, not yet applied to the lag search
  double slide = 0;           // low-band samples the model still has to move later
  std::size_t slide_blocks = 0;  // blocks since the model last moved after it
  double unapplied_shift = 0;  // frames, below kMinShift so far
  struct PendingShift {
    std::size_t at;  // stream frame from which it holds
    double frames;
  };
  std::vector<PendingShift> shifts;

  // Scratch.
  std::array<float, kChunk> reference_wide{}, mic_wide{};
  std::array<float, kBlock> reference_low{}, echo_low{}, low_out{};
  std::array<float, kFftSize> frame{};
  std::array<float, kBins> d_re{}, d_im{}, e_re{}, e_im{}, power{}, gains{};
  std::array<float, kChunk> wide_out{};
  std::array<std::vector<float>, 2> cleaned{std::vector<float>(kChunk),
                                            std::vector<float>(kChunk)};

  void ClearStream() {
    reference_decimator.Reset();
    reference.Clear();
    cubic_decimator.Reset();
    cubic_reference.Clear();
    for (auto& c : channels) c.ClearStream();
    pending_mic.clear();
    pending_app.clear();
    chunks = taken = given = silent_chunks = quiet_blocks = 0;
    idle = false;
    idle_chunks = 0;
    shifts.clear();
    unapplied_shift = 0;
  }

  void ApplyShift(double frames);
  void LearnCubic(Channel& channel, const float* error);
  void ProcessChunk(const std::int16_t* mic, const std::int16_t* app,
                    std::array<std::vector<float>, 2>& cleaned);
  void ProcessChannel(Channel& channel, bool engaged, bool adapt, bool estimate,
                      std::vector<float>& cleaned);
  // What tells the suppressor that the error holds no echo.
  ResidualSuppressor::EchoEvidence Evidence(const Channel& channel) const {
    if (quiet_blocks > bulk + kPartitions + kTailBlocks)
      return ResidualSuppressor::EchoEvidence::kSilent;
    if (channel.filter.Cancelling() && !channel.filter.Relearning())
      return ResidualSuppressor::EchoEvidence::kMeasured;
    return ResidualSuppressor::EchoEvidence::kUnknown;
  }
  void FollowLevel(Channel& channel, const float* mic_low);
  // After idling: the low band and the suppressor's spectra as they would
  // be had the microphone's last chunks gone through them.
  void CatchUp(Channel& channel);
};

void EchoCanceller::State::ApplyShift(double frames) {
  // The reference moved `frames` later: the model of the room moves as
  // much earlier, in whole blocks by the bulk delay and the rest by phase.
  const double samples = frames / band_split::kFactor;
  double whole = std::floor(samples / kBlock);
  double rest = samples - whole * kBlock;
  if (rest > kBlock / 2.0) {
    whole += 1;
    rest -= kBlock;
  }
  const long blocks = static_cast<long>(whole);
  const long new_bulk = static_cast<long>(bulk) - blocks;
  // A filter that never ran is all zeros, and moving it changes nothing.
  for (auto& c : channels) {
    if (!modelled) break;
    if (new_bulk < 0) {
      c.filter.MoveBulk(new_bulk);  // the earliest taps fall off
    } else if (new_bulk + static_cast<long>(kPartitions) > static_cast<long>(reference.depth())) {
      c.filter.MoveBulk(new_bulk + static_cast<long>(kPartitions) -
                        static_cast<long>(reference.depth()));
    }
    c.filter.Advance(rest);
  }
  bulk = static_cast<std::size_t>(
      std::clamp(new_bulk, 0L, static_cast<long>(reference.depth() - kPartitions)));
  shift_blocks += samples / kBlock;
  const long estimator_blocks = std::lround(shift_blocks);
  delay.Shift(estimator_blocks);
  shift_blocks -= static_cast<double>(estimator_blocks);
}

void EchoCanceller::State::FollowLevel(Channel& channel, const float* mic_low) {
  double cross = 0, power = 0, mic = 0;
  for (std::size_t t = 0; t < kBlock; ++t) {
    cross += static_cast<double>(mic_low[t]) * echo_low[t];
    power += static_cast<double>(echo_low[t]) * echo_low[t];
    mic += static_cast<double>(mic_low[t]) * mic_low[t];
  }
  channel.echo_cross = kLevelSmoothing * channel.echo_cross + (1 - kLevelSmoothing) * cross;
  channel.estimate_power = kLevelSmoothing * channel.estimate_power + (1 - kLevelSmoothing) * power;
  channel.mic_power = kLevelSmoothing * channel.mic_power + (1 - kLevelSmoothing) * mic;
  if (channel.estimate_power < kLevelMinPower * kBlock) return;
  double gain;
  if (!channel.suppressor.double_talk()) {
    gain = channel.echo_cross / channel.estimate_power;
  } else {
    // A near talker's chance correlation with the estimate makes that
    // measure noisy; but he only adds to the microphone's power, and an
    // estimate louder than all of it is too loud by at least as much.
    gain = std::sqrt(channel.mic_power / channel.estimate_power);
  }
  // While the filter relearns (the error is the reference's: the far end
  // talks alone, or nearly), the background learns the new level within a
  // few blocks by itself, better than one scale; but not an echo all but
  // gone (headphones), and not while a near talker keeps it from learning.
  if (gain >= (channel.filter.Relearning() ? kLevelGone : kLevelDropBelow)) return;
  const double follow = std::max(gain, kLevelLeast);
  channel.filter.ScaleForeground(static_cast<float>(follow));
  channel.echo_cross *= follow;
  channel.estimate_power *= follow * follow;
}

void EchoCanceller::State::LearnCubic(Channel& channel, const float* error) {
  // d error / d cubic is minus the room's echo of x^3; a normalised
  // gradient step on the smoothed correlation, which a near talker (not
  // correlated with it) only slows.
  channel.filter.Predict(cubic_reference, bulk, kCubicPartitions, cubic_echo.data());
  double correlation = 0, power = 0;
  for (std::size_t t = 0; t < kBlock; ++t) {
    correlation += static_cast<double>(error[t]) * cubic_echo[t];
    power += static_cast<double>(cubic_echo[t]) * cubic_echo[t];
  }
  cubic_correlation = kCubicSmoothing * cubic_correlation + (1 - kCubicSmoothing) * correlation;
  cubic_power = kCubicSmoothing * cubic_power + (1 - kCubicSmoothing) * power;
  if (cubic_power <= 1e-20) return;
  cubic = std::clamp(cubic + kCubicStep * static_cast<float>(cubic_correlation / cubic_power),
                     kCubicMin, 0.0f);
}

void EchoCanceller::State::CatchUp(Channel& channel) {
  const auto& window = SqrtHann();
  // A short idle is gone through from where the decimator stopped, so it
  // is where it would have been; after a longer one, its last chunks are
  // enough for the decimator and the suppressor.
  const std::size_t count = std::min(idle_chunks, kWarmChunks);
  if (idle_chunks > kWarmChunks) channel.decimator.Reset();
  for (std::size_t i = idle_chunks - count; i < idle_chunks; ++i) {
    std::copy(channel.mic_low.begin() + kBlock, channel.mic_low.end(), channel.mic_low.begin());
    const float* wide = channel.idle_input.data() + (i % kWarmChunks) * kChunk;
    channel.decimator.Process(wide, kChunk, channel.mic_low.data() + kBlock);
    // No echo could be estimated: the error is the microphone.
    for (std::size_t t = 0; t < kFftSize; ++t) frame[t] = channel.mic_low[t] * window[t];
    fft.Forward(frame.data(), d_re.data(), d_im.data());
    channel.suppressor.Update(d_re.data(), d_im.data(), d_re.data(), d_im.data(), false,
                              gains.data(), HighBandPower(wide, channel.mic_low.data() + kBlock),
                              ResidualSuppressor::EchoEvidence::kSilent);
  }
  // The last of those blocks went out untouched.
  std::copy(channel.mic_low.begin() + kBlock, channel.mic_low.end(),
            channel.error_low.begin() + kBlock);
  for (std::size_t t = 0; t < kBlock; ++t)
    channel.overlap[t] = window[kBlock + t] * window[kBlock + t] * channel.mic_low[kBlock + t];
  channel.interpolator.Reset();
  channel.high_gain = 1.0f;
  channel.low_band_stale = false;
  channel.filter.EndRelearning();
}

void EchoCanceller::State::ProcessChannel(Channel& channel, bool engaged, bool adapt,
                                          bool estimate, std::vector<float>& cleaned) {
  const auto& window = SqrtHann();
  std::copy(channel.input.begin() + kChunk, channel.input.end(), channel.input.begin());
  std::copy(mic_wide.begin(), mic_wide.end(), channel.input.begin() + 2 * kChunk);
  // The previous block's output in the wide band: the input from frame 3
  // after the previous chunk's start, less kDelay.
  const float* delayed = channel.input.data() + kChunk + 3 - band_split::kDelay;
  if (idle) {
    std::copy(mic_wide.begin(), mic_wide.end(),
              channel.idle_input.begin() + (idle_chunks % kWarmChunks) * kChunk);
    channel.low_band_stale = true;
    std::copy(delayed, delayed + kChunk, cleaned.begin());
    return;
  }
  if (channel.low_band_stale) CatchUp(channel);
  std::copy(channel.mic_low.begin() + kBlock, channel.mic_low.end(), channel.mic_low.begin());
  std::copy(channel.error_low.begin() + kBlock, channel.error_low.end(),
            channel.error_low.begin());
  float* mic_low = channel.mic_low.data() + kBlock;
  float* error_low = channel.error_low.data() + kBlock;
  channel.decimator.Process(mic_wide.data(), kChunk, mic_low);
  if (engaged) {
    // The suppressor's view of the previous frame: who talks changes more
    // slowly than a block.
    // A near talker's word that begins after the far end talked alone for
    // a moment is no double talk to the suppressor's coherence for up to
    // 100 ms; a background that adapted through the double talk before
    // would take over then, with his voice in it. So the foreground is also
    // kept at the onset of a word while the filter cancelled the echo
    // lately: the room is still the one it models.
    const bool word_begins = channel.suppressor.onset() &&
                             channel.blocks_not_cancelling < kRecentlyCancellingBlocks;
    channel.filter.KeepForeground(channel.suppressor.double_talk() || word_begins);
    channel.blocks_not_cancelling =
        channel.filter.Cancelling()
            ? 0
            : std::min(channel.blocks_not_cancelling + 1, kRecentlyCancellingBlocks);
    channel.filter.Process(reference, bulk, mic_low, echo_low.data(), error_low, adapt);
    FollowLevel(channel, mic_low);
    // Before the room is modelled the error's correlation with x^3 says
    // nothing about the loudspeaker; in double talk the filter is not
    // cancelling by this measure either.
    if (estimate && adapt && channel.filter.Cancelling()) LearnCubic(channel, error_low);
  } else {
    std::copy(mic_low, mic_low + kBlock, error_low);
  }
  if (estimate || engaged) {
    for (std::size_t t = 0; t < kFftSize; ++t) frame[t] = channel.mic_low[t] * window[t];
    fft.Forward(frame.data(), d_re.data(), d_im.data());
  }
  if (estimate) {
    float block_power = 0;
    for (std::size_t k = 0; k < kBins; ++k) {
      power[k] = d_re[k] * d_re[k] + d_im[k] * d_im[k];
      block_power += power[k];
    }
    // The microphone's quietest of late: a running minimum of its power that
    // rises by 1 dB a second at most, since echo and talkers only add to it.
    mic_power = kQuickMicSmoothing * mic_power + (1 - kQuickMicSmoothing) * block_power;
    mic_least = std::min(mic_least * kLeastRise, mic_power);
    const bool near_quiet = mic_power < kQuietAbove * mic_least;
    delay.Update(reference.power(), power.data(), near_quiet);
  }

  if (!engaged) {
    // Untouched: the overlap-add holds what unity gains would give.
    for (std::size_t t = 0; t < kBlock; ++t)
      channel.overlap[t] = window[kBlock + t] * window[kBlock + t] * error_low[t];
    channel.interpolator.Reset();
    channel.high_gain = 1.0f;
    std::copy(delayed, delayed + kChunk, cleaned.begin());
    return;
  }

  for (std::size_t t = 0; t < kFftSize; ++t) frame[t] = channel.error_low[t] * window[t];
  fft.Forward(frame.data(), e_re.data(), e_im.data());
  const float high_gain =
      channel.suppressor.Update(d_re.data(), d_im.data(), e_re.data(), e_im.data(),
                                channel.filter.Relearning(), gains.data(),
                                HighBandPower(mic_wide.data(), mic_low), Evidence(channel));
  // The slide is the reference's: the first channel measures it, and every
  // channel's model follows. Not while a changed room is learnt, where the
  // measure means nothing.
  if (estimate && adapt && !channel.filter.Relearning()) {
    slide += kSlideGain * std::clamp(channel.suppressor.echo_lag(), -kLargestSlide, kLargestSlide);
    if (++slide_blocks >= kSlideBlocks && std::abs(slide) >= kMinShift / band_split::kFactor) {
      for (auto& c : channels) c.filter.Advance(-slide);
      slide = 0;
      slide_blocks = 0;
    }
  }
  for (std::size_t k = 0; k < kBins; ++k) {
    e_re[k] *= gains[k];
    e_im[k] *= gains[k];
  }
  fft.Inverse(e_re.data(), e_im.data(), frame.data());
  constexpr float kScale = 1.0f / kFftSize;
  // The previous block is complete now; the high band's gain moves across it.
  const float g0 = channel.high_gain;
  const float step = (high_gain - g0) / kBlock;
  for (std::size_t t = 0; t < kBlock; ++t) {
    const float suppressed = channel.overlap[t] + frame[t] * window[t] * kScale;
    channel.overlap[t] = frame[kBlock + t] * window[kBlock + t] * kScale;
    const float g = g0 + step * static_cast<float>(t);
    low_out[t] = suppressed - g * channel.mic_low[t];
  }
  channel.interpolator.Process(low_out.data(), kBlock, wide_out.data());
  const float wide_step = (high_gain - g0) / kChunk;
  for (std::size_t t = 0; t < kChunk; ++t) {
    const float g = g0 + wide_step * static_cast<float>(t);
    cleaned[t] = g * delayed[t] + wide_out[t];
  }
  channel.high_gain = high_gain;
}

void EchoCanceller::State::ProcessChunk(const std::int16_t* mic, const std::int16_t* app,
                                        std::array<std::vector<float>, 2>& cleaned) {
  const std::size_t start = chunks * kChunk;
  // All the shifts that hold from within this chunk move the model once,
  // and not before they add up to kMinShift: moving it costs about 0.1 ms,
  // however small the shift, and a steering mixer shifts in tiny steps.
  std::size_t due = 0;
  while (due < shifts.size() && shifts[due].at < start + kChunk) unapplied_shift += shifts[due++].frames;
  if (due > 0) shifts.erase(shifts.begin(), shifts.begin() + static_cast<std::ptrdiff_t>(due));
  const bool silent = std::all_of(app, app + 2 * kChunk, [](std::int16_t v) { return v == 0; });
  silent_chunks = silent ? silent_chunks + 1 : 0;
  // Idle: the histories hold nothing but silence, and more of it changes
  // nothing in them. The shifts of the silence add up, and move the model
  // once the app plays again.
  idle = silent_chunks > kIdleChunks;
  if (!idle && std::abs(unapplied_shift) >= kMinShift) {
    ApplyShift(unapplied_shift);
    unapplied_shift = 0;
  }
  if (!idle) {
    for (std::size_t i = 0; i < kChunk; ++i) {
      const float x = (static_cast<float>(app[2 * i]) + static_cast<float>(app[2 * i + 1])) *
                      (1.0f / 65536.0f);
      const float x3 = x * x * x;
      cubic_wide[i] = x3;
      reference_wide[i] = x + cubic * x3;
    }
    reference_decimator.Process(reference_wide.data(), kChunk, reference_low.data());
    reference.Push(reference_low.data());
    cubic_decimator.Process(cubic_wide.data(), kChunk, cubic_low.data());
    cubic_reference.Push(cubic_low.data());
  }

  if (!distinct) {
    for (std::size_t i = 0; i < kChunk; ++i) {
      if (mic[2 * i] != mic[2 * i + 1]) {
        // Two different channels from now on: the second starts from what
        // the first has learnt.
        distinct = true;
        channels.push_back(channels[0]);
        break;
      }
    }
  }

  // The room is modelled (and the filter learns) from the first likely lag:
  // a second of distorted echo sooner than from the first lag found.
  const bool engaged = (delay.found() || delay.likely()) && !idle;
  modelled = modelled || engaged;
  if (engaged) {
    const std::size_t lead = delay.found() ? kLeadBlocks : kLikelyLeadBlocks;
    const std::size_t target = delay.lag() > lead + kMinLag ? delay.lag() - lead : kMinLag;
    if (target != bulk) {
      for (auto& c : channels) c.filter.MoveBulk(static_cast<long>(target) - static_cast<long>(bulk));
      bulk = target;
    }
  }
  const bool adapt = engaged && reference.block_energy() > kAdaptEnergy;
  quiet_blocks = reference.block_energy() > kAdaptEnergy ? 0 : quiet_blocks + 1;
  for (std::size_t c = 0; c < channels.size(); ++c) {
    for (std::size_t i = 0; i < kChunk; ++i)
      mic_wide[i] = static_cast<float>(mic[2 * i + c]) * (1.0f / 32768.0f);
    ProcessChannel(channels[c], engaged, adapt, c == 0 && !idle, cleaned[c]);
  }
  idle_chunks = idle ? idle_chunks + 1 : 0;
  ++chunks;
}

EchoCanceller::EchoCanceller() : state_(std::make_unique<State>()) {}
EchoCanceller::~EchoCanceller() = default;

std::size_t EchoCanceller::Process(const std::int16_t* mic, const std::int16_t* app,
                                   std::int16_t* out, std::size_t frames) {
  State& s = *state_;
  s.pending_mic.insert(s.pending_mic.end(), mic, mic + 2 * frames);
  if (app != nullptr) {
    s.pending_app.insert(s.pending_app.end(), app, app + 2 * frames);
  } else {
    s.pending_app.resize(s.pending_app.size() + 2 * frames, 0);
  }
  s.taken += frames;
  std::size_t written = 0;
  std::size_t offset = 0;
  auto& cleaned = s.cleaned;
  while (s.pending_mic.size() - offset >= 2 * kChunk) {
    s.ProcessChunk(s.pending_mic.data() + offset, s.pending_app.data() + offset, cleaned);
    offset += 2 * kChunk;
    // This chunk's output is stream frames first .. first + kChunk - 1.
    const long first = static_cast<long>(s.chunks * kChunk) - static_cast<long>(kOutputLag) -
                       static_cast<long>(kChunk);
    const long from = std::max(first, static_cast<long>(s.given));
    const long to = std::min(first + static_cast<long>(kChunk),
                             static_cast<long>(std::min(s.taken, s.end)));
    const std::vector<float>& right = cleaned[s.distinct ? 1 : 0];
    for (long frame = from; frame < to; ++frame) {
      const auto t = static_cast<std::size_t>(frame - first);
      out[2 * written] = ToSample(cleaned[0][t]);
      out[2 * written + 1] = ToSample(right[t]);
      ++written;
    }
    if (to > from) s.given += static_cast<std::size_t>(to - from);
  }
  s.pending_mic.erase(s.pending_mic.begin(), s.pending_mic.begin() + static_cast<std::ptrdiff_t>(offset));
  s.pending_app.erase(s.pending_app.begin(), s.pending_app.begin() + static_cast<std::ptrdiff_t>(offset));
  return written;
}

std::size_t EchoCanceller::Flush(std::int16_t* out) {
  State& s = *state_;
  std::size_t written = 0;
  std::vector<std::int16_t> silence(2 * kChunk, 0);
  // Silence pushes the held frames through; only they are handed back.
  s.end = s.taken;
  while (s.given < s.end)
    written += Process(silence.data(), silence.data(), out + 2 * written, kChunk);
  s.end = SIZE_MAX;
  s.ClearStream();
  return written;
}

std::size_t EchoCanceller::held_frames() const { return state_->taken - state_->given; }

void EchoCanceller::DropHeld() { state_->ClearStream(); }

void EchoCanceller::Reset() { state_ = std::make_unique<State>(); }

void EchoCanceller::ShiftReference(double frames) {
  State& s = *state_;
  s.shifts.push_back({s.taken, frames});
}
