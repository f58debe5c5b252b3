// The recorder's side of the recording journals: where they live, one for
// each recording, and the recovery of those left behind, which starts when
// the recorder is created and runs again whenever a file could not be
// finalised. The recorder owns it; its sessions use it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/status.h"
#include "base/utf.h"
#include "rizazuvo/capture/capture_platform.h"
#include "rizazuvo/journal/journal_file.h"
#include "rizazuvo/journal/journal_recovery.h"
#include "rizazuvo/journal/recording_journal.h"

// Where a recorder keeps its journals. The application passes the user's
// folder; each test its own, so that tests never recover each other's.
struct RecorderJournalSettings {
  JournalFileSystem* files = nullptr;  // null: no journals, no recovery
  Utf16String folder;
  JournalOptions options;
};

// Rebuilds with the recording's own writer and media types, on the
// recovery thread: COM and Media Foundation are entered for each pass.
class PlatformRecoveryWriters : public RecoveryWriters {
 public:
  explicit PlatformRecoveryWriters(CapturePlatform& platform) : platform_(platform) {}
  Hresult BeginPass() override;
  void EndPass() override;
  Hresult CreateWriter(const Utf16String& path, std::unique_ptr<MediaWriter>* writer) override;

 private:
  CapturePlatform& platform_;
  bool com_initialized_ = false;
};

class RecorderJournals {
 public:
  // Starts recovering what earlier runs left in the folder, in the
  // background. `settings.files` and `platform` must outlive this object.
  RecorderJournals(CapturePlatform& platform, RecorderJournalSettings settings);
  // Stops a rebuild in progress; its journal stays for the next start.
  ~RecorderJournals();
  RecorderJournals(const RecorderJournals&) = delete;
  RecorderJournals& operator=(const RecorderJournals&) = delete;

  // A journal for a recording into `target`, whose file the writer has just
  // made; null when none can be kept (no room, no folder): the recording
  // goes on without. Every kept journal that named this file gives up its
  // claim on it first, so that no rebuild ever replaces this recording.
  std::unique_ptr<RecordingJournal> Open(const Utf16String& target);
  // The recording's file is complete: in the background, it is flushed to
  // the disk and then its journal goes (kept for the next start when the
  // file cannot be flushed). Returns at once.
  void Completed(std::unique_ptr<RecordingJournal> journal);
  // The start failed: the journal goes now.
  void Discard(std::unique_ptr<RecordingJournal> journal);
  // The file could not be completed: the journal stays, and the file is
  // rebuilt from it at once, in the background.
  void Incomplete(std::unique_ptr<RecordingJournal> journal);
  // Until every completed recording's file is on the disk and its journal
  // gone or kept; for tests, and the destructor.
  void WaitForCompletions();

  JournalRecovery& recovery() { return recovery_; }

 private:
  // Lets go of the journals whose completion has finished.
  void ReapCompleted();

  RecorderJournalSettings settings_;
  PlatformRecoveryWriters writers_;
  JournalRecovery recovery_;
  std::mutex completing_mutex_;
  std::vector<std::unique_ptr<RecordingJournal>> completing_;
};
