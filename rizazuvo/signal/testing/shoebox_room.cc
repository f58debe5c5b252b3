#include "rizazuvo/signal/testing/shoebox_room.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "rizazuvo/signal/real_fft.h"

namespace {

constexpr double kSpeedOfSound = 343.0;
// The sinc that places each image spans this many samples on either side.
constexpr int kSincHalf = 8;

// Calls f(distance, reflections) for every image of `source` no farther
// than `max_distance` from `microphone` (Allen and Berkley: per axis, the
// image at 2 n L + (1 - 2 q) s has |n - q| + |n| reflections).
template <typename F>
void ForEachImage(const ShoeboxRoom& room, const Point& source, const Point& microphone,
                  double max_distance, F&& f) {
  const double size[3] = {room.size.x, room.size.y, room.size.z};
  const double s[3] = {source.x, source.y, source.z};
  const double m[3] = {microphone.x, microphone.y, microphone.z};
  int reach[3];
  for (int a = 0; a < 3; ++a) reach[a] = static_cast<int>(std::ceil(max_distance / (2 * size[a]))) + 1;
  // Per axis, the offsets and reflection counts of its images.
  struct Axis {
    std::vector<double> offset;
    std::vector<int> reflections;
  } axes[3];
  for (int a = 0; a < 3; ++a) {
    for (int n = -reach[a]; n <= reach[a]; ++n) {
      for (int q = 0; q < 2; ++q) {
        const double image = 2.0 * n * size[a] + (1 - 2 * q) * s[a];
        axes[a].offset.push_back(image - m[a]);
        axes[a].reflections.push_back(std::abs(n - q) + std::abs(n));
      }
    }
  }
  const double max2 = max_distance * max_distance;
  for (std::size_t i = 0; i < axes[0].offset.size(); ++i) {
    const double dx2 = axes[0].offset[i] * axes[0].offset[i];
    if (dx2 > max2) continue;
    for (std::size_t j = 0; j < axes[1].offset.size(); ++j) {
      const double dxy2 = dx2 + axes[1].offset[j] * axes[1].offset[j];
      if (dxy2 > max2) continue;
      for (std::size_t k = 0; k < axes[2].offset.size(); ++k) {
        const double d2 = dxy2 + axes[2].offset[k] * axes[2].offset[k];
        if (d2 > max2) continue;
        f(std::sqrt(d2), axes[0].reflections[i] + axes[1].reflections[j] + axes[2].reflections[k]);
      }
    }
  }
}

// The decay time of an energy envelope in bins of `bin_s` seconds.
double DecayTime(const std::vector<double>& energy, double bin_s) {
  std::vector<double> curve(energy.size());
  double sum = 0;
  for (std::size_t i = energy.size(); i-- > 0;) {
    sum += energy[i];
    curve[i] = sum;
  }
  if (sum <= 0) return 0;
  // Least squares of level against time between -5 and -25 dB.
  double n = 0, st = 0, sl = 0, stt = 0, stl = 0;
  for (std::size_t i = 0; i < curve.size(); ++i) {
    const double level = 10 * std::log10(std::max(curve[i] / curve[0], 1e-30));
    if (level > -5 || level < -25) continue;
    const double t = static_cast<double>(i) * bin_s;
    n += 1;
    st += t;
    sl += level;
    stt += t * t;
    stl += t * level;
  }
  const double slope = (n * stl - st * sl) / (n * stt - st * st);  // dB per second
  return slope < 0 ? -60.0 / slope : 0;
}

// The room's decay time with `reflection` for a loudspeaker and microphone
// in typical places, from the images' energy alone.
double DecayTimeOf(const ShoeboxRoom& room, double reflection) {
  const Point source{room.size.x * 0.3, room.size.y * 0.4, room.size.z * 0.45};
  const Point microphone{room.size.x * 0.6, room.size.y * 0.55, room.size.z * 0.4};
  constexpr double kBin = 0.002;
  const double seconds = 1.3 * room.rt60_s + 0.05;
  std::vector<double> energy(static_cast<std::size_t>(seconds / kBin) + 1);
  ForEachImage(room, source, microphone, seconds * kSpeedOfSound, [&](double d, int r) {
    const auto bin = static_cast<std::size_t>(d / kSpeedOfSound / kBin);
    if (bin < energy.size()) energy[bin] += std::pow(reflection, 2 * r) / (d * d);
  });
  return DecayTime(energy, kBin);
}

}  // namespace

double FitReflection(const ShoeboxRoom& room) {
  // The decay time grows with the reflection coefficient: bisection.
  double low = 0.05, high = 0.999;
  for (int i = 0; i < 30; ++i) {
    const double middle = 0.5 * (low + high);
    (DecayTimeOf(room, middle) < room.rt60_s ? low : high) = middle;
  }
  return 0.5 * (low + high);
}

std::vector<float> ImageSourceResponse(const ShoeboxRoom& room, double reflection,
                                       const Point& source, const Point& microphone,
                                       double rate) {
  const double seconds = room.rt60_s * 70.0 / 60.0 + 0.02;
  const auto length = static_cast<std::size_t>(seconds * rate);
  std::vector<double> h(length + kSincHalf + 1);
  ForEachImage(room, source, microphone, seconds * kSpeedOfSound, [&](double d, int r) {
    const double at = d / kSpeedOfSound * rate;
    const double amplitude = std::pow(reflection, r) / d;
    const auto base = static_cast<long>(std::floor(at));
    for (long t = base - kSincHalf + 1; t <= base + kSincHalf; ++t) {
      if (t < 0 || t >= static_cast<long>(h.size())) continue;
      const double x = static_cast<double>(t) - at;
      const double sinc = std::abs(x) < 1e-9 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
      const double window = 0.5 + 0.5 * std::cos(std::numbers::pi * x / (kSincHalf + 1));
      h[static_cast<std::size_t>(t)] += amplitude * sinc * window;
    }
  });
  // Images alone answer at DC as loudly as anywhere; no loudspeaker plays
  // that low, nor does a room keep pressure: a second-order high-pass at
  // 80 Hz (Butterworth, bilinear).
  const double w = std::tan(std::numbers::pi * 80.0 / rate);
  const double norm = 1.0 / (1.0 + std::sqrt(2.0) * w + w * w);
  const double b0 = norm, b1 = -2 * norm, b2 = norm;
  const double a1 = 2 * (w * w - 1) * norm, a2 = (1 - std::sqrt(2.0) * w + w * w) * norm;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  std::vector<float> out(length);
  for (std::size_t t = 0; t < length; ++t) {
    const double y = b0 * h[t] + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = h[t];
    y2 = y1;
    y1 = y;
    out[t] = static_cast<float>(y);
  }
  return out;
}

double MeasureRt60(const std::vector<float>& response, double rate) {
  // Energy in 2 ms bins.
  const auto bin = static_cast<std::size_t>(0.002 * rate);
  std::vector<double> energy(response.size() / bin + 1);
  for (std::size_t t = 0; t < response.size(); ++t)
    energy[t / bin] += static_cast<double>(response[t]) * response[t];
  return DecayTime(energy, 0.002);
}

std::vector<float> Convolve(const std::vector<float>& x, const std::vector<float>& h) {
  // Overlap-add in blocks as long as the FFT's half.
  std::size_t n = 4;
  while (n < 2 * h.size() || n < 65536) n *= 2;
  const std::size_t block = n - h.size() + 1;
  RealFft fft(n);
  const std::size_t bins = n / 2 + 1;
  std::vector<float> frame(n, 0.0f), h_re(bins), h_im(bins), x_re(bins), x_im(bins);
  std::copy(h.begin(), h.end(), frame.begin());
  fft.Forward(frame.data(), h_re.data(), h_im.data());
  std::vector<float> out(x.size() + n, 0.0f);
  for (std::size_t start = 0; start < x.size(); start += block) {
    std::fill(frame.begin(), frame.end(), 0.0f);
    const std::size_t count = std::min(block, x.size() - start);
    std::copy(x.begin() + static_cast<std::ptrdiff_t>(start),
              x.begin() + static_cast<std::ptrdiff_t>(start + count), frame.begin());
    fft.Forward(frame.data(), x_re.data(), x_im.data());
    for (std::size_t k = 0; k < bins; ++k) {
      const float re = x_re[k] * h_re[k] - x_im[k] * h_im[k];
      const float im = x_re[k] * h_im[k] + x_im[k] * h_re[k];
      x_re[k] = re;
      x_im[k] = im;
    }
    fft.Inverse(x_re.data(), x_im.data(), frame.data());
    for (std::size_t t = 0; t < n; ++t) out[start + t] += frame[t] / static_cast<float>(n);
  }
  out.resize(x.size());
  return out;
}
