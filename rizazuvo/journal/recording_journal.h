// The journal of one running recording: every mixed chunk, appended as it
// is mixed, to a WAV file in the journal folder. Plain file writes, so a
// chunk written is the system's as soon as the write returns and a crash of
// the process loses nothing. A thread of its own brings the header up to
// date twice a second, flushes to the disk every 5 s, which bounds what a
// power loss takes, and stops the journal when its volume runs short, so
// that it never fills the disk the recording needs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "base/status.h"
#include "base/utf.h"
#include "rizazuvo/journal/journal_file.h"
#include "rizazuvo/journal/journal_format.h"

// Below this much free space on its volume the journal is not started, or stops.
inline constexpr std::uint64_t kJournalMinimumFreeBytes = 1000ull * 1000 * 1000;

struct JournalOptions {
  // The header's sizes brought up to date, so that a player reads the
  // journal as it stands to within this (small writes into the cache).
  std::chrono::milliseconds header_interval{500};
  // The file flushed to the disk (FlushFileBuffers): what a power loss may take.
  std::chrono::milliseconds flush_interval{5000};
  std::uint64_t minimum_free_bytes = kJournalMinimumFreeBytes;
};

class RecordingJournal {
 public:
  // A new journal in `folder` (made if missing) for `target`. On failure,
  // or when the folder's volume has less than the minimum free, nothing is
  // made and the recording goes on without a journal.
  static Hresult Create(JournalFileSystem& files, const Utf16String& folder,
                        const JournalTarget& target, const JournalOptions& options,
                        std::unique_ptr<RecordingJournal>* journal);

  // Keeps the journal (as Close).
  ~RecordingJournal();
  RecordingJournal(const RecordingJournal&) = delete;
  RecordingJournal& operator=(const RecordingJournal&) = delete;

  // One mixed chunk, interleaved stereo. One thread only; never allocates.
  // A failed write (a full disk) stops the journal for good.
  void Append(const std::int16_t* samples, std::size_t frames) noexcept;

  // The recording's file is complete: the journal goes.
  void Delete();
  // The journal stays for recovery: its header up to date, flushed, closed.
  void Close();

  // No more samples are taken (the disk ran short, or a write failed).
  bool stopped() const { return stopped_.load(); }
  std::uint64_t frames() const { return data_bytes_.load() / kJournalBytesPerFrame; }
  const Utf16String& path() const { return path_; }

 private:
  RecordingJournal(JournalFileSystem& files, Utf16String folder, Utf16String path,
                   std::unique_ptr<JournalFile> file, std::uint64_t header_bytes,
                   const JournalOptions& options);

  void SyncLoop();
  // Header sizes for what was appended so far; with `flush`, then the disk
  // flush and the free space check.
  void Sync(bool flush);
  void StopSyncing();

  JournalFileSystem& files_;
  const Utf16String folder_;
  const Utf16String path_;
  std::unique_ptr<JournalFile> file_;
  const std::uint64_t header_bytes_;
  const JournalOptions options_;

  std::atomic<std::uint64_t> data_bytes_{0};
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool quit_ = false;
  std::thread syncer_;
};
