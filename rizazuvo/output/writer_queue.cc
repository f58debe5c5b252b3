#include "rizazuvo/output/writer_queue.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <system_error>

namespace {

constexpr std::uint64_t kUnitsPerSecond = 10000000;
constexpr std::uint64_t kFramesPerSecond = 48000;
constexpr std::size_t kSlotSamples = kQueueSlotFrames * 2;

}  // namespace

Hresult WriterQueue::Create(CapturePlatform& platform, MediaWriter& writer, Limits limits,
                            std::unique_ptr<WriterQueue>* queue) {
  queue->reset();
  try {
    std::unique_ptr<WriterQueue> made(new WriterQueue(writer, limits));
    made->thread_ = std::thread(&WriterQueue::Run, made.get(), std::ref(platform));
    *queue = std::move(made);
    return kSOk;
  } catch (const std::system_error&) {
    return kEOutOfMemory;
  } catch (const std::bad_alloc&) {
    return kEOutOfMemory;
  }
}

WriterQueue::WriterQueue(MediaWriter& writer, Limits limits)
    : writer_(writer),
      limits_(limits),
      // Whole slots up to the cap, one partly filled at the tail, one put
      // back after a failed write and one being written.
      max_slots_((limits.max_queued_frames + kQueueSlotFrames - 1) / kQueueSlotFrames + 3) {
  pool_.reserve(max_slots_);
  free_.reserve(max_slots_);
  ring_.assign(max_slots_, nullptr);
}

WriterQueue::~WriterQueue() { Finalize(); }

WriterQueue::Slot* WriterQueue::TakeFreeSlotLocked() {
  if (!free_.empty()) {
    Slot* slot = free_.back();
    free_.pop_back();
    return slot;
  }
  if (pool_.size() >= max_slots_) return nullptr;
  try {
    auto slot = std::make_unique<Slot>();
    slot->samples.resize(kSlotSamples);
    pool_.push_back(std::move(slot));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return pool_.back().get();
}

void WriterQueue::PushLocked(Slot* slot) {
  ring_[(head_ + count_) % ring_.size()] = slot;
  ++count_;
}

WriterQueue::Slot* WriterQueue::PopFrontLocked() {
  Slot* slot = ring_[head_];
  ring_[head_] = nullptr;
  head_ = (head_ + 1) % ring_.size();
  --count_;
  queued_frames_ -= slot->frames;
  return slot;
}

void WriterQueue::DropOldestWhileOverLocked() {
  while (queued_frames_ > limits_.max_queued_frames && count_ > 0) {
    Slot* slot = PopFrontLocked();
    frames_dropped_ += slot->frames;
    slot->frames = 0;
    free_.push_back(slot);
  }
}

Hresult WriterQueue::WriteSample(const std::int16_t* samples, std::size_t frames,
                                 std::uint64_t sample_time, std::uint64_t) {
  if (samples == nullptr || frames == 0) return kSOk;
  // First, and whatever becomes of the chunk here.
  if (tap_ != nullptr) tap_->TakeChunk(samples, frames, sample_time);
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closing_) return kEUnexpected;
    while (frames > 0) {
      Slot* tail = count_ > 0 ? ring_[(head_ + count_ - 1) % ring_.size()] : nullptr;
      if (tail == nullptr || tail->frames == kQueueSlotFrames) {
        tail = TakeFreeSlotLocked();
        if (tail == nullptr && count_ > 0) {
          // No memory for another slot: the oldest audio makes room.
          tail = PopFrontLocked();
          frames_dropped_ += tail->frames;
          tail->frames = 0;
        }
        if (tail == nullptr) {
          frames_dropped_ += frames;
          break;
        }
        PushLocked(tail);
      }
      const std::size_t taken = std::min(frames, kQueueSlotFrames - tail->frames);
      std::memcpy(tail->samples.data() + tail->frames * 2, samples,
                  taken * 2 * sizeof(std::int16_t));
      tail->frames += taken;
      queued_frames_ += taken;
      samples += taken * 2;
      frames -= taken;
    }
    DropOldestWhileOverLocked();
    wake = queued_frames_ >= kWriterWakeFrames;
  }
  if (wake) changed_.notify_one();
  return kSOk;
}

Hresult WriterQueue::WriteSlot(const Slot& slot) {
  // Stamped from what the file holds, so dropped audio leaves no jump.
  const std::uint64_t time = frames_written_ * kUnitsPerSecond / kFramesPerSecond;
  const std::uint64_t duration = std::uint64_t{slot.frames} * kUnitsPerSecond / kFramesPerSecond;
  return writer_.WriteSample(slot.samples.data(), slot.frames, time, duration);
}

void WriterQueue::Run(CapturePlatform& platform) {
  // Media Foundation's writer is a COM object; this thread joins the
  // multithreaded apartment for its calls.
  std::unique_ptr<PlatformRegistration> com = platform.EnterComOnHelperThread();
  std::unique_lock<std::mutex> lock(mutex_);
  bool retrying = false;
  std::chrono::steady_clock::time_point retry_at{};
  // One pass per chunk: write it; while open a failed chunk goes back to the
  // front and is tried again after a while, at the end it is given up.
  const auto write_front = [this, &lock](bool last_attempt) {
    Slot* slot = PopFrontLocked();
    in_flight_ = slot;
    lock.unlock();
    const Hresult hr = WriteSlot(*slot);
    lock.lock();
    in_flight_ = nullptr;
    if (Succeeded(hr)) {
      frames_written_ += slot->frames;
    } else if (!last_attempt) {
      head_ = (head_ + ring_.size() - 1) % ring_.size();
      ring_[head_] = slot;
      ++count_;
      queued_frames_ += slot->frames;
      // What arrived meanwhile may have filled the queue: the oldest goes.
      DropOldestWhileOverLocked();
      return false;
    } else {
      frames_dropped_ += slot->frames;
    }
    slot->frames = 0;
    free_.push_back(slot);
    return true;
  };
  // Once woken, the thread writes until the queue is empty.
  bool draining = false;
  for (;;) {
    if (retrying) {
      if (changed_.wait_until(lock, retry_at, [this] { return closing_; })) break;
    } else if (!draining || count_ == 0) {
      // Woken when half a second of audio waits, or half a second after
      // the last look: a few hand-overs a second, not one per chunk.
      changed_.wait_for(lock, kWriterWakeInterval,
                        [this] { return closing_ || queued_frames_ >= kWriterWakeFrames; });
      if (closing_) break;
      draining = true;
    }
    // The chunk that failed may have been dropped as too old meanwhile.
    if (count_ == 0) {
      retrying = false;
      draining = false;
      continue;
    }
    retrying = !write_front(false);
    if (retrying) retry_at = std::chrono::steady_clock::now() + limits_.retry_interval;
  }
  while (count_ > 0) write_front(true);
  lock.unlock();
  const Hresult finalized = writer_.Finalize();
  lock.lock();
  finalize_result_ = finalized;
  lock.unlock();
  com.reset();
}

Hresult WriterQueue::Finalize() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  return finalize_result_;
}

std::size_t WriterQueue::queued_frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queued_frames_;
}

std::uint64_t WriterQueue::frames_written() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_written_;
}

std::uint64_t WriterQueue::frames_dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_dropped_;
}

std::size_t WriterQueue::pool_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pool_.size() * kSlotSamples * sizeof(std::int16_t);
}
