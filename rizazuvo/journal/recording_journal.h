// The journal of one running recording: every mixed chunk, in a WAV file in
// the journal folder. The worker that mixes only copies each chunk into a
// ring allocated up front: no file call, no lock, nothing that can wait for
// the disk. A thread of the journal's own takes what the ring holds every
// 50 ms and writes it, brings the header up to date twice a second, flushes
// to the disk every 5 s, and stops the journal when its volume runs short.
//
// What a crash or a kill of the process takes is what the ring held and the
// thread had not written yet: about one write interval. A power loss takes
// what was not flushed: at most the last 5 s. A disk that stalls longer than
// the ring holds (a USB drive waking, a scan) stops the journal where it
// is; the recording goes on untouched.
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
  // What the ring holds is written this often: what a crash may take.
  std::chrono::milliseconds write_interval{50};
  // The header's sizes brought up to date, so that a reader of the journal
  // as it stands sees it to within this (small writes into the cache).
  std::chrono::milliseconds header_interval{500};
  // The file flushed to the disk (FlushFileBuffers): what a power loss may take.
  std::chrono::milliseconds flush_interval{5000};
  // How far the worker may run ahead of the journal's writes: a disk that
  // stalls for longer stops the journal.
  std::chrono::milliseconds ring_length{10000};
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

  // Keeps the journal (as Close), or, after Complete, waits for it.
  ~RecordingJournal();
  RecordingJournal(const RecordingJournal&) = delete;
  RecordingJournal& operator=(const RecordingJournal&) = delete;

  // One mixed chunk, interleaved stereo. One thread only. Copies into the
  // ring and returns: never allocates, never waits. A chunk that does not
  // fit (the disk fell behind by the ring's length) stops the journal.
  void Append(const std::int16_t* samples, std::size_t frames) noexcept;

  // The recording's file is complete. In the background, on the journal's
  // thread: the file is flushed to the disk, and only then does the journal
  // go. When the file cannot be flushed, the journal is kept, whole, and the
  // next start rebuilds the file from it. Returns at once; no Append after it.
  void Complete();
  // Whether Complete has finished (the journal went or was kept).
  bool completed() const { return completed_.load(); }
  // The start failed: nothing of the recording is kept, the journal goes now.
  void Delete();
  // The journal stays for recovery: all that was appended written, its
  // header up to date, flushed, closed.
  void Close();

  // No more samples are taken (the ring overflowed, the disk ran short, or
  // a write failed).
  bool stopped() const { return stopped_.load(); }
  // Taken from the worker so far, and written to the file so far.
  std::uint64_t appended_frames() const { return appended_.load(); }
  std::uint64_t frames() const { return data_bytes_.load() / kJournalBytesPerFrame; }
  const Utf16String& path() const { return path_; }
  const Utf16String& target_path() const { return target_path_; }

 private:
  RecordingJournal(JournalFileSystem& files, Utf16String folder, Utf16String path,
                   Utf16String target_path, std::unique_ptr<JournalFile> file,
                   std::uint64_t header_bytes, std::unique_ptr<std::int16_t[]> ring,
                   std::size_t ring_frames, const JournalOptions& options);

  void Run();
  // Writes what the ring holds. Journal thread (or, once it has ended, the
  // thread that closes).
  void WritePending();
  // Header sizes for what was written so far; with `flush`, then the disk
  // flush and the free space check.
  void Sync(bool flush);
  // Flushes the target, then deletes or keeps the journal.
  void Finish();
  void StopThread();

  JournalFileSystem& files_;
  const Utf16String folder_;
  const Utf16String path_;
  const Utf16String target_path_;
  std::unique_ptr<JournalFile> file_;
  const std::uint64_t header_bytes_;
  const JournalOptions options_;

  // Single producer (Append), single consumer (WritePending): frames
  // appended and frames taken, counted from the start; the ring holds
  // frames [taken, appended).
  const std::unique_ptr<std::int16_t[]> ring_;
  const std::size_t ring_frames_;
  std::atomic<std::uint64_t> appended_{0};
  std::atomic<std::uint64_t> taken_{0};
  bool write_failed_ = false;

  std::atomic<std::uint64_t> data_bytes_{0};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> completed_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool quit_ = false;
  bool complete_ = false;
  std::thread thread_;
};
