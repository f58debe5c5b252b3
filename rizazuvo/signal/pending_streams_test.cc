#include "rizazuvo/signal/pending_streams.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "rizazuvo/signal/fake_media_writer.h"
#include "rizazuvo/signal/testing/stereo_frames.h"
#include "rizazuvo/signal/chunk_writer.h"

namespace {

std::int16_t Saturate(int value) {
  return static_cast<std::int16_t>(std::clamp(value, -32768, 32767));
}

std::vector<std::size_t> ChunkFrames(const FakeMediaWriter& writer) {
  std::vector<std::size_t> frames;
  for (const auto& chunk : writer.chunks()) frames.push_back(chunk.frames);
  return frames;
}

// This stage and the writer after it, chained as the mixer chains them
// (what the echo canceller does in between has tests of its own), with the
// cap on pending audio while writes fail.
class Path {
 public:
  Path(MediaWriter* writer, std::atomic<double>* level) : chunks_(writer, level) {}

  void AppendMic(const std::int16_t* samples, std::size_t frames) {
    pending_.mic().Append(samples, frames);
    KeepNewestWhileFailing();
  }
  void AppendApp(const std::int16_t* samples, std::size_t frames) {
    pending_.app().Append(samples, frames);
    KeepNewestWhileFailing();
  }
  void DiscardPending() { pending_.Clear(); }
  Hresult MixAndWrite(bool final) {
    const Hresult hr = chunks_.MixAndWrite(pending_.mic(), pending_.app(), pending_.Due(final));
    KeepNewestWhileFailing();
    return hr;
  }

  std::size_t mic_pending_frames() const { return pending_.mic().frames(); }
  std::size_t app_pending_frames() const { return pending_.app().frames(); }
  std::uint64_t frames_written() const { return chunks_.frames_written(); }

 private:
  void KeepNewestWhileFailing() {
    if (chunks_.failing() && pending_.longest() > kMaxPendingFramesWhileFailing) {
      pending_.DropOldest(pending_.longest() - kMaxPendingFramesWhileFailing);
    }
  }

  PendingStreams pending_;
  ChunkWriter chunks_;
};

class PendingStreamsTest : public ::testing::Test {
 protected:
  void Mic(const Samples& samples) { mixer.AppendMic(samples.data(), samples.size() / 2); }
  void App(const Samples& samples) { mixer.AppendApp(samples.data(), samples.size() / 2); }

  FakeMediaWriter writer;
  std::atomic<double> level{0.75};
  Path mixer{&writer, &level};
};

TEST_F(PendingStreamsTest, MicrophonePacesNormalPassesAndTheFinalPassWritesEverything) {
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
    Path mixer(&out, &level);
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

TEST_F(PendingStreamsTest, AppFramesBeyondTheMicrophoneWaitForTheNextPass) {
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

TEST_F(PendingStreamsTest, PausedTimeIsCutOutOfTheFile) {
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

// The microphone stops delivering after 1 s while the app goes on for 5 s,
// then the microphone comes back for 1 s.
TEST_F(PendingStreamsTest, AppAudioFarAheadOfAStalledMicrophoneIsWrittenAgainstSilence) {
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

// The app legitimately leads by 1.5 s when the writer starts failing for
// 40 s: capping the backlog drops the same oldest frames from both streams,
// so every frame written afterwards still pairs microphone and app audio
// captured at the same moment.
TEST_F(PendingStreamsTest, CappingTheBacklogWhileWritesFailKeepsTheStreamsPaired) {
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
TEST_F(PendingStreamsTest, PauseEndsAMicrophoneStall) {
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

TEST_F(PendingStreamsTest, NormalRecordingsComeOutExactlyAsWithPlainArrays) {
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
