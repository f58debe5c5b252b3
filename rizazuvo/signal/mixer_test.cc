#include "rizazuvo/signal/mixer.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "rizazuvo/signal/fake_media_writer.h"
#include "rizazuvo/signal/testing/stereo_frames.h"
#include "rizazuvo/signal/echo_canceller.h"

namespace {

class MixerTest : public ::testing::Test {
 protected:
  void Mic(const Samples& samples) { mixer.AppendMic(samples.data(), samples.size() / 2); }
  void App(const Samples& samples) { mixer.AppendApp(samples.data(), samples.size() / 2); }

  FakeMediaWriter writer;
  std::atomic<double> level{0.75};
  Mixer mixer{&writer, &level};
};

TEST_F(MixerTest, ResetStartsANewRecordingAtTimeZero) {
  Mic(Frames(4800, 1, 1));
  App(Frames(4800, 0, 0));
  ASSERT_EQ(mixer.MixAndWrite(false), kSOk);
  Mic(Frames(10, 1, 1));
  mixer.Reset();
  EXPECT_EQ(mixer.mic_pending_frames(), 0u);
  Mic(Frames(10, 2, 2));
  App(Frames(10, 0, 0));
  ASSERT_EQ(mixer.MixAndWrite(false), kSOk);
  EXPECT_EQ(writer.chunks().back().time, 0u);
  EXPECT_EQ(writer.chunks().back().samples, Frames(10, 2, 2));
}

TEST_F(MixerTest, WhileWritesFailEachStreamKeepsItsNewestThirtySeconds) {
  constexpr std::size_t kPacket = 480;
  auto deliver = [&](int packet) {
    Mic(Frames(kPacket, static_cast<std::int16_t>(packet), 0));
    App(Frames(kPacket, 0, static_cast<std::int16_t>(packet)));
  };
  // A backlog is kept whole while nothing has failed.
  for (int i = 0; i < 3100; ++i) deliver(i);
  EXPECT_EQ(mixer.mic_pending_frames(), 3100 * kPacket);

  writer.FailWritesFrom(0);
  EXPECT_EQ(mixer.MixAndWrite(false), kEFail);
  for (int i = 3100; i < 4100; ++i) {
    deliver(i);
    ASSERT_LE(mixer.mic_pending_frames(), kMaxPendingFramesWhileFailing);
    ASSERT_LE(mixer.app_pending_frames(), kMaxPendingFramesWhileFailing);
    ASSERT_EQ(mixer.MixAndWrite(false), kEFail);
  }
  EXPECT_EQ(mixer.mic_pending_frames(), kMaxPendingFramesWhileFailing);
  EXPECT_EQ(mixer.app_pending_frames(), kMaxPendingFramesWhileFailing);

  writer.StopFailing();
  writer.set_keep_samples(true);
  ASSERT_EQ(mixer.MixAndWrite(true), kSOk);
  EXPECT_EQ(mixer.frames_written(), kMaxPendingFramesWhileFailing);
  const Samples written = writer.written_samples();
  EXPECT_EQ(writer.chunks().front().time, 0u);
  EXPECT_EQ((Samples{written[0], written[1]}), (Samples{1100, 1100}));
  EXPECT_EQ((Samples{written[written.size() - 2], written.back()}), (Samples{4099, 4099}));

  // Writing works again: a backlog is kept whole again.
  for (int i = 0; i < 3100; ++i) deliver(i);
  EXPECT_EQ(mixer.app_pending_frames(), 3100 * kPacket);
}

}  // namespace

namespace {

constexpr std::uint64_t kT0 = 50'000'000'000;  // some hours after boot, in 100 ns
constexpr std::uint64_t kMs = 10'000;

CapturedPacket Timed(const Samples& samples, std::uint64_t time, std::uint32_t flags = 0) {
  return {samples.data(), samples.size() / 2, flags, time};
}

// Where a packet's time puts it, when its stream lost the time before it.
TEST_F(MixerTest, TimeAStreamLostBecomesSilenceBoundedByTheCap) {
  struct Case {
    const char* what;
    std::uint64_t after_end;  // the second packet's start after the first's end
    std::uint32_t flags;
    std::size_t mic_silence, app_silence;
  };
  // A stamp hours ahead is wrong; the microphone, which paces the file, puts
  // in no more than the cap; the app, placed against the microphone, takes
  // it as having no time.
  const Case cases[] = {
      {"500 ms lost", 500 * kMs, kBufferFlagsDataDiscontinuity, 24000, 24000},
      {"3 ms of stamp jitter", 3 * kMs, 0, 0, 0},
      {"a stamp 10 h ahead", 36'000'000'000, 0, kMaxPendingFramesWhileFailing, 0},
      {"uncertain time", 500 * kMs, kBufferFlagsTimestampError, 0, 0},
  };
  const Samples packet = Frames(480, 9, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool app : {false, true}) {
      const std::size_t silence = app ? c.app_silence : c.mic_silence;
      FakeMediaWriter out;
      Mixer timed(&out, &level);
      auto add = [&](const CapturedPacket& p) { app ? timed.AddApp(p) : timed.AddMic(p); };
      add(Timed(packet, kT0));
      add(Timed(packet, kT0 + 10 * kMs + c.after_end, c.flags));
      const std::size_t pending = app ? timed.app_pending_frames() : timed.mic_pending_frames();
      // The app's newest frames may still be in the resampler.
      EXPECT_NEAR(static_cast<double>(pending), 960.0 + static_cast<double>(silence),
                  app ? Resampler::kTaps : 0);
      ASSERT_EQ(timed.MixAndWrite(true), kSOk);
      const Samples written = out.written_samples();
      // The second packet's audio follows the silence.
      const std::size_t second = 480 + silence;
      ASSERT_GT(written.size(), 2 * (second + 240));
      EXPECT_EQ(written[2 * (second - 1)] == 0, silence > 0);
      EXPECT_NEAR(written[2 * (second + 240)], 9, 1);
    }
  }
}

// The app's packet starts 5 ms after the microphone's: in the file its
// audio starts 240 frames in, and is waited for rather than written as
// silence when it arrives after the microphone's next packet.
TEST_F(MixerTest, AppAudioLandsAtItsCaptureTimeAndLateAppAudioIsWaitedFor) {
  const Samples mic = Frames(480, 1000, 0);
  const Samples app = Frames(480, 0, 2000);
  mixer.AddMic(Timed(mic, kT0));
  mixer.AddMic(Timed(mic, kT0 + 10 * kMs));
  ASSERT_EQ(mixer.MixAndWrite(false), kSOk);
  EXPECT_EQ(mixer.frames_written(), 0u);  // the app is due but not there yet
  mixer.AddApp(Timed(app, kT0 + 5 * kMs));
  mixer.AddApp(Timed(app, kT0 + 15 * kMs));
  mixer.AddMic(Timed(mic, kT0 + 20 * kMs));
  mixer.AddApp(Timed(app, kT0 + 25 * kMs));
  ASSERT_EQ(mixer.MixAndWrite(true), kSOk);
  const Samples written = writer.written_samples();
  ASSERT_GE(written.size(), 2u * 1440);
  for (std::size_t f = 0; f < 1440; ++f) {
    ASSERT_EQ(written[2 * f], 1000) << f;
    const int expected = f < 240 ? 0 : 2000;
    // The edges of the app's audio are smoothed by the resampler.
    if (f < 236 || f > 244) {
      ASSERT_NEAR(written[2 * f + 1], expected, 2) << f;
    }
  }
}

}  // namespace

namespace {

// The microphone was unplugged after its second packet and another opened
// 480 ms later: the time in between is silence in its track, and the app,
// placed by its own times all along, stays in step.
TEST_F(MixerTest, TimeBetweenTwoMicrophonesIsSilenceInTheirTrack) {
  const Samples mic = Frames(480, 100, 0);
  const Samples app = Frames(480, 0, 200);
  for (std::uint64_t i = 0; i < 2; ++i) mixer.AddMic(Timed(mic, kT0 + i * 10 * kMs));
  mixer.MicrophoneChanged();
  for (std::uint64_t i = 0; i < 52; ++i) mixer.AddApp(Timed(app, kT0 + i * 10 * kMs));
  // The new device's clock is its own, its stamps the same performance counter.
  mixer.AddMic(Timed(mic, kT0 + 500 * kMs));
  ASSERT_EQ(mixer.MixAndWrite(true), kSOk);
  const Samples written = writer.written_samples();
  ASSERT_GE(written.size(), 2u * 510 * 48);
  auto mic_at = [&](double ms) { return written[2 * static_cast<std::size_t>(ms * 48)]; };
  auto app_at = [&](double ms) { return written[2 * static_cast<std::size_t>(ms * 48) + 1]; };
  EXPECT_EQ(mic_at(19.9), 100);
  EXPECT_EQ(mic_at(20.1), 0);
  EXPECT_EQ(mic_at(499.9), 0);
  EXPECT_EQ(mic_at(500.1), 100);
  for (double ms : {1.0, 250.0, 505.0}) EXPECT_NEAR(app_at(ms), 200, 1) << ms;
}

}  // namespace

namespace {

// Loud noise on both channels, different for every seed.
Samples Noise(std::size_t frames, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> value(-8000, 8000);
  Samples samples(frames * 2);
  for (auto& s : samples) s = static_cast<std::int16_t>(value(random));
  return samples;
}

// A microphone that hears only a click at the first frame of each packet,
// its height the packet's number; elsewhere digital silence.
Samples Clicks(std::size_t packets, std::size_t packet_frames) {
  Samples samples(packets * packet_frames * 2, 0);
  for (std::size_t p = 0; p < packets; ++p) {
    samples[2 * p * packet_frames] = static_cast<std::int16_t>(1000 + 10 * (p % 2000));
  }
  return samples;
}

// Where `written` (the right channel, the app's alone away from the clicks)
// starts in `app`: the frame offset of the first 64 frames' match.
std::size_t OffsetIn(const Samples& app, const Samples& written) {
  for (std::size_t offset = 0; offset + 64 <= app.size() / 2; ++offset) {
    bool match = true;
    for (std::size_t f = 1; f < 64 && match; ++f)
      match = app[2 * (offset + f) + 1] == written[2 * f + 1];
    if (match) return offset;
  }
  return SIZE_MAX;
}

// The app plays all along, so the canceller works on the microphone and
// holds some of it back: the file lags the timeline by at most its latency,
// and every frame is written at its own place, paired with the app's frame
// captured with it.
TEST_F(MixerTest, TheCancellerHoldsFramesBackButNoneLeavesItsPlace) {
  constexpr std::size_t kPacket = 480;
  constexpr std::size_t kPackets = 500;
  const Samples mic = Clicks(kPackets, kPacket);
  const Samples app = Noise(kPackets * kPacket, 3);
  for (std::size_t p = 0; p < kPackets; ++p) {
    mixer.AppendMic(mic.data() + 2 * p * kPacket, kPacket);
    mixer.AppendApp(app.data() + 2 * p * kPacket, kPacket);
    ASSERT_EQ(mixer.MixAndWrite(false), kSOk);
    const std::size_t placed = (p + 1) * kPacket;
    ASSERT_LE(mixer.frames_written(), placed);
    ASSERT_GE(mixer.frames_written() + EchoCanceller::kLatencyFrames, placed) << "packet " << p;
  }
  ASSERT_EQ(mixer.MixAndWrite(true), kSOk);
  ASSERT_EQ(mixer.frames_written(), kPackets * kPacket);
  const Samples written = writer.written_samples();
  for (std::size_t f = 0; f < kPackets * kPacket; ++f) {
    if (f % kPacket == 0) {
      // The click, cleaned but not moved: louder than anything near it.
      EXPECT_GT(written[2 * f] - app[2 * f], 500) << "frame " << f;
    } else {
      ASSERT_EQ(written[2 * f], app[2 * f]) << "frame " << f;
      ASSERT_EQ(written[2 * f + 1], app[2 * f + 1]) << "frame " << f;
    }
  }
}

// A pause drops what the canceller holds with everything else pending; the
// file goes on where it stood.
TEST_F(MixerTest, PauseDropsWhatTheCancellerHolds) {
  constexpr std::size_t kPacket = 480;
  const Samples app = Noise(kPacket, 5);
  const Samples mic = Noise(kPacket, 6);
  for (int i = 0; i < 100; ++i) {
    Mic(mic);
    App(app);
    ASSERT_EQ(mixer.MixAndWrite(false), kSOk);
  }
  const std::uint64_t before = mixer.frames_written();
  ASSERT_GT(mixer.mic_pending_frames(), 0u);  // held by the canceller
  mixer.DiscardPending();
  EXPECT_EQ(mixer.mic_pending_frames() + mixer.app_pending_frames(), 0u);
  for (int i = 0; i < 10; ++i) {
    Mic(mic);
    App(app);
    ASSERT_EQ(mixer.MixAndWrite(false), kSOk);
  }
  ASSERT_EQ(mixer.MixAndWrite(true), kSOk);
  EXPECT_EQ(mixer.frames_written(), before + 10 * kPacket);
  std::uint64_t frames = 0;
  for (const auto& chunk : writer.chunks()) {
    ASSERT_EQ(chunk.time, frames * kTimeUnitsPerSecond / kSampleRate);
    frames += chunk.frames;
  }
}

// Writes fail for 40 s while the app plays and the canceller holds frames:
// the backlog stays within the cap, and what is written afterwards is the
// newest audio with each microphone click still beside the app frame
// captured with it.
TEST_F(MixerTest, CappingTheBacklogKeepsTheStreamsPairedThroughTheCanceller) {
  constexpr std::size_t kPacket = 480;
  constexpr std::size_t kPackets = 4000;
  const Samples mic = Clicks(kPackets, kPacket);
  const Samples app = Noise(kPackets * kPacket, 7);
  writer.FailWritesFrom(0);
  for (std::size_t p = 0; p < kPackets; ++p) {
    mixer.AppendMic(mic.data() + 2 * p * kPacket, kPacket);
    mixer.AppendApp(app.data() + 2 * p * kPacket, kPacket);
    mixer.MixAndWrite(false);  // fails once the canceller lets frames out
    ASSERT_LE(mixer.mic_pending_frames(), kMaxPendingFramesWhileFailing);
    ASSERT_LE(mixer.app_pending_frames(), kMaxPendingFramesWhileFailing);
  }
  ASSERT_GT(writer.write_calls(), kPackets / 2);
  writer.StopFailing();
  ASSERT_EQ(mixer.MixAndWrite(true), kSOk);
  EXPECT_LE(mixer.frames_written(), kMaxPendingFramesWhileFailing);
  EXPECT_GE(mixer.frames_written() + EchoCanceller::kLatencyFrames, kMaxPendingFramesWhileFailing);
  const Samples written = writer.written_samples();
  const std::size_t offset = OffsetIn(app, written);
  ASSERT_EQ(offset + written.size() / 2, kPackets * kPacket);  // the newest frames
  for (std::size_t f = 0; f < written.size() / 2; ++f) {
    const std::size_t at = offset + f;
    if (at % kPacket == 0) {
      EXPECT_GT(written[2 * f] - app[2 * at], 500) << "frame " << at;
    } else {
      ASSERT_EQ(written[2 * f], app[2 * at]) << "frame " << at;
    }
  }
}

}  // namespace
