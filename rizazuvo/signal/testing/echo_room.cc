#include "rizazuvo/signal/testing/echo_room.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kRate = 48000;
constexpr std::size_t kBlock = 128;
constexpr std::size_t kFftSize = 2 * kBlock;
constexpr std::size_t kBins = kFftSize / 2 + 1;

}  // namespace

std::vector<float> RoomImpulseResponse(std::size_t length, double rate, double rt60_s,
                                       double energy_db, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> h(length);
  // Amplitude falls by 60 dB over rt60: e^(-6.9 t / rt60).
  const double decay = 6.907755 / (rt60_s * rate);
  for (std::size_t t = 0; t < length; ++t)
    h[t] = normal(random) * std::exp(-decay * static_cast<double>(t));
  // The direct sound is the strongest single path; a few early reflections
  // follow within the first milliseconds.
  h[0] = 4.0;
  if (length > 60) h[std::min<std::size_t>(length - 1, 23 + seed % 30)] += 1.5;
  double energy = 0;
  for (double v : h) energy += v * v;
  const double scale = std::sqrt(std::pow(10.0, energy_db / 10.0) / energy);
  std::vector<float> out(length);
  for (std::size_t t = 0; t < length; ++t) out[t] = static_cast<float>(h[t] * scale);
  return out;
}

// Uniformly partitioned overlap-save convolution of the delayed loudspeaker
// signal with one impulse response.
struct EchoRoom::Convolver {
  RealFft fft{kFftSize};
  std::size_t partitions = 0;
  std::vector<float> h_re, h_im;      // partitions x kBins
  std::vector<float> x_re, x_im;      // spectra of the last `partitions` input blocks
  std::size_t newest = 0;             // index of the newest input spectrum
  std::vector<float> previous_block = std::vector<float>(kBlock);
  std::vector<float> frame = std::vector<float>(kFftSize);
  std::vector<float> acc_re = std::vector<float>(kBins), acc_im = std::vector<float>(kBins);

  void SetResponse(const std::vector<float>& h) {
    partitions = (h.size() + kBlock - 1) / kBlock;
    h_re.assign(partitions * kBins, 0.0f);
    h_im.assign(partitions * kBins, 0.0f);
    if (x_re.size() != partitions * kBins) {
      x_re.assign(partitions * kBins, 0.0f);
      x_im.assign(partitions * kBins, 0.0f);
    }
    for (std::size_t p = 0; p < partitions; ++p) {
      std::fill(frame.begin(), frame.end(), 0.0f);
      for (std::size_t t = 0; t < kBlock && p * kBlock + t < h.size(); ++t)
        frame[t] = h[p * kBlock + t];
      fft.Forward(frame.data(), &h_re[p * kBins], &h_im[p * kBins]);
    }
  }

  // One block of the delayed loudspeaker signal in, one block of echo out.
  void Block(const float* in, float* out) {
    std::copy(previous_block.begin(), previous_block.end(), frame.begin());
    std::copy(in, in + kBlock, frame.begin() + kBlock);
    std::copy(in, in + kBlock, previous_block.begin());
    newest = (newest + 1) % partitions;
    fft.Forward(frame.data(), &x_re[newest * kBins], &x_im[newest * kBins]);
    std::fill(acc_re.begin(), acc_re.end(), 0.0f);
    std::fill(acc_im.begin(), acc_im.end(), 0.0f);
    for (std::size_t p = 0; p < partitions; ++p) {
      const std::size_t x = (newest + partitions - p) % partitions;
      const float* xr = &x_re[x * kBins];
      const float* xi = &x_im[x * kBins];
      const float* hr = &h_re[p * kBins];
      const float* hi = &h_im[p * kBins];
      for (std::size_t k = 0; k < kBins; ++k) {
        acc_re[k] += xr[k] * hr[k] - xi[k] * hi[k];
        acc_im[k] += xr[k] * hi[k] + xi[k] * hr[k];
      }
    }
    fft.Inverse(acc_re.data(), acc_im.data(), frame.data());
    for (std::size_t t = 0; t < kBlock; ++t)
      out[t] = frame[kBlock + t] / static_cast<float>(kFftSize);
  }
};

namespace {

std::size_t ResponseLength(const EchoRoomConfig& config) {
  // Down to -70 dB, so that the tail the canceller cannot model is real.
  return static_cast<std::size_t>(config.rt60_s * 70.0 / 60.0 * kRate);
}

}  // namespace

EchoRoom::EchoRoom(const EchoRoomConfig& config)
    : config_(config),
      delay_frames_(static_cast<std::size_t>(std::lround(
          std::max(config.delay_ms, kMinDelayMs) * kRate / 1000.0))),
      noise_random_(config.seed * 7919u + 13u) {
  const std::size_t count = config.distinct_channels ? 2 : 1;
  for (std::size_t c = 0; c < count; ++c) channels_.push_back(std::make_unique<Convolver>());
  ChangeImpulseResponse(config.seed);
  delayed_.assign(delay_frames_, 0.0f);
}

EchoRoom::~EchoRoom() = default;

void EchoRoom::ChangeImpulseResponse(unsigned seed) {
  for (std::size_t c = 0; c < channels_.size(); ++c)
    channels_[c]->SetResponse(RoomImpulseResponse(ResponseLength(config_), kRate,
                                                  config_.rt60_s, config_.echo_db,
                                                  seed * 2654435761u + static_cast<unsigned>(c)));
}

double EchoRoom::noise_power() const { return std::pow(10.0, config_.noise_dbfs / 10.0); }

void EchoRoom::Noise(std::size_t frames, float* noise) {
  const auto rms = static_cast<float>(std::sqrt(noise_power()));
  for (std::size_t i = 0; i < frames; ++i) {
    noise[2 * i] = rms * normal_(noise_random_);
    noise[2 * i + 1] = config_.distinct_channels ? rms * normal_(noise_random_) : noise[2 * i];
  }
}

void EchoRoom::Play(const std::int16_t* app, std::size_t frames, float* echo) {
  const double drive = config_.drive;
  for (std::size_t i = 0; i < frames; ++i) {
    double x = app == nullptr
                   ? 0.0
                   : (static_cast<double>(app[2 * i]) + static_cast<double>(app[2 * i + 1])) /
                         65536.0;
    if (drive > 0) x = std::tanh(drive * x) / drive;
    delayed_.push_back(static_cast<float>(x));
  }
  const std::size_t blocks = delayed_.size() / kBlock;
  for (std::size_t c = 0; c < channels_.size(); ++c) {
    auto& ahead = echo_ahead_[c];
    const std::size_t start = ahead.size();
    ahead.resize(start + blocks * kBlock);
    for (std::size_t b = 0; b < blocks; ++b)
      channels_[c]->Block(&delayed_[b * kBlock], &ahead[start + b * kBlock]);
  }
  delayed_.erase(delayed_.begin(), delayed_.begin() + static_cast<std::ptrdiff_t>(blocks * kBlock));
  for (std::size_t c = 0; c < 2; ++c) {
    const auto& ahead = echo_ahead_[channels_.size() == 2 ? c : 0];
    for (std::size_t i = 0; i < frames; ++i) echo[2 * i + c] = ahead[i];
  }
  for (std::size_t c = 0; c < channels_.size(); ++c)
    echo_ahead_[c].erase(echo_ahead_[c].begin(),
                         echo_ahead_[c].begin() + static_cast<std::ptrdiff_t>(frames));
}
