#include "rizazuvo/signal/mixer.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "rizazuvo/fake_media_writer.h"

namespace {

using Samples = std::vector<std::int16_t>;

Samples Frames(std::size_t count, std::int16_t left, std::int16_t right) {
  Samples samples;
  for (std::size_t i = 0; i < count; ++i) {
    samples.push_back(left);
    samples.push_back(right);
  }
  return samples;
}

std::int16_t Saturate(int value) {
  return static_cast<std::int16_t>(std::clamp(value, -32768, 32767));
}

std::vector<std::size_t> ChunkFrames(const FakeMediaWriter& writer) {
  std::vector<std::size_t> frames;
  for (const auto& chunk : writer.chunks()) frames.push_back(chunk.frames);
  return frames;
}

class MixerTest : public ::testing::Test {
 protected:
  void Mic(const Samples& samples) { mixer.AppendMic(samples.data(), samples.size() / 2); }
  void App(const Samples& samples) { mixer.AppendApp(samples.data(), samples.size() / 2); }

  FakeMediaWriter writer;
  std::atomic<double> level{0.75};
  Mixer mixer{&writer, &level};
};

TEST_F(MixerTest, SumsSaturateAtTheSixteenBitLimits) {
  struct Case {
    std::int16_t mic, app, mixed;
  };
  for (const Case& c :
       {Case{30000, 10000, 32767}, Case{-30000, -10000, -32768}, Case{100, -300, -200},
        Case{-32768, -32768, -32768}, Case{32767, -32768, -1}}) {
    SCOPED_TRACE(testing::Message() << c.mic << " + " << c.app);
    FakeMediaWriter out;
    Mixer mixer(&out, &level);
    const Samples mic = Frames(1, c.mic, c.app);
    const Samples app = Frames(1, c.app, c.mic);
    mixer.AppendMic(mic.data(), 1);
    mixer.AppendApp(app.data(), 1);
    ASSERT_EQ(mixer.MixAndWrite(false), kSOk);
    EXPECT_EQ(out.written_samples(), Frames(1, c.mixed, c.mixed));
  }
}

TEST_F(MixerTest, LevelIsTheChunksPeakOverFullScale) {
  struct Case {
    Samples mic, app;
    double level;
  };
  const Case cases[] = {
      {{16384, -5, 3, 0}, {}, 16384 / 32767.0},
      {{-16384, 100}, {}, 16384 / 32767.0},
      {{0, -32768}, {}, 1.0},
      {{-30000, 0}, {-10000, 0}, 1.0},
      {{0, 0}, {}, 0.0},
  };
  for (const Case& c : cases) {
    level = 0.75;
    FakeMediaWriter out;
    Mixer mixer(&out, &level);
    mixer.AppendMic(c.mic.data(), c.mic.size() / 2);
    mixer.AppendApp(c.app.data(), c.app.size() / 2);
    ASSERT_EQ(mixer.MixAndWrite(true), kSOk);
    EXPECT_DOUBLE_EQ(level.load(), c.level) << testing::PrintToString(c.mic);
  }
}

TEST_F(MixerTest, MicrophonePacesNormalPassesAndTheFinalPassWritesEverything) {
  struct Case {
    std::size_t mic, app;
    bool final;
    std::vector<std::size_t> chunks;
    std::size_t mic_left, app_left;
  };
  // App audio behind the microphone is waited for up to kAppLatencyFrames
  // (2880) before its place is written as silence.
  const Case cases[] = {
      {3000, 3000, false, {3000}, 0, 0},
      {3000, 1000, false, {1000}, 2000, 0},
      {5000, 1000, false, {2120}, 2880, 0},
      {1000, 3000, false, {1000}, 0, 2000},
      {0, 500, false, {}, 0, 500},
      {0, 500, true, {500}, 0, 0},
      {1000, 3000, true, {3000}, 0, 0},
      {3000, 1000, true, {3000}, 0, 0},
      {12880, 0, false, {4800, 4800, 400}, 2880, 0},
      {12880, 5000, false, {4800, 4800, 400}, 2880, 0},
      {12880, 12000, false, {4800, 4800, 2400}, 880, 0},
      {0, 0, true, {}, 0, 0},
  };
  constexpr std::int16_t kMic = 1000;
  constexpr std::int16_t kApp = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mic " << c.mic << " app " << c.app << " final " << c.final);
    FakeMediaWriter out;
    Mixer mixer(&out, &level);
    const Samples mic = Frames(c.mic, kMic, -kMic);
    const Samples app = Frames(c.app, kApp, -kApp);
    mixer.AppendMic(mic.data(), c.mic);
    mixer.AppendApp(app.data(), c.app);
    ASSERT_EQ(mixer.MixAndWrite(c.final), kSOk);

    EXPECT_EQ(ChunkFrames(out), c.chunks);
    EXPECT_EQ(mixer.mic_pending_frames(), c.mic_left);
    EXPECT_EQ(mixer.app_pending_frames(), c.app_left);
    // Both streams start together; the shorter one is silence past its end.
    const Samples written = out.written_samples();
    for (std::size_t i = 0; i < written.size(); ++i) {
      const int sign = i % 2 == 0 ? 1 : -1;
      const int expected = sign * ((i < mic.size() ? kMic : 0) + (i < app.size() ? kApp : 0));
      ASSERT_EQ(written[i], expected) << "sample " << i;
    }
  }
}

TEST_F(MixerTest, AppFramesBeyondTheMicrophoneWaitForTheNextPass) {
  Samples app;
  for (std::int16_t i = 0; i < 3000; ++i) {
    app.push_back(i);
    app.push_back(0);
  }
  App(app);
  Mic(Frames(1000, 0, 7));
  ASSERT_EQ(mixer.MixAndWrite(false), kSOk);
  Mic(Frames(1000, 0, 7));
  ASSERT_EQ(mixer.MixAndWrite(false), kSOk);

  const auto chunks = writer.chunks();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].samples.front(), 1000);
  EXPECT_EQ(chunks[1].samples[2 * 999], 1999);
  EXPECT_EQ(mixer.app_pending_frames(), 1000u);
}

TEST_F(MixerTest, TimeStampsComeFromTheRunningFrameTotal) {
  struct Written {
    std::size_t frames;
    std::uint64_t time, duration;
    bool operator==(const Written&) const = default;
  };
  struct Case {
    std::vector<std::size_t> passes;  // microphone frames delivered before each pass
    std::vector<Written> chunks;
  };
  const Case cases[] = {
      {{14400}, {{4800, 0, 1000000}, {4800, 1000000, 1000000}, {4800, 2000000, 1000000}}},
      {{10000}, {{4800, 0, 1000000}, {4800, 1000000, 1000000}, {400, 2000000, 83333}}},
      // One frame lasts 208.33 units: the fourth chunk starts at 625, not 624.
      {{1, 1, 1, 4800}, {{1, 0, 208}, {1, 208, 208}, {1, 416, 208}, {4800, 625, 1000000}}},
      {{4801, 1}, {{4800, 0, 1000000}, {1, 1000000, 208}, {1, 1000208, 208}}},
  };
  for (const Case& c : cases) {
    FakeMediaWriter out;
    Mixer mixer(&out, &level);
    for (std::size_t frames : c.passes) {
      mixer.AppendMic(nullptr, frames);
      mixer.AppendApp(nullptr, frames);
      ASSERT_EQ(mixer.MixAndWrite(false), kSOk);
    }
    std::vector<Written> written;
    for (const auto& chunk : out.chunks()) {
      written.push_back({chunk.frames, chunk.time, chunk.duration});
    }
    EXPECT_TRUE(written == c.chunks) << testing::PrintToString(c.passes);
  }
}

TEST_F(MixerTest, FailedWriteKeepsTheAudioForTheNextPassAtTheSameTime) {
  constexpr Hresult kDiskFull = static_cast<Hresult>(0x80070070u);
  Mic(Frames(4800, 7, 7));
  App(Frames(4800, 0, 0));
  ASSERT_EQ(mixer.MixAndWrite(false), kSOk);
  const double level_before = level.load();

  writer.FailNextWrites(1, kDiskFull);
  Mic(Frames(1000, 100, 100));
  App(Frames(1000, 1, 1));
  EXPECT_EQ(mixer.MixAndWrite(false), kDiskFull);
  EXPECT_EQ(mixer.mic_pending_frames(), 1000u);
  EXPECT_EQ(mixer.app_pending_frames(), 1000u);
  EXPECT_EQ(mixer.frames_written(), 4800u);
  EXPECT_EQ(level.load(), level_before);

  Mic(Frames(200, 200, 200));
  App(Frames(200, 0, 0));
  ASSERT_EQ(mixer.MixAndWrite(false), kSOk);
  const auto chunks = writer.chunks();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].frames, 1200u);
  EXPECT_EQ(chunks[1].time, 1000000u);
  Samples expected = Frames(1000, 101, 101);
  const Samples tail = Frames(200, 200, 200);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(chunks[1].samples, expected);
  EXPECT_EQ(writer.write_calls(), 3u);
}

TEST_F(MixerTest, WithoutAWriterAudioIsConsumedButTheClockStands) {
  Mixer unwritten(nullptr, &level);
  unwritten.AppendMic(Frames(100, 16384, 0).data(), 100);
  unwritten.AppendApp(nullptr, 100);
  EXPECT_EQ(unwritten.MixAndWrite(false), kSOk);
  EXPECT_EQ(unwritten.mic_pending_frames(), 0u);
  EXPECT_EQ(unwritten.frames_written(), 0u);
  EXPECT_DOUBLE_EQ(level.load(), 16384 / 32767.0);

  EXPECT_EQ(mixer.WriteChunk(Frames(1, 1, 1).data(), 0), kSOk);
  EXPECT_EQ(writer.write_calls(), 0u);
}

TEST_F(MixerTest, PausedTimeIsCutOutOfTheFile) {
  constexpr std::size_t kPacket = 480;  // 10 ms
  const Samples packet = Frames(kPacket, 5, 5);
  for (int i = 0; i < 100; ++i) {  // 1 s written
    Mic(packet);
    App(packet);
    ASSERT_EQ(mixer.MixAndWrite(false), kSOk);
  }
  for (int i = 0; i < 500; ++i) {  // 5 s paused
    Mic(packet);
    App(packet);
    mixer.DiscardPending();
  }
  EXPECT_EQ(mixer.mic_pending_frames() + mixer.app_pending_frames(), 0u);
  Mic(packet);
  App(packet);
  ASSERT_EQ(mixer.MixAndWrite(false), kSOk);
  EXPECT_EQ(writer.chunks().back().time, 10000000u);
  EXPECT_EQ(mixer.frames_written(), 48000u + kPacket);
}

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

// The microphone stops delivering after 1 s while the app goes on for 5 s,
// then the microphone comes back for 1 s.
TEST_F(MixerTest, AppAudioFarAheadOfAStalledMicrophoneIsWrittenAgainstSilence) {
  constexpr std::size_t kPacket = 480;
  Samples mic_timeline;
  Samples app_timeline;
  for (int i = 0; i < 700; ++i) {
    const bool mic_delivers = i < 100 || i >= 600;
    const Samples app = Frames(kPacket, static_cast<std::int16_t>(i), 1);
    const Samples mic = Frames(kPacket, mic_delivers ? 10 : 0, 2);
    App(app);
    if (mic_delivers) Mic(mic);
    app_timeline.insert(app_timeline.end(), app.begin(), app.end());
    mic_timeline.insert(mic_timeline.end(), mic.begin(), mic.end());
    if (!mic_delivers) std::fill(mic_timeline.end() - kPacket * 2, mic_timeline.end(), 0);
    ASSERT_EQ(mixer.MixAndWrite(false), kSOk);
    ASSERT_LE(mixer.app_pending_frames(), kMaxAppLeadFrames + kPacket) << "packet " << i;
  }
  ASSERT_EQ(mixer.MixAndWrite(true), kSOk);

  // Everything was written, in time: the missing microphone audio is silence
  // and, once it is back, the microphone lines up with the app again.
  Samples expected(app_timeline.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    expected[i] = Saturate(mic_timeline[i] + app_timeline[i]);
  }
  const Samples written = writer.written_samples();
  ASSERT_EQ(written.size(), expected.size());
  const auto differs = std::mismatch(written.begin(), written.end(), expected.begin()).first;
  EXPECT_EQ(differs - written.begin(), written.end() - written.begin()) << "first wrong sample";
  std::uint64_t frames = 0;
  for (const auto& chunk : writer.chunks()) {
    ASSERT_EQ(chunk.time, frames * kTimeUnitsPerSecond / kSampleRate);
    frames += chunk.frames;
  }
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

// The app legitimately leads by 1.5 s when the writer starts failing for
// 40 s: capping the backlog drops the same oldest frames from both streams,
// so every frame written afterwards still pairs microphone and app audio
// captured at the same moment.
TEST_F(MixerTest, CappingTheBacklogWhileWritesFailKeepsTheStreamsPaired) {
  constexpr std::size_t kPacket = 480;
  constexpr int kLeadPackets = 150;      // 1.5 s
  constexpr int kFailingPackets = 4000;  // 40 s
  // Packet n of the microphone is (n, 0), packet n of the app (0, n): a
  // written frame pairs them when its two channels are equal.
  int mic_packets = 0;
  int app_packets = 0;
  auto mic = [&] { Mic(Frames(kPacket, static_cast<std::int16_t>(mic_packets++), 0)); };
  auto app = [&] { App(Frames(kPacket, 0, static_cast<std::int16_t>(app_packets++))); };

  writer.FailWritesFrom(0);
  for (int i = 0; i < kLeadPackets; ++i) {
    app();
    ASSERT_EQ(mixer.MixAndWrite(false), kSOk);  // nothing to pace yet
  }
  for (int i = 0; i < kFailingPackets; ++i) {
    mic();
    app();
    ASSERT_EQ(mixer.MixAndWrite(false), kEFail);
    ASSERT_LE(mixer.app_pending_frames(), kMaxPendingFramesWhileFailing);
  }
  EXPECT_EQ(mixer.app_pending_frames(), kMaxPendingFramesWhileFailing);
  EXPECT_EQ(mixer.app_pending_frames() - mixer.mic_pending_frames(), kLeadPackets * kPacket);

  writer.StopFailing();
  mic();
  app();
  ASSERT_EQ(mixer.MixAndWrite(false), kSOk);
  const Samples written = writer.written_samples();
  ASSERT_EQ(written.size(), (kMaxPendingFramesWhileFailing - kLeadPackets * kPacket) * 2);
  for (std::size_t i = 0; i < written.size(); i += 2) {
    ASSERT_EQ(written[i], written[i + 1]) << "frame " << i / 2 << " pairs different moments";
  }
  // The newest microphone audio is all there, the lead still waits.
  EXPECT_EQ(written.back(), mic_packets - 1);
  EXPECT_EQ(mixer.app_pending_frames(), kLeadPackets * kPacket);
}

// A pause drops what is pending and with it a microphone stall: afterwards
// the microphone paces the output again, so app audio waits for it instead
// of being written against silence.
TEST_F(MixerTest, PauseEndsAMicrophoneStall) {
  App(Frames(kMaxAppLeadFrames + 4800, 0, 7));
  ASSERT_EQ(mixer.MixAndWrite(false), kSOk);
  ASSERT_EQ(mixer.frames_written(), kMaxAppLeadFrames + 4800);  // stalled: written alone

  mixer.DiscardPending();
  App(Frames(kSampleRate, 0, 7));
  ASSERT_EQ(mixer.MixAndWrite(false), kSOk);
  EXPECT_EQ(mixer.frames_written(), kMaxAppLeadFrames + 4800);
  EXPECT_EQ(mixer.app_pending_frames(), kSampleRate);

  Mic(Frames(480, 1, 0));
  ASSERT_EQ(mixer.MixAndWrite(false), kSOk);
  EXPECT_EQ(writer.chunks().back().samples, Frames(480, 1, 7));
}

// The mixer as first specified, with plain arrays that shift on every chunk,
// and with the wait for app audio that is due: recordings whose packets
// carry no time must come out of Mixer exactly like this.
class PlainMixer {
 public:
  explicit PlainMixer(MediaWriter* writer) : writer_(writer) {}

  void AppendMic(const Samples& samples) { mic.insert(mic.end(), samples.begin(), samples.end()); }
  void AppendApp(const Samples& samples) { app.insert(app.end(), samples.begin(), samples.end()); }
  void Discard() {
    mic.clear();
    app.clear();
  }

  Hresult MixAndWrite(bool final) {
    for (;;) {
      const std::size_t m = mic.size() / 2;
      const std::size_t a = app.size() / 2;
      std::size_t n = final ? std::max(m, a) : m;
      if (!final && a < m) n = std::max(a, m > kAppLatencyFrames ? m - kAppLatencyFrames : 0);
      if (n == 0) return kSOk;
      const std::size_t b = std::min<std::size_t>(n, 4800);
      Samples chunk(2 * b);
      int peak = 0;
      for (std::size_t i = 0; i < chunk.size(); ++i) {
        const int x = i < mic.size() ? mic[i] : 0;
        const int y = i < app.size() ? app[i] : 0;
        chunk[i] = Saturate(x + y);
        peak = std::max(peak, chunk[i] < 0 ? -chunk[i] : static_cast<int>(chunk[i]));
      }
      const Hresult hr = writer_->WriteSample(chunk.data(), b, frames_written * 10000000 / 48000,
                                              std::uint64_t{b} * 10000000 / 48000);
      if (Failed(hr)) return hr;
      frames_written += b;
      mic.erase(mic.begin(),
                mic.begin() + static_cast<std::ptrdiff_t>(std::min(2 * b, mic.size())));
      app.erase(app.begin(),
                app.begin() + static_cast<std::ptrdiff_t>(std::min(2 * b, app.size())));
      level = std::min(peak / 32767.0, 1.0);
    }
  }

  Samples mic, app;
  std::uint64_t frames_written = 0;
  double level = 0.75;

 private:
  MediaWriter* writer_;
};

TEST_F(MixerTest, NormalRecordingsComeOutExactlyAsWithPlainArrays) {
  FakeMediaWriter plain_writer;
  PlainMixer plain(&plain_writer);
  std::mt19937 random(20260401);
  auto pick = [&](std::uint32_t n) { return random() % n; };
  auto packet = [&](std::size_t frames) {
    Samples samples(frames * 2);
    for (auto& s : samples) {
      s = pick(8) == 0 ? static_cast<std::int16_t>(pick(2) ? 32767 : -32768)
                       : static_cast<std::int16_t>(static_cast<int>(pick(40001)) - 20000);
    }
    return samples;
  };
  for (int pass = 0; pass < 1500; ++pass) {
    for (std::uint32_t i = 1 + pick(3); i > 0; --i) {
      const Samples mic = packet(pick(10) == 0 ? 1 + pick(6000) : 480);
      Mic(mic);
      plain.AppendMic(mic);
    }
    for (std::uint32_t i = pick(4); i > 0; --i) {
      const Samples app = packet(pick(2) ? 441 : 480);
      App(app);
      plain.AppendApp(app);
    }
    if (pick(40) == 0) {
      writer.FailNextWrites(1);
      plain_writer.FailNextWrites(1);
    }
    if (pick(100) == 0) {
      mixer.DiscardPending();
      plain.Discard();
      continue;
    }
    ASSERT_EQ(mixer.MixAndWrite(false), plain.MixAndWrite(false)) << "pass " << pass;
    ASSERT_LE(mixer.app_pending_frames(), kMaxAppLeadFrames);  // stays a normal recording
    ASSERT_EQ(mixer.mic_pending_frames(), plain.mic.size() / 2);
    ASSERT_EQ(mixer.app_pending_frames(), plain.app.size() / 2);
    ASSERT_EQ(level.load(), plain.level);
  }
  const Samples tail = packet(7000);
  App(tail);
  plain.AppendApp(tail);
  ASSERT_EQ(mixer.MixAndWrite(true), kSOk);
  ASSERT_EQ(plain.MixAndWrite(true), kSOk);
  EXPECT_EQ(level.load(), plain.level);

  const auto chunks = writer.chunks();
  const auto plain_chunks = plain_writer.chunks();
  ASSERT_EQ(chunks.size(), plain_chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    ASSERT_EQ(chunks[i].time, plain_chunks[i].time) << "chunk " << i;
    ASSERT_EQ(chunks[i].duration, plain_chunks[i].duration) << "chunk " << i;
    ASSERT_EQ(chunks[i].samples, plain_chunks[i].samples) << "chunk " << i;
  }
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
