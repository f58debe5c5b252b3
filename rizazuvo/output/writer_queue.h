// The file writer's own thread, behind a bounded queue of mixed audio.
//
// The capture worker must never wait for the file: a sink writer throttles
// its caller by default, "limits the data rate by blocking the calling
// thread" (learn.microsoft.com/windows/win32/medfound/mf-sink-writer-disable-throttling),
// and a slow disk blocks it too, while the audio engine keeps only a few
// tens of milliseconds of each stream. So the mixer hands its chunks to this
// queue (a MediaWriter itself) and goes back to the streams at once; the
// queue's thread writes them to the real writer. Throttling stays on: here
// it blocks only the queue's thread, and keeps Media Foundation's own
// buffers bounded.
//
// - Bounded: while the writer fails or falls behind, the queue keeps the
//   newest kMaxQueuedFrames (30 s) and drops the oldest. The chunk in the
//   writer's hands is not the queue's to drop: if that write succeeds, the
//   file has it too, ahead of the newest 30 s. Memory is a pool of
//   100 ms buffers, made as the queue first needs them and reused after, so
//   a steady recording allocates nothing per chunk.
// - Stamped where written: each write is stamped from the frames the writer
//   has accepted so far, so audio that never reaches the file is cut out of
//   its time axis instead of leaving a jump.
// - The thread is woken once kWriterWakeFrames (500 ms) wait, or
//   kWriterWakeInterval after it last looked, and then writes until the
//   queue is empty: a few hand-overs a second rather than one per chunk,
//   which would cost more than the mixing (capture_pipeline_benchmark).
// - A failed write is tried again (every kWriteRetryInterval) until it
//   succeeds or the queue drops it as too old; Finalize gives every chunk
//   still queued one last attempt, then finalises the file.
// - A tap (see ChunkTap) sees every chunk as it is mixed, before the queue
//   and regardless of the writer.
//
// Threads: WriteSample and Finalize on the mixing (worker) thread; the
// writer's WriteSample and Finalize on the queue's thread only. The
// statistics may be read from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/status.h"
#include "rizazuvo/capture/capture_platform.h"
#include "rizazuvo/signal/media_writer.h"

inline constexpr std::size_t kMaxQueuedFrames = 30 * 48000;
inline constexpr std::size_t kQueueSlotFrames = 4800;  // 100 ms, the largest chunk
inline constexpr std::chrono::milliseconds kWriteRetryInterval{100};
inline constexpr std::size_t kWriterWakeFrames = 5 * kQueueSlotFrames;
inline constexpr std::chrono::milliseconds kWriterWakeInterval{500};

// Receives every mixed chunk synchronously on the mixing thread, before the
// chunk is queued for the writer, whatever the writer does with it later.
// Meant for a journal of the recording that must hold every chunk as soon
// as it is mixed: it must never wait (no file call, no lock a file call may
// hold), because the capture streams wait while it runs. `sample_time` is the chunk's place on
// the mixer's clock (100 ns units), which counts every mixed frame.
class ChunkTap {
 public:
  virtual ~ChunkTap() = default;
  virtual void TakeChunk(const std::int16_t* samples, std::size_t frames,
                         std::uint64_t sample_time) = 0;
};

class WriterQueue final : public MediaWriter {
 public:
  struct Limits {
    std::size_t max_queued_frames = kMaxQueuedFrames;
    std::chrono::milliseconds retry_interval = kWriteRetryInterval;
  };

  // Starts the queue's thread, which enters COM through `platform` (Media
  // Foundation's writer is called from it). `writer` must outlive the
  // queue's Finalize. kEOutOfMemory when no thread can be made.
  static Hresult Create(CapturePlatform& platform, MediaWriter& writer, Limits limits,
                        std::unique_ptr<WriterQueue>* queue);
  // Finalises first if that has not happened.
  ~WriterQueue() override;

  WriterQueue(const WriterQueue&) = delete;
  WriterQueue& operator=(const WriterQueue&) = delete;

  // Before the first chunk; null removes it.
  void set_tap(ChunkTap* tap) { tap_ = tap; }

  // Hands the chunk to the tap, then queues a copy for the writer. The
  // given times are the mixer's; the file's are the queue's own. Always
  // kSOk while open (the writer's failures stay here); kEUnexpected after
  // Finalize.
  Hresult WriteSample(const std::int16_t* samples, std::size_t frames, std::uint64_t sample_time,
                      std::uint64_t sample_duration) override;
  // Writes what is queued, one attempt per chunk, finalises the writer and
  // ends the thread; returns the writer's Finalize status. Later calls
  // return the same.
  Hresult Finalize() override;

  std::size_t queued_frames() const;
  std::uint64_t frames_written() const;  // accepted by the writer
  std::uint64_t frames_dropped() const;  // never written: too old, or failed at the end
  // Memory held by the pool of chunk buffers.
  std::size_t pool_bytes() const;

 private:
  struct Slot {
    std::vector<std::int16_t> samples;  // kQueueSlotFrames frames, made once
    std::size_t frames = 0;
  };

  WriterQueue(MediaWriter& writer, Limits limits);
  void Run(CapturePlatform& platform);
  // Under mutex_: a free slot (made if the pool may still grow), or null.
  Slot* TakeFreeSlotLocked();
  void PushLocked(Slot* slot);
  Slot* PopFrontLocked();
  void DropOldestWhileOverLocked();
  // Outside the lock, on the queue's thread.
  Hresult WriteSlot(const Slot& slot);

  MediaWriter& writer_;
  const Limits limits_;
  const std::size_t max_slots_;
  ChunkTap* tap_ = nullptr;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Slot>> pool_;
  std::vector<Slot*> free_;
  // A ring of queued slots, oldest at head_; its size is fixed at the start.
  std::vector<Slot*> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t queued_frames_ = 0;
  // The slot the thread is writing; the producer neither fills nor drops it.
  Slot* in_flight_ = nullptr;
  bool closing_ = false;
  Hresult finalize_result_ = kSOk;
  std::uint64_t frames_written_ = 0;
  std::uint64_t frames_dropped_ = 0;
  std::thread thread_;
};
