#include "rizazuvo/journal/recording_journal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <random>
#include <system_error>
#include <utility>

namespace {

// A name nobody else picks: 64 random bits.
Utf16String NewJournalName() {
  std::random_device device;
  const std::uint64_t bits = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  char text[40];
  std::snprintf(text, sizeof text, "journal-%016llx.wav", static_cast<unsigned long long>(bits));
  return ToUtf16(text);
}

}  // namespace

Hresult RecordingJournal::Create(JournalFileSystem& files, const Utf16String& folder,
                                 const JournalTarget& target, const JournalOptions& options,
                                 std::unique_ptr<RecordingJournal>* journal) {
  journal->reset();
  const std::vector<std::uint8_t> header = BuildJournalHeader(target);
  if (header.empty()) return kEInvalidArg;
  const std::size_t ring_frames = static_cast<std::size_t>(
      std::max<std::int64_t>(options.ring_length.count(), 1) * kJournalSampleRate / 1000);
  std::unique_ptr<std::int16_t[]> ring;
  try {
    ring.reset(new std::int16_t[ring_frames * kJournalChannels]);
  } catch (const std::bad_alloc&) {
    return kEOutOfMemory;
  }
  Hresult hr = files.CreateFolder(folder);
  if (Failed(hr)) return hr;
  std::uint64_t free_bytes = 0;
  hr = files.FreeSpace(folder, &free_bytes);
  if (Failed(hr)) return hr;
  if (free_bytes < options.minimum_free_bytes) return kDiskFull;

  std::unique_ptr<JournalFile> file;
  Utf16String path;
  try {
    // A random name is taken only by a journal of another instance, and
    // then so rarely that a second try is plenty.
    for (int attempt = 0; attempt < 4; ++attempt) {
      path = JoinPath(folder, NewJournalName());
      hr = files.CreateShared(path, &file);
      if (hr != kFileExists) break;
    }
  } catch (const std::exception&) {
    return kEFail;  // no random source
  }
  if (Failed(hr)) return hr;
  if (!file) return kEPointer;
  // Flushed by the journal's thread, as it starts: this runs on the worker
  // as it sets up, when its streams may already be capturing.
  hr = file->WriteAt(0, header.data(), header.size());
  if (Failed(hr)) {
    file->MarkForDeletion();
    return hr;
  }
  try {
    journal->reset(new RecordingJournal(files, folder, std::move(path), target.path,
                                        std::move(file), header.size(), std::move(ring),
                                        ring_frames, options));
  } catch (const std::system_error&) {
    return kEOutOfMemory;  // no thread for the journal; the file went with `file`
  } catch (const std::bad_alloc&) {
    return kEOutOfMemory;
  }
  return kSOk;
}

RecordingJournal::RecordingJournal(JournalFileSystem& files, Utf16String folder, Utf16String path,
                                   Utf16String target_path, std::unique_ptr<JournalFile> file,
                                   std::uint64_t header_bytes, std::unique_ptr<std::int16_t[]> ring,
                                   std::size_t ring_frames, const JournalOptions& options)
    : files_(files),
      folder_(std::move(folder)),
      path_(std::move(path)),
      target_path_(std::move(target_path)),
      file_(std::move(file)),
      header_bytes_(header_bytes),
      options_(options),
      ring_(std::move(ring)),
      ring_frames_(ring_frames) {
  try {
    thread_ = std::thread(&RecordingJournal::Run, this);
  } catch (...) {
    file_->MarkForDeletion();
    throw;
  }
}

RecordingJournal::~RecordingJournal() {
  bool completing = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    completing = complete_;
  }
  if (completing) {
    if (thread_.joinable()) thread_.join();
  } else {
    Close();
  }
}

void RecordingJournal::Append(const std::int16_t* samples, std::size_t frames) noexcept {
  if (frames == 0 || samples == nullptr || stopped_.load(std::memory_order_relaxed)) return;
  const std::uint64_t head = appended_.load(std::memory_order_relaxed);
  const std::uint64_t tail = taken_.load(std::memory_order_acquire);
  if (frames > ring_frames_ - static_cast<std::size_t>(head - tail)) {
    // The disk has fallen behind by the whole ring: the journal ends with
    // what it holds, the recording goes on.
    stopped_.store(true);
    return;
  }
  const std::size_t at = static_cast<std::size_t>(head % ring_frames_);
  const std::size_t first = std::min(frames, ring_frames_ - at);
  std::memcpy(ring_.get() + at * kJournalChannels, samples, first * kJournalBytesPerFrame);
  std::memcpy(ring_.get(), samples + first * kJournalChannels,
              (frames - first) * kJournalBytesPerFrame);
  appended_.store(head + frames, std::memory_order_release);
}

void RecordingJournal::WritePending() {
  const std::uint64_t head = appended_.load(std::memory_order_acquire);
  std::uint64_t tail = taken_.load(std::memory_order_relaxed);
  while (tail < head && !write_failed_) {
    const std::size_t at = static_cast<std::size_t>(tail % ring_frames_);
    const std::size_t frames =
        static_cast<std::size_t>(std::min<std::uint64_t>(head - tail, ring_frames_ - at));
    const std::uint64_t written = data_bytes_.load(std::memory_order_relaxed);
    const std::size_t bytes = frames * kJournalBytesPerFrame;
    if (Failed(file_->WriteAt(header_bytes_ + written, ring_.get() + at * kJournalChannels, bytes))) {
      // Whatever part reached the file is still its true beginning;
      // nothing more is written after it (a full disk).
      write_failed_ = true;
      stopped_.store(true);
    } else {
      data_bytes_.store(written + bytes, std::memory_order_release);
    }
    tail += frames;
  }
  // Frames a failed write could not take are let go too, so that the
  // worker never sees a full ring for it.
  taken_.store(head, std::memory_order_release);
}

void RecordingJournal::Run() {
  using Clock = std::chrono::steady_clock;
  auto next_header = Clock::now() + options_.header_interval;
  auto next_flush = Clock::now() + options_.flush_interval;
  file_->Flush();  // the header
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    const auto now = Clock::now();
    const auto wait = std::max<Clock::duration>(
        Clock::duration::zero(),
        std::min<Clock::duration>({options_.write_interval, next_header - now, next_flush - now}));
    wake_.wait_for(lock, wait, [this] { return quit_ || complete_; });
    if (complete_) {
      lock.unlock();
      Finish();
      completed_.store(true);
      return;
    }
    if (quit_) return;
    lock.unlock();
    WritePending();
    const auto after = Clock::now();
    if (after >= next_flush) {
      Sync(true);
      next_flush = after + options_.flush_interval;
      next_header = after + options_.header_interval;
    } else if (after >= next_header) {
      Sync(false);
      next_header = after + options_.header_interval;
    }
    lock.lock();
  }
}

void RecordingJournal::Sync(bool flush) {
  const std::uint64_t data_bytes = data_bytes_.load(std::memory_order_acquire);
  const JournalSizeFields fields = MakeJournalSizeFields(header_bytes_, data_bytes);
  // The 64-bit sizes first, the ids that make a player read them last, so
  // a header cut short by a power loss still describes sound data.
  file_->WriteAt(kJournalSizeChunkOffset + 8, fields.size_chunk.data() + 8,
                 fields.size_chunk.size() - 8);
  file_->WriteAt(header_bytes_ - 4, fields.data_size.data(), fields.data_size.size());
  file_->WriteAt(kJournalRiffSizeOffset, fields.riff.data() + 4, 4);
  file_->WriteAt(0, fields.riff.data(), 4);
  file_->WriteAt(kJournalSizeChunkOffset, fields.size_chunk.data(), 8);
  if (!flush) return;
  file_->Flush();
  if (stopped_.load()) return;
  std::uint64_t free_bytes = 0;
  if (Succeeded(files_.FreeSpace(folder_, &free_bytes)) &&
      free_bytes < options_.minimum_free_bytes) {
    stopped_.store(true);
  }
}

void RecordingJournal::Finish() {
  stopped_.store(true);
  // A file still in the system's cache is lost to a power cut: the journal
  // goes only once the file is on the disk.
  if (Succeeded(files_.FlushFile(target_path_))) {
    file_->MarkForDeletion();
  } else {
    WritePending();
    Sync(true);
  }
  file_.reset();
}

void RecordingJournal::StopThread() {
  stopped_.store(true);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void RecordingJournal::Complete() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (quit_ || complete_) return;
    complete_ = true;
  }
  wake_.notify_all();
}

void RecordingJournal::Delete() {
  StopThread();
  if (!file_) return;
  file_->MarkForDeletion();
  file_.reset();
}

void RecordingJournal::Close() {
  StopThread();
  if (!file_) return;
  WritePending();
  Sync(true);
  file_.reset();
}
