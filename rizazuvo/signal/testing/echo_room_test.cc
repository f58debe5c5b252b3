#include "rizazuvo/signal/testing/echo_room.h"

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "rizazuvo/signal/testing/echo_metrics.h"
#include "rizazuvo/signal/testing/speech.h"

namespace {

std::vector<std::int16_t> RandomApp(std::size_t frames, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> normal(0.0f, 3000.0f);
  std::vector<std::int16_t> app(2 * frames);
  for (auto& v : app) v = static_cast<std::int16_t>(std::clamp(normal(random), -32768.f, 32767.f));
  return app;
}

// The echo is the direct convolution of the delayed loudspeaker signal with
// the room's response, whatever the sizes of the calls.
TEST(EchoRoom, EchoIsTheDelayedConvolutionInUnevenCalls) {
  EchoRoomConfig config;
  config.delay_ms = 5;
  config.rt60_s = 0.02;
  config.echo_db = -6;
  config.seed = 3;
  EchoRoom room(config);
  constexpr std::size_t kFrames = 6000;
  const auto app = RandomApp(kFrames, 1);
  std::vector<float> echo(2 * kFrames);
  std::size_t done = 0;
  for (std::size_t step : {1, 77, 500, 1200, 3, 6000}) {
    step = std::min(step, kFrames - done);
    room.Play(app.data() + 2 * done, step, echo.data() + 2 * done);
    done += step;
  }
  ASSERT_EQ(done, kFrames);
  const auto h = RoomImpulseResponse(static_cast<std::size_t>(0.02 * 70 / 60 * 48000), 48000,
                                     0.02, -6, 3 * 2654435761u);
  const std::size_t delay = 240;
  for (std::size_t n = 0; n < kFrames; n += 37) {
    double expected = 0;
    for (std::size_t t = 0; t < h.size() && t + delay <= n; ++t) {
      const std::size_t i = n - delay - t;
      expected += h[t] * (static_cast<double>(app[2 * i]) + app[2 * i + 1]) / 65536.0;
    }
    ASSERT_NEAR(echo[2 * n], expected, 1e-5) << "frame " << n;
    ASSERT_EQ(echo[2 * n], echo[2 * n + 1]);
  }
}

TEST(EchoRoom, EchoLevelFollowsTheConfigAndChannelsDifferOnlyWhenAsked) {
  for (bool distinct : {false, true}) {
    EchoRoomConfig config;
    config.echo_db = -15;
    config.distinct_channels = distinct;
    EchoRoom room(config);
    constexpr std::size_t kFrames = 96000;
    const auto app = RandomApp(kFrames, 2);
    std::vector<float> echo(2 * kFrames), noise(2 * kFrames);
    room.Play(app.data(), kFrames, echo.data());
    room.Noise(kFrames, noise.data());
    double app_power = 0, echo_power = 0, noise_power = 0, difference = 0;
    for (std::size_t i = kFrames / 2; i < kFrames; ++i) {
      const double mono = (static_cast<double>(app[2 * i]) + app[2 * i + 1]) / 65536.0;
      app_power += mono * mono;
      echo_power += echo[2 * i] * echo[2 * i];
      noise_power += noise[2 * i] * noise[2 * i];
      difference += std::abs(echo[2 * i] - echo[2 * i + 1]) + std::abs(noise[2 * i] - noise[2 * i + 1]);
    }
    EXPECT_NEAR(echo_metrics::Db(echo_power / app_power), -15, 1.0);
    EXPECT_NEAR(echo_metrics::Db(noise_power / (kFrames / 2)), -70, 0.5);
    if (distinct) {
      EXPECT_GT(difference, 0);
    } else {
      EXPECT_EQ(difference, 0);
    }
  }
}

TEST(Speech, TalkersAreSeveralSecondsOfDifferentVoicesAt48k) {
  const auto& far = TalkerRecording(Talker::kFar);
  const auto& near = TalkerRecording(Talker::kNear);
  EXPECT_GT(far.size(), 20u * 48000);
  EXPECT_GT(near.size(), 20u * 48000);
  const auto speech = Speech(Talker::kNear, 48000 * 5, -20, 1000);
  double energy = 0;
  for (float v : speech) energy += v * v;
  EXPECT_NEAR(echo_metrics::Db(energy / speech.size()), -20, 3);
}

}  // namespace
