// The file writer's queue: the mixing thread never waits for the writer,
// the file's time axis is what was written, the queue keeps only the newest
// 30 s while the writer fails, and the end writes each chunk once before
// the file is finalised.
#include "rizazuvo/output/writer_queue.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rizazuvo/capture/fake_capture_platform.h"
#include "rizazuvo/signal/fake_media_writer.h"

namespace {

constexpr std::size_t kChunk = 4800;

// `frames` frames whose every sample is `value`.
std::vector<std::int16_t> Filled(std::size_t frames, std::int16_t value) {
  return std::vector<std::int16_t>(frames * 2, value);
}

// Polls `done` until it holds; false after the safety limit.
template <typename Done>
bool Eventually(Done done) {
  const auto give_up = std::chrono::steady_clock::now() + kFakeCaptureSafetyWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Records the calls in order and can hold every write until let go.
class GatedWriter : public MediaWriter {
 public:
  Hresult WriteSample(const std::int16_t* samples, std::size_t frames, std::uint64_t time,
                      std::uint64_t duration) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    calls_.push_back("write " + std::to_string(samples[0]) + " " + std::to_string(frames) + " @" +
                     std::to_string(time) + "+" + std::to_string(duration));
    return fail_ ? kEFail : kSOk;
  }
  Hresult Finalize() override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("finalize");
    return kSFalse;
  }

  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void set_fail(bool fail) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_ = fail;
  }
  bool WaitUntilEntered(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kFakeCaptureSafetyWait, [&] { return entered_ >= count; });
  }
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  bool fail_ = false;
  int entered_ = 0;
  std::vector<std::string> calls_;
};

// Records what the tap was given and on which thread.
class RecordingTap : public ChunkTap {
 public:
  void TakeChunk(const std::int16_t* samples, std::size_t frames,
                 std::uint64_t sample_time) override {
    chunks.push_back({samples[0], frames, sample_time, std::this_thread::get_id()});
  }
  struct Chunk {
    std::int16_t first;
    std::size_t frames;
    std::uint64_t time;
    std::thread::id thread;
  };
  std::vector<Chunk> chunks;
};

class WriterQueueTest : public ::testing::Test {
 protected:
  void Make(MediaWriter& writer, WriterQueue::Limits limits = {}) {
    ASSERT_EQ(WriterQueue::Create(platform, writer, limits, &queue), kSOk);
  }
  void TearDown() override {
    queue.reset();
    EXPECT_EQ(platform.helper_com_entered(), platform.helper_com_left());
  }

  FakeCapturePlatform platform;
  std::unique_ptr<WriterQueue> queue;
};

// While the writer is held, every chunk is taken at once and shown to the
// tap on the mixing thread; then the writer gets them joined into 100 ms
// writes, stamped from 0 on, and the file is finalised after the last.
TEST_F(WriterQueueTest, TakesChunksWhileTheWriterIsHeldAndWritesThemInOrderAfter) {
  GatedWriter writer;
  Make(writer);
  RecordingTap tap;
  queue->set_tap(&tap);
  // The first goes to the writer alone and holds it.
  ASSERT_EQ(queue->WriteSample(Filled(480, 1).data(), 480, 7, 0), kSOk);
  ASSERT_TRUE(writer.WaitUntilEntered(1));
  // Thirty 10 ms chunks and one of 100 ms while the writer is held.
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(queue->WriteSample(Filled(480, static_cast<std::int16_t>(2 + i)).data(), 480,
                                 100000 * (i + 1), 100000),
              kSOk);
  }
  ASSERT_EQ(queue->WriteSample(Filled(kChunk, 99).data(), kChunk, 0, 0), kSOk);
  EXPECT_EQ(queue->queued_frames(), 30 * 480 + kChunk);
  ASSERT_EQ(tap.chunks.size(), 32u);
  EXPECT_EQ(tap.chunks[5].first, 6);
  EXPECT_EQ(tap.chunks[5].frames, 480u);
  EXPECT_EQ(tap.chunks[5].time, 500000u) << "the mixer's time";
  for (const auto& chunk : tap.chunks) EXPECT_EQ(chunk.thread, std::this_thread::get_id());

  writer.Open();
  EXPECT_EQ(queue->Finalize(), kSFalse);
  EXPECT_EQ(writer.calls(), (std::vector<std::string>{
                                "write 1 480 @0+100000",
                                "write 2 4800 @100000+1000000",
                                "write 12 4800 @1100000+1000000",
                                "write 22 4800 @2100000+1000000",
                                "write 99 4800 @3100000+1000000",
                                "finalize",
                            }));
  EXPECT_EQ(queue->frames_written(), 31 * 480 + kChunk);
  EXPECT_EQ(queue->frames_dropped(), 0u);
  EXPECT_EQ(queue->WriteSample(Filled(480, 1).data(), 480, 0, 0), kEUnexpected);
  EXPECT_EQ(queue->Finalize(), kSFalse) << "once";
  EXPECT_EQ(writer.calls().size(), 6u);
}

// At the end each chunk still queued gets exactly one attempt, whether the
// writer takes it or not, and only then is the file finalised.
TEST_F(WriterQueueTest, TheEndWritesEachQueuedChunkOnceThenFinalises) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failing writer" : "working writer");
    FakeMediaWriter writer;
    if (fails) writer.FailWritesFrom(0);
    writer.BlockNextWrite(std::chrono::milliseconds(200));
    // No retry before the end.
    Make(writer, {kMaxQueuedFrames, std::chrono::hours(1)});
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(
          queue->WriteSample(Filled(kChunk, static_cast<std::int16_t>(i)).data(), kChunk, 0, 0),
          kSOk);
    }
    // The first chunk is in the writer's hands before the end comes.
    ASSERT_TRUE(Eventually([&] { return writer.blocked_writes() == 1; }));
    queue->Finalize();
    EXPECT_EQ(writer.finalize_calls(), 1u);
    if (fails) {
      // The first chunk failed once while open and once at the end.
      EXPECT_EQ(writer.write_calls(), 21u);
      EXPECT_EQ(queue->frames_dropped(), 20 * kChunk);
    } else {
      EXPECT_EQ(writer.write_calls(), 20u);
      ASSERT_EQ(writer.chunk_count(), 20u);
      EXPECT_EQ(writer.chunks()[19].samples[0], 19);
      EXPECT_EQ(writer.chunks()[19].time, 19u * 1000000);
    }
    queue.reset();
  }
}

// A writer that fails for a while: the queue keeps the newest 30 s in a
// bounded pool and tries the oldest again and again. The chunk the writer
// holds when the queue overflows is not the queue's to drop: if that write
// fails it goes back and is dropped as the oldest; if it succeeds it is in
// the file, and the newest 30 s follow it. Either way the file goes on from
// 0 without a jump. The writer is held while the queue overflows, so the
// outcome does not depend on which thread runs first.
TEST_F(WriterQueueTest, WhileTheWriterFailsTheNewest30SecondsAreKeptInBoundedMemory) {
  constexpr int kChunks = 900;  // 90 s
  constexpr int kKept = static_cast<int>(kMaxQueuedFrames / kChunk);
  struct Case {
    const char* name;
    bool held_write_succeeds;
  };
  for (const Case& c : {Case{"the held write fails", false}, Case{"the held write succeeds", true}}) {
    SCOPED_TRACE(c.name);
    GatedWriter writer;
    writer.set_fail(true);
    Make(writer, {kMaxQueuedFrames, std::chrono::milliseconds(1)});
    int fed = 0;
    const auto feed = [&](int until) {
      for (; fed < until; ++fed) {
        ASSERT_EQ(
            queue->WriteSample(Filled(kChunk, static_cast<std::int16_t>(fed)).data(), kChunk, 0, 0),
            kSOk);
        ASSERT_LE(queue->queued_frames(), kMaxQueuedFrames);
      }
    };
    // Enough to wake the queue's thread, which takes chunk 0 to the writer.
    feed(static_cast<int>(kWriterWakeFrames / kChunk));
    ASSERT_TRUE(writer.WaitUntilEntered(1));
    feed(kChunks);
    EXPECT_EQ(queue->queued_frames(), kMaxQueuedFrames);
    // The pool's cap: 30 s, a partly filled tail, one put back, one in flight.
    EXPECT_LE(queue->pool_bytes(), (kMaxQueuedFrames / kChunk + 3) * kChunk * 4);

    writer.set_fail(!c.held_write_succeeds);
    writer.Open();
    if (!c.held_write_succeeds) {
      ASSERT_TRUE(writer.WaitUntilEntered(3)) << "tried again all along";
      writer.set_fail(false);
    }
    ASSERT_EQ(queue->Finalize(), kSFalse);

    std::vector<std::string> written;
    for (const std::string& call : writer.calls()) {
      if (call.starts_with("write ")) written.push_back(call);
    }
    // The chunks the file should hold: the held one if its write succeeded,
    // then the newest 30 s.
    std::vector<int> expected;
    if (c.held_write_succeeds) expected.push_back(0);
    for (int chunk = kChunks - kKept; chunk < kChunks; ++chunk) expected.push_back(chunk);
    // Failed attempts are recorded too; the successful writes are the last.
    ASSERT_GE(written.size(), expected.size());
    written.erase(written.begin(), written.end() - static_cast<std::ptrdiff_t>(expected.size()));
    for (std::size_t i = 0; i < written.size(); ++i) {
      EXPECT_EQ(written[i], "write " + std::to_string(expected[i]) + " 4800 @" +
                                std::to_string(i * 1000000) + "+1000000")
          << "chunk " << i << ": the newest audio, with no jump where audio was dropped";
    }
    EXPECT_EQ(queue->frames_written(), expected.size() * kChunk);
    EXPECT_EQ(queue->frames_written() + queue->frames_dropped(), std::uint64_t{kChunks} * kChunk);
    queue.reset();
  }
}

// A writer that fails now and then loses nothing: the failed chunk is tried
// again, in its place.
TEST_F(WriterQueueTest, AFailedWriteIsTriedAgainInItsPlace) {
  FakeMediaWriter writer;
  writer.FailNextWrites(3);
  Make(writer, {kMaxQueuedFrames, std::chrono::milliseconds(1)});
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(queue->WriteSample(Filled(kChunk, static_cast<std::int16_t>(i)).data(), kChunk, 0, 0),
              kSOk);
  }
  // Before the end, which would give each chunk only one more attempt.
  ASSERT_TRUE(Eventually([&] { return writer.chunk_count() == 5; }));
  queue->Finalize();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(writer.chunks()[i].samples[0], i);
  EXPECT_EQ(writer.write_calls(), 8u);
  EXPECT_EQ(queue->frames_dropped(), 0u);
}

}  // namespace
