#include "rizazuvo/journal/recording_journal.h"

#include <algorithm>
#include <cstdio>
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
  hr = file->WriteAt(0, header.data(), header.size());
  if (Succeeded(hr)) hr = file->Flush();
  if (Failed(hr)) {
    file->MarkForDeletion();
    return hr;
  }
  try {
    journal->reset(new RecordingJournal(files, folder, std::move(path), std::move(file),
                                        header.size(), options));
  } catch (const std::system_error&) {
    return kEOutOfMemory;  // no thread for the syncing; the file went with `file`
  }
  return kSOk;
}

RecordingJournal::RecordingJournal(JournalFileSystem& files, Utf16String folder, Utf16String path,
                                   std::unique_ptr<JournalFile> file, std::uint64_t header_bytes,
                                   const JournalOptions& options)
    : files_(files),
      folder_(std::move(folder)),
      path_(std::move(path)),
      file_(std::move(file)),
      header_bytes_(header_bytes),
      options_(options) {
  try {
    syncer_ = std::thread(&RecordingJournal::SyncLoop, this);
  } catch (...) {
    file_->MarkForDeletion();
    throw;
  }
}

RecordingJournal::~RecordingJournal() { Close(); }

void RecordingJournal::Append(const std::int16_t* samples, std::size_t frames) noexcept {
  if (frames == 0 || samples == nullptr || stopped_.load(std::memory_order_relaxed)) return;
  const std::uint64_t at = data_bytes_.load(std::memory_order_relaxed);
  const std::size_t bytes = frames * kJournalBytesPerFrame;
  if (Failed(file_->WriteAt(header_bytes_ + at, samples, bytes))) {
    // Whatever part of the chunk reached the file is still its true
    // beginning; nothing more is written after it.
    stopped_.store(true);
    return;
  }
  data_bytes_.store(at + bytes, std::memory_order_release);
}

void RecordingJournal::SyncLoop() {
  using Clock = std::chrono::steady_clock;
  auto next_flush = Clock::now() + options_.flush_interval;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!quit_) {
    const auto wait = std::min<Clock::duration>(options_.header_interval, next_flush - Clock::now());
    if (wake_.wait_for(lock, wait, [this] { return quit_; })) break;
    lock.unlock();
    const bool flush = Clock::now() >= next_flush;
    if (flush) next_flush = Clock::now() + options_.flush_interval;
    Sync(flush);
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

void RecordingJournal::StopSyncing() {
  stopped_.store(true);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  if (syncer_.joinable()) syncer_.join();
}

void RecordingJournal::Delete() {
  StopSyncing();
  if (!file_) return;
  file_->MarkForDeletion();
  file_.reset();
}

void RecordingJournal::Close() {
  StopSyncing();
  if (!file_) return;
  Sync(true);
  file_.reset();
}
