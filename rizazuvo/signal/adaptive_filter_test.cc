#include "rizazuvo/signal/adaptive_filter.h"

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "rizazuvo/signal/band_split.h"
#include "rizazuvo/signal/testing/echo_metrics.h"
#include "rizazuvo/signal/testing/echo_room.h"
#include "rizazuvo/signal/testing/speech.h"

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
                const std::vector<float>* input = nullptr,
                const std::vector<float>* moved_response = nullptr, double move_at = 1e9,
                double advance = 0) {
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
    const bool moved = moved_response != nullptr && t >= move_at;
    if (moved && t - move_at < 0.5 * kBlock / kRate) filter.Advance(advance);
    const auto& h = moved ? *moved_response : response;
    for (std::size_t i = 0; i < kBlock; ++i) {
      const std::size_t n = b * kBlock + i;
      double sum = 0;
      for (std::size_t j = 0; j < h.size() && j + delay <= n; ++j)
        sum += h[j] * x[n - delay - j];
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

TEST(AdaptiveFilter, KeptForegroundIsNotReplaced) {
  // The background learns the room while the foreground is kept; the
  // foreground's output (nothing learnt yet) stays the microphone itself
  // until it is let go, then the background takes over within blocks.
  const auto response = RoomImpulseResponse(600, kRate, 0.05, -6, 10);
  std::mt19937 random(6);
  std::normal_distribution<float> normal(0.0f, 0.1f);
  ReferenceHistory history(30);
  AdaptiveFilter filter(24);
  std::vector<float> x(static_cast<std::size_t>(4 * kRate)), mic(kBlock), echo(kBlock),
      error(kBlock);
  for (auto& v : x) v = normal(random);
  filter.KeepForeground(true);
  double kept_mic = 0, kept_error = 0, let_go_mic = 0, let_go_error = 0;
  const std::size_t blocks = x.size() / kBlock;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (b == blocks / 2) filter.KeepForeground(false);
    for (std::size_t i = 0; i < kBlock; ++i) {
      const std::size_t n = b * kBlock + i;
      double sum = 0;
      for (std::size_t j = 0; j < response.size() && j <= n; ++j) sum += response[j] * x[n - j];
      mic[i] = static_cast<float>(sum);
    }
    history.Push(&x[b * kBlock]);
    filter.Process(history, 0, mic.data(), echo.data(), error.data(), true);
    for (std::size_t i = 0; i < kBlock; ++i) {
      if (b < blocks / 2) {
        kept_mic += mic[i] * mic[i];
        kept_error += error[i] * error[i];
      } else if (b >= blocks * 3 / 4) {
        let_go_mic += mic[i] * mic[i];
        let_go_error += error[i] * error[i];
      }
    }
  }
  EXPECT_EQ(kept_error, kept_mic);
  EXPECT_GT(echo_metrics::Db(let_go_mic / let_go_error), 30);
}

}  // namespace

TEST(AdaptiveFilter, ConvergesOnSpeech) {
  // Speech excites few bins at a time; the Kalman gain still brings the
  // echo down by 20 dB within two seconds.
  const auto speech = Speech(Talker::kFar, 48000 * 4, -20);
  Decimator decimator;
  std::vector<float> low(speech.size() / 4);
  decimator.Process(speech.data(), speech.size(), low.data());
  const auto response = RoomImpulseResponse(1200, kRate, 0.08, -6, 7);
  EXPECT_GT(Converge(response, 0, 2, 0, 1e9, 0, &low).erle_last_second, 15);
  EXPECT_GT(Converge(response, 0, 4, 0, 1e9, 0, &low).erle_last_second, 20);
}

// The echo path moves earlier by a fraction of a sample or more (what the
// reference moving later looks like): Advance keeps the model where a
// relearning filter would lose the echo for a while.
class AdaptiveFilterAdvance : public testing::TestWithParam<double> {};

TEST_P(AdaptiveFilterAdvance, KeepsTheEchoCancelled) {
  const double shift = GetParam();
  const auto response = RoomImpulseResponse(1200, kRate, 0.08, -6, 9);
  // h(t + shift) by a windowed sinc.
  std::vector<float> moved(response.size(), 0.0f);
  for (std::size_t t = 0; t < moved.size(); ++t) {
    double sum = 0;
    for (int j = -24; j <= 24; ++j) {
      const double position = std::floor(static_cast<double>(t) + shift) + j;
      if (position < 0 || position >= static_cast<double>(response.size())) continue;
      const double d = position - (static_cast<double>(t) + shift);
      const double sinc = std::abs(d) < 1e-9 ? 1.0 : std::sin(std::numbers::pi * d) / (std::numbers::pi * d);
      const double window = 0.5 + 0.5 * std::cos(std::numbers::pi * d / 25.0);
      sum += response[static_cast<std::size_t>(position)] * sinc * window;
    }
    moved[t] = static_cast<float>(sum);
  }
  const Result told = Converge(response, 2, 5, 0, 1e9, 4, nullptr, &moved, 4, shift);
  const Result untold = Converge(response, 2, 5, 0, 1e9, 4, nullptr, &moved, 4, 0);
  // The first second after the move, against the 40 dB the filter had.
  EXPECT_GT(told.erle_first_second, 30) << shift;
  EXPECT_GT(told.erle_first_second, untold.erle_first_second + 6) << shift;
}

INSTANTIATE_TEST_SUITE_P(Shifts, AdaptiveFilterAdvance, testing::Values(0.06, -0.125, 0.25, -0.4, 1.5, -30.0));
