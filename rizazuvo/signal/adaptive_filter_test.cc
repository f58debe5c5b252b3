#include "rizazuvo/signal/adaptive_filter.h"

#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "rizazuvo/signal/testing/echo_metrics.h"
#include "rizazuvo/signal/testing/echo_room.h"
#include "rizazuvo/signal/testing/speech.h"
#include "rizazuvo/signal/band_split.h"
#include <cstdio>

namespace {

constexpr std::size_t kBlock = AdaptiveFilter::kBlock;
constexpr double kRate = 12000;

struct Result {
  double erle_first_second = 0;  // dB, in the second after `measure_from`
  double erle_last_second = 0;
  double near_snr_last_second = 0;
};

// White noise through a known response (`bulk` blocks of silence first),
// optionally with a near talker of the given power from `near_from` on.
Result Converge(const std::vector<float>& response, std::size_t bulk, double seconds,
                double near_power = 0, double near_from = 1e9, double measure_from = 0,
                const std::vector<float>* input = nullptr) {
  std::mt19937 random(5);
  std::normal_distribution<float> normal(0.0f, 0.1f);
  std::normal_distribution<float> noise(0.0f, 1e-4f);
  std::normal_distribution<float> near_dist(0.0f, static_cast<float>(std::sqrt(near_power)));
  const auto blocks = static_cast<std::size_t>(seconds * kRate / kBlock);
  ReferenceHistory history(bulk + 30);
  AdaptiveFilter filter(24);
  const std::size_t delay = bulk * kBlock;
  std::vector<float> x(blocks * kBlock);
  for (auto& v : x) v = normal(random);
  if (input != nullptr)
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = (*input)[i % input->size()];
  std::vector<float> mic(kBlock), echo_true(kBlock), near(kBlock), echo(kBlock), error(kBlock);
  double e_first = 0, r_first = 0, e_last = 0, r_last = 0, n_last = 0, d_last = 0;
  const auto first_block = static_cast<std::size_t>(measure_from * kRate / kBlock);
  for (std::size_t b = 0; b < blocks; ++b) {
    const double t = static_cast<double>(b * kBlock) / kRate;
    for (std::size_t i = 0; i < kBlock; ++i) {
      const std::size_t n = b * kBlock + i;
      double sum = 0;
      for (std::size_t j = 0; j < response.size() && j + delay <= n; ++j)
        sum += response[j] * x[n - delay - j];
      echo_true[i] = static_cast<float>(sum);
      near[i] = (t >= near_from ? near_dist(random) : 0.0f) + noise(random);
      mic[i] = echo_true[i] + near[i];
    }
    history.Push(&x[b * kBlock]);
    filter.Process(history, bulk, mic.data(), echo.data(), error.data(), true);
    for (std::size_t i = 0; i < kBlock; ++i) {
      const double residual = error[i] - near[i];
      if (b >= first_block && b < first_block + static_cast<std::size_t>(kRate / kBlock)) {
        e_first += echo_true[i] * echo_true[i];
        r_first += residual * residual;
      }
      if (b + static_cast<std::size_t>(kRate / kBlock) >= blocks) {
        e_last += echo_true[i] * echo_true[i];
        r_last += residual * residual;
        n_last += near[i] * near[i];
        d_last += residual * residual;
      }
    }
  }
  return {echo_metrics::Db(e_first / r_first), echo_metrics::Db(e_last / r_last),
          echo_metrics::Db(n_last / d_last)};
}

TEST(AdaptiveFilter, ConvergesOnAKnownResponse) {
  for (std::size_t bulk : {std::size_t{0}, std::size_t{5}}) {
    const auto response = RoomImpulseResponse(1200, kRate, 0.08, -6, 7);
    const Result r = Converge(response, bulk, 6);
    EXPECT_GT(r.erle_last_second, 40) << "bulk " << bulk;
  }
}

TEST(AdaptiveFilter, DoubleTalkDoesNotMakeItDiverge) {
  // Converged first, then a near talker as loud as the echo: the output's
  // echo stays cancelled.
  const auto response = RoomImpulseResponse(1200, kRate, 0.08, -6, 8);
  const Result r = Converge(response, 2, 8, /*near_power=*/0.01 * 0.25, /*near_from=*/3,
                            /*measure_from=*/3);
  EXPECT_GT(r.erle_first_second, 25);
  EXPECT_GT(r.erle_last_second, 25);
}

}  // namespace

namespace {
TEST(AdaptiveFilter, ConvergesOnSpeech) {
  const auto speech = Speech(Talker::kFar, 48000 * 12, -20);
  Decimator decimator;
  std::vector<float> low(speech.size() / 4);
  decimator.Process(speech.data(), speech.size(), low.data());
  const auto response = RoomImpulseResponse(1200, kRate, 0.08, -6, 7);
  for (double s : {2.0, 4.0, 8.0, 12.0}) {
    const Result r = Converge(response, 0, s, 0, 1e9, 0, &low);
    std::printf("speech %.0f s: ERLE %.1f\n", s, r.erle_last_second);
  }
}
}
