#include "rizazuvo/signal/microphone_cleaner.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Samples = std::vector<std::int16_t>;

Samples Noise(std::size_t frames, unsigned seed, int amplitude = 6000) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> value(-amplitude, amplitude);
  Samples samples(frames * 2);
  for (auto& s : samples) s = static_cast<std::int16_t>(value(random));
  return samples;
}

Samples Ready(const PendingAudio& audio) {
  return Samples(audio.samples(), audio.samples() + audio.sample_count());
}

class MicrophoneCleanerTest : public ::testing::Test {
 protected:
  // Hands the next `frames` frames of `mic` and `app` (from `at`) over.
  void Clean(const Samples& mic, const Samples& app, std::size_t at, std::size_t frames) {
    PendingAudio m;
    PendingAudio a;
    m.Append(mic.data() + 2 * at, frames);
    a.Append(app.empty() ? nullptr : app.data() + 2 * at, frames);
    cleaner.Clean(m, a, frames);
    EXPECT_EQ(m.frames() + a.frames(), 0u);
  }

  MicrophoneCleaner cleaner;
};

TEST_F(MicrophoneCleanerTest, WhereNoEchoCanBeTheMicrophonePassesAtOnceBitForBit) {
  const Samples mic = Noise(4800, 1);
  for (std::size_t at = 0; at < 4800; at += 480) {
    Clean(mic, {}, at, 480);
    EXPECT_EQ(cleaner.held_frames(), 0u);
  }
  EXPECT_EQ(Ready(cleaner.mic()), mic);
  EXPECT_EQ(Ready(cleaner.app()), Samples(mic.size(), 0));
}

// While the app plays the canceller's output is used: frames come out in
// order, at most its latency late, each with the app frame of its place.
TEST_F(MicrophoneCleanerTest, WhileTheAppPlaysFramesComeOutInOrderWithinTheLatency) {
  constexpr std::size_t kFrames = 3 * kSampleRate;
  const Samples mic = Noise(kFrames, 2);
  const Samples app = Noise(kFrames, 3);
  std::mt19937 random(4);
  std::size_t taken = 0;
  std::size_t most_held = 0;
  while (taken < kFrames) {
    const std::size_t frames = std::min<std::size_t>(1 + random() % 2000, kFrames - taken);
    Clean(mic, app, taken, frames);
    taken += frames;
    ASSERT_LE(cleaner.held_frames(), EchoCanceller::kLatencyFrames);
    ASSERT_EQ(cleaner.mic().frames() + cleaner.held_frames(), taken);
    ASSERT_EQ(cleaner.app().frames(), taken);
    most_held = std::max(most_held, cleaner.held_frames());
  }
  EXPECT_GT(most_held, 0u);
  cleaner.Flush();
  EXPECT_EQ(cleaner.held_frames(), 0u);
  EXPECT_EQ(cleaner.mic().frames(), kFrames);
  EXPECT_EQ(Ready(cleaner.app()), app);
}

// After the app stops, its echo may ring for a while: the canceller stays
// in use for kEchoSpanFrames, then the microphone passes at once again.
TEST_F(MicrophoneCleanerTest, AfterTheAppStopsTheCancellerStaysInUseForTheEchoSpan) {
  constexpr std::size_t kFrames = 4 * kSampleRate;
  const Samples mic = Noise(kFrames, 5);
  Samples app = Noise(kFrames, 6);
  std::fill(app.begin() + 2 * kSampleRate, app.end(), 0);  // plays for the first second
  std::size_t first_without_delay = 0;
  for (std::size_t at = 0; at < kFrames; at += 480) {
    Clean(mic, app, at, 480);
    if (cleaner.held_frames() > 0) first_without_delay = at + 480;
  }
  EXPECT_GE(first_without_delay, kSampleRate + kEchoSpanFrames - 480);
  EXPECT_LE(first_without_delay, kSampleRate + kEchoSpanFrames + EchoCanceller::kLatencyFrames);
  const Samples ready = Ready(cleaner.mic());
  ASSERT_EQ(ready.size(), mic.size());
  EXPECT_TRUE(std::equal(ready.begin() + 2 * first_without_delay, ready.end(),
                         mic.begin() + 2 * first_without_delay));
}

TEST_F(MicrophoneCleanerTest, DigitalSilenceInTheMicrophoneStaysSilent) {
  constexpr std::size_t kFrames = 2 * kSampleRate;
  constexpr std::size_t kFrom = 30000;
  constexpr std::size_t kTo = 54000;
  Samples mic = Noise(kFrames, 7);
  std::fill(mic.begin() + 2 * kFrom, mic.begin() + 2 * kTo, 0);  // time the microphone lost
  const Samples app = Noise(kFrames, 8);
  for (std::size_t at = 0; at < kFrames; at += 480) Clean(mic, app, at, 480);
  cleaner.Flush();
  const Samples ready = Ready(cleaner.mic());
  ASSERT_EQ(ready.size(), mic.size());
  EXPECT_TRUE(std::all_of(ready.begin() + 2 * kFrom, ready.begin() + 2 * kTo,
                          [](std::int16_t s) { return s == 0; }));
}

TEST_F(MicrophoneCleanerTest, DroppingPastTheReadyFramesTakesEveryHeldFrame) {
  const Samples mic = Noise(10000, 9);
  const Samples app = Noise(10000, 10);
  Clean(mic, app, 0, 10000);
  const std::size_t ready = cleaner.mic().frames();
  const std::size_t held = cleaner.held_frames();
  ASSERT_GT(held, 0u);
  EXPECT_EQ(cleaner.DropOldest(100), 100u);
  EXPECT_EQ(cleaner.frames(), ready + held - 100);
  EXPECT_EQ(cleaner.DropOldest(ready - 100 + 1), ready - 100 + held);
  EXPECT_EQ(cleaner.frames(), 0u);
  EXPECT_EQ(cleaner.app().frames(), 0u);
}

// A new microphone is a new room from its first frame: what the canceller
// held of the old one comes out first.
TEST_F(MicrophoneCleanerTest, ANewMicrophoneLetsTheOldOnesFramesOut) {
  const Samples mic = Noise(20000, 11);
  const Samples app = Noise(20000, 12);
  Clean(mic, app, 0, 4000);
  cleaner.MicrophoneChanged(6000);  // the new one's first frame is taken in at 10000
  Clean(mic, app, 4000, 6000);
  EXPECT_GT(cleaner.held_frames(), 0u);
  Clean(mic, app, 10000, 1);
  EXPECT_EQ(cleaner.mic().frames(), 10000u);
  EXPECT_EQ(cleaner.held_frames(), 1u);
}

TEST_F(MicrophoneCleanerTest, APauseDropsEverythingTakenIn) {
  const Samples mic = Noise(10000, 13);
  const Samples app = Noise(10000, 14);
  Clean(mic, app, 0, 10000);
  cleaner.DropHeld();
  EXPECT_EQ(cleaner.frames() + cleaner.app().frames(), 0u);
  // Afterwards frames are taken in as before.
  Clean(mic, app, 0, 10000);
  EXPECT_EQ(cleaner.mic().frames() + cleaner.held_frames(), 10000u);
}

}  // namespace
