#include "rizazuvo/signal/testing/room_sounds.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace {

constexpr double kRate = 48000;
constexpr double kTwoPi = 2 * std::numbers::pi;

void ScaleToRms(std::vector<float>& x, double level_dbfs, std::size_t stride) {
  double energy = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i + stride - 1 < x.size(); i += stride) {
    double v = 0;
    for (std::size_t c = 0; c < stride; ++c) v += x[i + c];
    v /= static_cast<double>(stride);
    energy += v * v;
    ++count;
  }
  if (energy <= 0) return;
  const double gain = std::pow(10.0, level_dbfs / 20.0) / std::sqrt(energy / static_cast<double>(count));
  for (float& v : x) v = static_cast<float>(v * gain);
}

}  // namespace

std::vector<float> FanNoise(std::size_t frames, double level_dbfs, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<float> out(frames);
  // Two one-pole low-passes (about 300 Hz and 1.5 kHz) and a little white
  // noise: the air; the blades at 97 Hz with four harmonics, their speed
  // wandering by a fraction of a percent.
  const double a1 = std::exp(-kTwoPi * 300 / kRate), a2 = std::exp(-kTwoPi * 1500 / kRate);
  double low1 = 0, low2 = 0, phase = 0, wander = 0;
  const double amplitudes[] = {1.0, 0.5, 0.35, 0.2, 0.12};
  for (std::size_t i = 0; i < frames; ++i) {
    const double w = normal(random);
    low1 = a1 * low1 + (1 - a1) * w;
    low2 = a2 * low2 + (1 - a2) * w;
    wander = 0.9999 * wander + 0.0001 * normal(random);
    phase += kTwoPi * 97.0 * (1.0 + 0.05 * wander) / kRate;
    double hum = 0;
    for (int h = 0; h < 5; ++h) hum += amplitudes[h] * std::sin((h + 1) * phase + h);
    out[i] = static_cast<float>(6.0 * low1 + 2.0 * low2 + 0.05 * w + 0.02 * hum);
  }
  ScaleToRms(out, level_dbfs, 1);
  return out;
}

std::vector<float> KeyboardClicks(std::size_t frames, double peak_dbfs, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<float> out(frames, 0.0f);
  const double peak = std::pow(10.0, peak_dbfs / 20.0);
  double at = 0.05 * kRate;
  while (at < static_cast<double>(frames)) {
    // A key: a sharp tick ringing at 2 to 4 kHz for about 3 ms, louder keys
    // now and then (the space bar).
    const double ring = 2000 + 2000 * uniform(random);
    const double loudness = uniform(random) < 0.15 ? 1.0 : 0.4 + 0.3 * uniform(random);
    const double decay = 1.0 / (0.0015 * kRate);
    double previous = 0;
    const auto start = static_cast<std::size_t>(at);
    for (std::size_t t = 0; t < static_cast<std::size_t>(0.012 * kRate) && start + t < frames; ++t) {
      const double w = normal(random);
      const double envelope = std::exp(-decay * static_cast<double>(t));
      const double tick = (w - previous) * 0.5;  // a first difference: no rumble
      previous = w;
      const double tone = std::sin(kTwoPi * ring * static_cast<double>(t) / kRate);
      out[start + t] += static_cast<float>(peak * loudness * envelope * (0.6 * tick + 0.4 * tone));
    }
    at += (0.1 + 0.2 * uniform(random)) * kRate;
  }
  return out;
}

std::vector<float> Music(std::size_t frames, double level_dbfs, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<float> out(2 * frames, 0.0f);
  const double beat = 0.5 * kRate;  // 120 bpm
  // A four-chord progression, a bar of four beats each: roots in semitones
  // above A2 (110 Hz), major or minor.
  const int roots[] = {3, 10, 0, 8};     // C, G, A, F
  const bool minor[] = {false, false, true, false};
  const auto hz = [](double semitones) { return 110.0 * std::pow(2.0, semitones / 12.0); };
  const auto add = [&](std::size_t at, double left, double right, double v) {
    if (at >= frames) return;
    out[2 * at] += static_cast<float>(left * v);
    out[2 * at + 1] += static_cast<float>(right * v);
  };
  const std::size_t beats = static_cast<std::size_t>(static_cast<double>(frames) / beat) + 1;
  const int scale[] = {0, 2, 4, 5, 7, 9, 11, 12};
  std::uniform_int_distribution<int> pick(0, 7);
  for (std::size_t b = 0; b < beats; ++b) {
    const auto start = static_cast<std::size_t>(static_cast<double>(b) * beat);
    const std::size_t bar = (b / 4) % 4;
    const double root = roots[bar];
    const double third = minor[bar] ? 3 : 4;
    // The pad: the chord's three notes an octave up, held over the bar,
    // each with a few harmonics, spread left to right.
    if (b % 4 == 0) {
      const double notes[] = {root + 12, root + 12 + third, root + 19};
      const auto length = static_cast<std::size_t>(4 * beat);
      for (int n = 0; n < 3; ++n) {
        const double f = hz(notes[n]);
        const double pan = 0.2 + 0.3 * n;
        for (std::size_t t = 0; t < length; ++t) {
          const double s = static_cast<double>(t) / kRate;
          const double envelope = std::min(1.0, s / 0.05) * std::min(1.0, (4 * 0.5 - s) / 0.1);
          double v = 0;
          for (int h = 1; h <= 4; ++h) v += std::sin(kTwoPi * f * h * s + n) / h;
          add(start + t, 1 - pan, pan, 0.08 * envelope * v);
        }
      }
    }
    // The bass: the root on every beat, plucked, in the middle.
    {
      const double f = hz(root - 12 + (b % 2 == 1 ? 7 : 0));
      for (std::size_t t = 0; t < static_cast<std::size_t>(beat); ++t) {
        const double s = static_cast<double>(t) / kRate;
        const double v = std::exp(-s / 0.25) * (std::sin(kTwoPi * f * s) + 0.3 * std::sin(2 * kTwoPi * f * s));
        add(start + t, 0.5, 0.5, 0.25 * v);
      }
    }
    // The melody: two notes a beat from the scale, plucked, left of centre.
    for (int half = 0; half < 2; ++half) {
      const double f = hz(24 + 3 + scale[pick(random)]);
      const auto at = start + static_cast<std::size_t>(half * beat / 2);
      for (std::size_t t = 0; t < static_cast<std::size_t>(beat / 2); ++t) {
        const double s = static_cast<double>(t) / kRate;
        double v = 0;
        for (int h = 1; h <= 6; ++h) v += std::exp(-s * h / 0.3) * std::sin(kTwoPi * f * h * s) / h;
        add(at + t, 0.7, 0.3, 0.12 * v);
      }
    }
    // The kick on every beat: a sine falling from 150 to 50 Hz.
    {
      double phase = 0;
      for (std::size_t t = 0; t < static_cast<std::size_t>(0.15 * kRate); ++t) {
        const double s = static_cast<double>(t) / kRate;
        phase += kTwoPi * (50 + 100 * std::exp(-s / 0.03)) / kRate;
        add(start + t, 0.5, 0.5, 0.5 * std::exp(-s / 0.06) * std::sin(phase));
      }
    }
    // The snare on beats two and four; the hi-hat on every off-beat, right.
    if (b % 2 == 1) {
      for (std::size_t t = 0; t < static_cast<std::size_t>(0.12 * kRate); ++t) {
        const double s = static_cast<double>(t) / kRate;
        const double v = std::exp(-s / 0.04) * (0.6 * normal(random) + 0.4 * std::sin(kTwoPi * 190 * s));
        add(start + t, 0.45, 0.55, 0.2 * v);
      }
    }
    {
      double previous = 0;
      const auto at = start + static_cast<std::size_t>(beat / 2);
      for (std::size_t t = 0; t < static_cast<std::size_t>(0.04 * kRate); ++t) {
        const double s = static_cast<double>(t) / kRate;
        const double w = normal(random);
        add(at + t, 0.25, 0.75, 0.1 * std::exp(-s / 0.01) * (w - previous));
        previous = w;
      }
    }
  }
  ScaleToRms(out, level_dbfs, 2);
  return out;
}
