#include "rizazuvo/signal/testing/shoebox_room.h"

#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "rizazuvo/signal/testing/room_sounds.h"

namespace {

constexpr double kRate = 48000;

double Distance(const Point& a, const Point& b) {
  return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}

// The walls are fitted to the reverberation time asked for, and the
// response built with them decays at that rate wherever the loudspeaker and
// microphone stand; its direct sound comes first, at the distance's delay.
TEST(ShoeboxRoom, ResponseDecaysOverTheReverberationTimeAskedFor) {
  struct Case {
    Point size;
    double rt60;
    Point source, microphone;
  };
  for (const Case& c : {Case{{4.0, 3.5, 2.7}, 0.3, {1.6, 1.2, 0.95}, {1.9, 1.6, 1.0}},
                        Case{{5.5, 4.2, 2.6}, 0.45, {1.0, 2.0, 0.8}, {2.1, 2.4, 1.1}},
                        Case{{8.0, 5.0, 3.0}, 0.7, {1.5, 2.5, 1.2}, {3.3, 2.9, 0.9}}}) {
    const ShoeboxRoom room{c.size, c.rt60};
    const double reflection = FitReflection(room);
    EXPECT_GT(reflection, 0.0);
    EXPECT_LT(reflection, 1.0);
    const auto h = ImageSourceResponse(room, reflection, c.source, c.microphone, kRate);
    EXPECT_NEAR(MeasureRt60(h, kRate), c.rt60, 0.1 * c.rt60) << "RT60 " << c.rt60;
    std::size_t first = 0;
    while (first < h.size() && std::abs(h[first]) < 0.1 * std::abs(h[0]) + 1e-3f) ++first;
    const double direct = Distance(c.source, c.microphone) / 343.0 * kRate;
    EXPECT_NEAR(static_cast<double>(first), direct, 10.0);
  }
}

TEST(ShoeboxRoom, ConvolveIsTheDirectSum) {
  std::mt19937 random(1);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> x(100000), h(3000);
  for (float& v : x) v = normal(random);
  for (float& v : h) v = normal(random) * 0.01f;
  const auto y = Convolve(x, h);
  ASSERT_EQ(y.size(), x.size());
  for (std::size_t n : {0u, 1u, 2999u, 65000u, 65537u, 99999u}) {
    double sum = 0;
    for (std::size_t k = 0; k < h.size() && k <= n; ++k) sum += static_cast<double>(h[k]) * x[n - k];
    EXPECT_NEAR(y[n], sum, 1e-3) << n;
  }
}

double RmsDbfs(const std::vector<float>& x, std::size_t stride) {
  double energy = 0;
  for (std::size_t i = 0; i < x.size(); i += stride) {
    double v = 0;
    for (std::size_t c = 0; c < stride; ++c) v += x[i + c];
    v /= static_cast<double>(stride);
    energy += v * v;
  }
  return 10 * std::log10(energy / static_cast<double>(x.size() / stride));
}

// The sounds come at the levels asked for; the fan's power lies mostly low;
// the music has two different channels.
TEST(RoomSounds, LevelsAndShape) {
  const auto fan = FanNoise(48000 * 4, -50, 1);
  EXPECT_NEAR(RmsDbfs(fan, 1), -50, 0.1);
  // Its first difference (which doubles white noise's power) holds less
  // than half of its power.
  double low = 0, high = 0;
  for (std::size_t i = 1; i < fan.size(); ++i) {
    low += static_cast<double>(fan[i]) * fan[i];
    high += static_cast<double>(fan[i] - fan[i - 1]) * (fan[i] - fan[i - 1]);
  }
  EXPECT_LT(high, 0.5 * low);
  const auto music = Music(48000 * 4, -20, 2);
  EXPECT_NEAR(RmsDbfs(music, 2), -20, 0.1);
  double difference = 0;
  for (std::size_t i = 0; i < music.size(); i += 2)
    difference += (music[i] - music[i + 1]) * (music[i] - music[i + 1]);
  EXPECT_GT(difference, 0.01 * 48000 * 4 * std::pow(10.0, -2.0));
  const auto clicks = KeyboardClicks(48000 * 4, -30, 3);
  float peak = 0;
  std::size_t silent = 0;
  for (float v : clicks) {
    peak = std::max(peak, std::abs(v));
    silent += v == 0.0f;
  }
  EXPECT_NEAR(20 * std::log10(peak), -30, 4);
  EXPECT_GT(silent, clicks.size() / 2) << "clicks, not a noise";
}

}  // namespace
