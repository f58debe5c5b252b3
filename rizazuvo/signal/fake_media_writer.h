// A MediaWriter for tests: records every chunk it accepts with its samples,
// time and duration, counts Finalize, and fails or blocks on demand. Safe to
// inspect from another thread than the one writing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/status.h"
#include "rizazuvo/signal/media_writer.h"

class FakeMediaWriter : public MediaWriter {
 public:
  struct Chunk {
    std::vector<std::int16_t> samples;  // interleaved stereo
    std::size_t frames = 0;
    std::uint64_t time = 0;
    std::uint64_t duration = 0;
  };

  Hresult WriteSample(const std::int16_t* samples, std::size_t frames, std::uint64_t sample_time,
                      std::uint64_t sample_duration) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (block_next_.count() > 0) {
      // A throttled writer or a slow disk: the caller waits.
      const auto block = std::exchange(block_next_, std::chrono::milliseconds(0));
      ++blocked_writes_;
      lock.unlock();
      std::this_thread::sleep_for(block);
      lock.lock();
    }
    const std::size_t call = write_calls_++;
    if (fail_next_ > 0) {
      --fail_next_;
      return write_failure_;
    }
    if (call >= fail_from_) return write_failure_;
    Chunk chunk;
    if (keep_samples_) chunk.samples.assign(samples, samples + frames * 2);
    chunk.frames = frames;
    chunk.time = sample_time;
    chunk.duration = sample_duration;
    chunks_.push_back(std::move(chunk));
    return kSOk;
  }

  Hresult Finalize() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++finalize_calls_;
    return finalize_result_;
  }

  // The next `count` WriteSample calls fail with `hr`.
  void FailNextWrites(std::size_t count, Hresult hr = kEFail) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_next_ = count;
    write_failure_ = hr;
  }
  // Every WriteSample call from the 0-based call number `call` on fails.
  void FailWritesFrom(std::size_t call, Hresult hr = kEFail) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_from_ = call;
    write_failure_ = hr;
  }
  void StopFailing() {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_next_ = 0;
    fail_from_ = kNever;
  }
  // The next WriteSample blocks for `block` before it does its work.
  void BlockNextWrite(std::chrono::milliseconds block) {
    std::lock_guard<std::mutex> lock(mutex_);
    block_next_ = block;
  }
  std::size_t blocked_writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocked_writes_;
  }
  void set_finalize_result(Hresult hr) {
    std::lock_guard<std::mutex> lock(mutex_);
    finalize_result_ = hr;
  }
  // Long recordings can keep only times and durations.
  void set_keep_samples(bool keep) {
    std::lock_guard<std::mutex> lock(mutex_);
    keep_samples_ = keep;
  }

  std::vector<Chunk> chunks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return chunks_;
  }
  // Samples of every accepted chunk, in order.
  std::vector<std::int16_t> written_samples() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::int16_t> all;
    for (const Chunk& chunk : chunks_) {
      all.insert(all.end(), chunk.samples.begin(), chunk.samples.end());
    }
    return all;
  }
  std::size_t chunk_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return chunks_.size();
  }
  std::size_t write_calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return write_calls_;
  }
  std::size_t finalize_calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return finalize_calls_;
  }

 private:
  static constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();

  mutable std::mutex mutex_;
  std::vector<Chunk> chunks_;
  std::size_t write_calls_ = 0;
  std::size_t finalize_calls_ = 0;
  std::size_t fail_next_ = 0;
  std::size_t fail_from_ = kNever;
  Hresult write_failure_ = kEFail;
  Hresult finalize_result_ = kSOk;
  bool keep_samples_ = true;
  std::chrono::milliseconds block_next_{0};
  std::size_t blocked_writes_ = 0;
};
