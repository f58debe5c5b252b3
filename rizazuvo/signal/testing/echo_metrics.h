// Test support: how well a canceller did, in 1 s windows against the known
// parts of the microphone signal (mono float, full scale 1.0, all aligned on
// the microphone's timeline):
//   echo:    what the room brought back of the app,
//   near:    the microphone minus its echo (the near talker and the noise),
//   cleaned: what the canceller handed back.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace echo_metrics {

inline constexpr std::size_t kWindow = 48000;

inline double Db(double ratio) { return 10.0 * std::log10(std::max(ratio, 1e-30)); }

// ERLE per window: echo power over the power of what is left of it
// (cleaned - near), in the windows of [from, to) whose echo power is at
// least 40 dB above `noise_power`. Windows are counted from `from`.
inline std::vector<double> ErleDb(const std::vector<float>& echo, const std::vector<float>& near,
                                  const std::vector<float>& cleaned, double noise_power,
                                  std::size_t from, std::size_t to) {
  std::vector<double> out;
  to = std::min({to, echo.size(), near.size(), cleaned.size()});
  for (std::size_t start = from; start + kWindow <= to; start += kWindow) {
    double echo_energy = 0, residual_energy = 0;
    for (std::size_t i = start; i < start + kWindow; ++i) {
      echo_energy += static_cast<double>(echo[i]) * echo[i];
      const double residual = static_cast<double>(cleaned[i]) - near[i];
      residual_energy += residual * residual;
    }
    if (echo_energy / kWindow < noise_power * 1e4) continue;
    out.push_back(Db(echo_energy / std::max(residual_energy, 1e-20)));
  }
  return out;
}

// Near-end SNR per window: near power over the power of (cleaned - near),
// in the windows of [from, to) whose near power is at least `min_near_power`
// (so that windows where the near talker pauses can be left out).
inline std::vector<double> NearSnrDb(const std::vector<float>& near,
                                     const std::vector<float>& cleaned, double min_near_power,
                                     std::size_t from, std::size_t to) {
  std::vector<double> out;
  to = std::min({to, near.size(), cleaned.size()});
  for (std::size_t start = from; start + kWindow <= to; start += kWindow) {
    double near_energy = 0, error_energy = 0;
    for (std::size_t i = start; i < start + kWindow; ++i) {
      near_energy += static_cast<double>(near[i]) * near[i];
      const double error = static_cast<double>(cleaned[i]) - near[i];
      error_energy += error * error;
    }
    if (near_energy / kWindow < min_near_power) continue;
    out.push_back(Db(near_energy / std::max(error_energy, 1e-20)));
  }
  return out;
}

// The loudest window of what the canceller changed (cleaned - mic), as
// power in dBFS (full-scale sine 1.0 amplitude counted as mean square 1).
inline double ChangeDbfs(const std::vector<float>& mic, const std::vector<float>& cleaned,
                         std::size_t from, std::size_t to) {
  double loudest = 0;
  to = std::min({to, mic.size(), cleaned.size()});
  for (std::size_t start = from; start + kWindow <= to; start += kWindow) {
    double energy = 0;
    for (std::size_t i = start; i < start + kWindow; ++i) {
      const double d = static_cast<double>(cleaned[i]) - mic[i];
      energy += d * d;
    }
    loudest = std::max(loudest, energy / kWindow);
  }
  return Db(loudest);
}

inline double Median(std::vector<double> values) {
  if (values.empty()) return std::nan("");
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

inline double Min(const std::vector<double>& values) {
  if (values.empty()) return std::nan("");
  return *std::min_element(values.begin(), values.end());
}

}  // namespace echo_metrics
