#include "rizazuvo/signal/chunk_writer.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "rizazuvo/signal/fake_media_writer.h"
#include "rizazuvo/signal/testing/stereo_frames.h"

namespace {

class ChunkWriterTest : public ::testing::Test {
 protected:
  void Mic(const Samples& samples) { mic.Append(samples.data(), samples.size() / 2); }
  void App(const Samples& samples) { app.Append(samples.data(), samples.size() / 2); }
  Hresult WriteAll() { return chunks.MixAndWrite(mic, app, std::max(mic.frames(), app.frames())); }

  FakeMediaWriter writer;
  std::atomic<double> level{0.75};
  PendingAudio mic;
  PendingAudio app;
  ChunkWriter chunks{&writer, &level};
};

TEST_F(ChunkWriterTest, SumsSaturateAtTheSixteenBitLimits) {
  struct Case {
    std::int16_t mic, app, mixed;
  };
  for (const Case& c :
       {Case{30000, 10000, 32767}, Case{-30000, -10000, -32768}, Case{100, -300, -200},
        Case{-32768, -32768, -32768}, Case{32767, -32768, -1}}) {
    SCOPED_TRACE(testing::Message() << c.mic << " + " << c.app);
    FakeMediaWriter out;
    ChunkWriter chunks(&out, &level);
    PendingAudio mic;
    PendingAudio app;
    mic.Append(Frames(1, c.mic, c.app).data(), 1);
    app.Append(Frames(1, c.app, c.mic).data(), 1);
    ASSERT_EQ(chunks.MixAndWrite(mic, app, 1), kSOk);
    EXPECT_EQ(out.written_samples(), Frames(1, c.mixed, c.mixed));
  }
}

TEST_F(ChunkWriterTest, LevelIsTheChunksPeakOverFullScale) {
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
    mic.Clear();
    app.Clear();
    Mic(c.mic);
    App(c.app);
    ASSERT_EQ(WriteAll(), kSOk);
    EXPECT_DOUBLE_EQ(level.load(), c.level) << testing::PrintToString(c.mic);
  }
}

// Past the end of the shorter stream the longer one is written alone, and
// a pass is cut into chunks of at most 100 ms.
TEST_F(ChunkWriterTest, ChunksOfAtMostAHundredMillisecondsTheShorterStreamSilentPastItsEnd) {
  Mic(Frames(10000, 1000, -1000));
  App(Frames(3000, 3, -3));
  ASSERT_EQ(WriteAll(), kSOk);
  std::vector<std::size_t> frames;
  for (const auto& chunk : writer.chunks()) frames.push_back(chunk.frames);
  EXPECT_EQ(frames, (std::vector<std::size_t>{4800, 4800, 400}));
  const Samples written = writer.written_samples();
  ASSERT_EQ(written.size(), 20000u);
  EXPECT_EQ((Samples{written[2 * 2999], written[2 * 2999 + 1]}), (Samples{1003, -1003}));
  EXPECT_EQ((Samples{written[2 * 3000], written[2 * 3000 + 1]}), (Samples{1000, -1000}));
  EXPECT_EQ(mic.frames() + app.frames(), 0u);
}

TEST_F(ChunkWriterTest, TimeStampsComeFromTheRunningFrameTotal) {
  struct Written {
    std::size_t frames;
    std::uint64_t time, duration;
    bool operator==(const Written&) const = default;
  };
  struct Case {
    std::vector<std::size_t> passes;  // frames written in each pass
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
    ChunkWriter chunks(&out, &level);
    for (std::size_t frames : c.passes) {
      mic.Append(nullptr, frames);
      app.Append(nullptr, frames);
      ASSERT_EQ(chunks.MixAndWrite(mic, app, frames), kSOk);
    }
    std::vector<Written> written;
    for (const auto& chunk : out.chunks()) {
      written.push_back({chunk.frames, chunk.time, chunk.duration});
    }
    EXPECT_TRUE(written == c.chunks) << testing::PrintToString(c.passes);
  }
}

TEST_F(ChunkWriterTest, FailedWriteKeepsTheAudioForTheNextPassAtTheSameTime) {
  constexpr Hresult kDiskFull = static_cast<Hresult>(0x80070070u);
  Mic(Frames(4800, 7, 7));
  App(Frames(4800, 0, 0));
  ASSERT_EQ(WriteAll(), kSOk);
  const double level_before = level.load();

  writer.FailNextWrites(1, kDiskFull);
  Mic(Frames(1000, 100, 100));
  App(Frames(1000, 1, 1));
  EXPECT_EQ(WriteAll(), kDiskFull);
  EXPECT_TRUE(chunks.failing());
  EXPECT_EQ(mic.frames(), 1000u);
  EXPECT_EQ(app.frames(), 1000u);
  EXPECT_EQ(chunks.frames_written(), 4800u);
  EXPECT_EQ(level.load(), level_before);

  Mic(Frames(200, 200, 200));
  App(Frames(200, 0, 0));
  ASSERT_EQ(WriteAll(), kSOk);
  EXPECT_FALSE(chunks.failing());
  const auto written = writer.chunks();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1].frames, 1200u);
  EXPECT_EQ(written[1].time, 1000000u);
  Samples expected = Frames(1000, 101, 101);
  const Samples tail = Frames(200, 200, 200);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(written[1].samples, expected);
  EXPECT_EQ(writer.write_calls(), 3u);
}

TEST_F(ChunkWriterTest, WithoutAWriterAudioIsConsumedButTheClockStands) {
  ChunkWriter unwritten(nullptr, &level);
  Mic(Frames(100, 16384, 0));
  app.Append(nullptr, 100);
  EXPECT_EQ(unwritten.MixAndWrite(mic, app, 100), kSOk);
  EXPECT_EQ(mic.frames(), 0u);
  EXPECT_EQ(unwritten.frames_written(), 0u);
  EXPECT_DOUBLE_EQ(level.load(), 16384 / 32767.0);

  EXPECT_EQ(chunks.WriteChunk(Frames(1, 1, 1).data(), 0), kSOk);
  EXPECT_EQ(writer.write_calls(), 0u);
}

}  // namespace
