// Rebuilds the recordings whose journals were left behind: by a crash, a
// kill or a power loss (found at the next start), or by a Finalize that
// failed (handed over at once). Each journal is opened unshared, so a
// journal still being written, or one another recovery works on, is left
// alone. The rebuilt file is written under a temporary name beside the
// target that comes from the journal's own name (so a pass that was killed
// leaves nothing the next one does not clear), flushed to the disk, and
// then put in place: over the file the journal names when that file is
// still there and may be replaced, beside it otherwise. The journal goes
// only after that.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/status.h"
#include "base/utf.h"
#include "rizazuvo/journal/journal_file.h"
#include "rizazuvo/journal/journal_format.h"
#include "rizazuvo/signal/media_writer.h"

// The recording's own writer, for rebuilding.
class RecoveryWriters {
 public:
  virtual ~RecoveryWriters() = default;
  // Readies the calling thread for writers (COM, Media Foundation), and
  // undoes it; around each pass, on the recovery thread.
  virtual Hresult BeginPass() = 0;
  virtual void EndPass() = 0;
  // A writer for `path` with the recording's media types.
  virtual Hresult CreateWriter(const Utf16String& path, std::unique_ptr<MediaWriter>* writer) = 0;
};

enum class RecoveryOutcome {
  kInUse,           // held open: a recording, or another recovery; left alone
  kUnreadable,      // not a sound journal; kept
  kEmpty,           // no audio to rebuild; the journal went
  kNoTargetFolder,  // the target's folder is gone; kept for a later start
  kWriterFailed,    // the writer could not rebuild it; kept for a later start
  kReadFailed,      // the journal could not be read to its end (a drive
                    // that dropped out); kept for a later start
  kNotPlaced,       // rebuilt, but could not be put in place; kept
  kCancelled,       // the application ended first; kept
  kReplaced,        // the broken file was replaced
  kRestored,        // nothing was at the target; the file is there now
  kBeside,          // another file had taken the name; written beside it
};

struct RecoveryReport {
  Utf16String journal;
  RecoveryOutcome outcome;
  Utf16String written_to;  // where the rebuilt file went, when it did
  std::uint64_t frames = 0;
};

constexpr bool JournalKept(RecoveryOutcome outcome) {
  return outcome != RecoveryOutcome::kEmpty && outcome != RecoveryOutcome::kReplaced &&
         outcome != RecoveryOutcome::kRestored && outcome != RecoveryOutcome::kBeside;
}

// Whether `name` is one the journal writer gives.
bool IsJournalName(const Utf16String& name);

// The file beside `target` for the `number`-th try (1 is "name (recovered).ext").
Utf16String RecoveredName(const Utf16String& target, int number);

// Whether two target paths name the same file by their spelling: on
// Windows without regard to ASCII case or to the kind of separator.
bool SameTargetPath(const Utf16String& a, const Utf16String& b);

// Which targets the journals may still replace. A recording that starts at
// a path takes it from every kept journal that names that path, or whose
// identity the new file now has (file systems reuse ids, and a writer that
// overwrites a file keeps its id): their rebuilds then go beside. A
// journal's claim is taken on the disk (its identity rewritten as unknown),
// and, for the one a rebuild holds open at that moment, here.
class TargetClaims {
 public:
  // Recovery: the journal at hand and its target, read under the same lock
  // as Disclaim takes, so that no journal slips between the two.
  std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(mutex_); }
  void BeginRebuild(const JournalTarget& target);  // with the lock held
  // Whether the rebuild's claim was taken since it began; with the lock held.
  bool RebuildDisclaimed() const { return rebuild_disclaimed_; }
  void EndRebuild();  // with the lock held

  // A recording starts at `path`, whose file now has `identity` (when known).
  void Disclaim(JournalFileSystem& files, const Utf16String& folder, const Utf16String& path,
                const std::optional<FileIdentity>& identity);

 private:
  std::mutex mutex_;
  std::optional<JournalTarget> rebuilding_;
  bool rebuild_disclaimed_ = false;
};

// One pass over `folder` on the calling thread, for the journals that
// nobody holds; stops early (keeping the journal at hand) once `cancel`.
// With `claims`, a recording that starts meanwhile keeps its file.
std::vector<RecoveryReport> RecoverJournals(JournalFileSystem& files, RecoveryWriters& writers,
                                            const Utf16String& folder,
                                            const std::atomic<bool>& cancel,
                                            TargetClaims* claims = nullptr);

// Runs passes on a thread of its own, so that nothing waits for them.
class JournalRecovery {
 public:
  // All three must outlive this object.
  JournalRecovery(JournalFileSystem& files, RecoveryWriters& writers, Utf16String folder);
  // A pass in progress stops at its next chunk and keeps its journal.
  ~JournalRecovery();
  JournalRecovery(const JournalRecovery&) = delete;
  JournalRecovery& operator=(const JournalRecovery&) = delete;

  // A pass soon; returns at once. Passes asked for while one is due run once.
  void RecoverInBackground();
  // Until no pass is due or running; the reports of every pass so far.
  std::vector<RecoveryReport> WaitUntilIdle();

  const Utf16String& folder() const { return folder_; }
  // A recording starts at `path`: no journal replaces its file any more
  // (see TargetClaims). On the calling thread; a moment's disk work.
  void Disclaim(const Utf16String& path, const std::optional<FileIdentity>& identity) {
    claims_.Disclaim(files_, folder_, path, identity);
  }

 private:
  void Run();

  JournalFileSystem& files_;
  RecoveryWriters& writers_;
  const Utf16String folder_;
  std::atomic<bool> cancel_{false};
  TargetClaims claims_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool due_ = false;
  bool busy_ = false;
  bool quit_ = false;
  std::vector<RecoveryReport> reports_;
  std::thread thread_;
};
