#include "rizazuvo/journal/journal_recovery.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

#include "rizazuvo/journal/journal_format.h"

namespace {

constexpr std::size_t kRebuildChunkFrames = 4800;  // as the recorder writes
constexpr std::uint64_t kTimeUnitsPerSecond = 10000000;
// Names tried beside a target before giving up for this start.
constexpr int kMaxRecoveredNames = 1000;

Utf16String Text(const char* ascii) { return ToUtf16(ascii); }

// Where the file name starts, and where its extension does (the last dot,
// unless the name starts with it); the end of the string when none.
struct PathParts {
  std::size_t name = 0;
  std::size_t extension = 0;
};
PathParts Split(const Utf16String& path) {
  PathParts parts;
  for (std::size_t i = path.size(); i > 0; --i) {
    if (IsPathSeparator(path[i - 1])) {
      parts.name = i;
      break;
    }
  }
  parts.extension = path.size();
  const std::size_t dot = path.rfind(Utf16Char{'.'});
  if (dot != Utf16String::npos && dot > parts.name) parts.extension = dot;
  return parts;
}

Utf16String FolderOf(const Utf16String& path) {
  const PathParts parts = Split(path);
  if (parts.name == 0) return {};
  // The root keeps its separator ("/" or "C:\").
  std::size_t end = parts.name - 1;
  if (end == 0 || (end > 0 && path[end - 1] == Utf16Char{':'})) ++end;
  return path.substr(0, end);
}

// "<name>.rebuilding-<journal's own part><ext>" beside the target: the
// extension stays last, since the writer picks the container from it. The
// same journal always gives the same name, so a pass that was killed while
// it wrote leaves a file the next pass removes.
Utf16String TemporaryName(const Utf16String& target, const Utf16String& journal_name) {
  const PathParts parts = Split(target);
  const Utf16String prefix = Text("journal-");
  const Utf16String suffix = Text(".wav");
  const Utf16String own =
      journal_name.substr(prefix.size(), journal_name.size() - prefix.size() - suffix.size());
  return target.substr(0, parts.extension) + Text(".rebuilding-") + own +
         target.substr(parts.extension);
}

// Writes the journal's samples to a new file at `path`; the writer is gone
// (and the file complete) on success.
RecoveryOutcome Rebuild(JournalFile& journal, const JournalContents& contents,
                        RecoveryWriters& writers, const Utf16String& path,
                        const std::atomic<bool>& cancel) {
  std::unique_ptr<MediaWriter> writer;
  if (Failed(writers.CreateWriter(path, &writer)) || !writer) return RecoveryOutcome::kWriterFailed;
  std::vector<std::int16_t> chunk(kRebuildChunkFrames * kJournalChannels);
  std::uint64_t done = 0;
  while (done < contents.frames) {
    if (cancel.load()) return RecoveryOutcome::kCancelled;
    const std::size_t frames =
        static_cast<std::size_t>(std::min<std::uint64_t>(kRebuildChunkFrames, contents.frames - done));
    std::size_t read = 0;
    if (Failed(journal.ReadAt(contents.data_offset + done * kJournalBytesPerFrame, chunk.data(),
                              frames * kJournalBytesPerFrame, &read))) {
      // Not damage in the journal but a drive that dropped out: a later
      // start reads all of it.
      return RecoveryOutcome::kReadFailed;
    }
    const std::size_t got = read / kJournalBytesPerFrame;
    if (got == 0) break;  // the file ends sooner than it did: read as far as it goes
    if (Failed(writer->WriteSample(chunk.data(), got, done * kTimeUnitsPerSecond / kJournalSampleRate,
                                   got * kTimeUnitsPerSecond / kJournalSampleRate))) {
      return RecoveryOutcome::kWriterFailed;
    }
    done += got;
    if (got < frames) break;
  }
  if (Failed(writer->Finalize())) return RecoveryOutcome::kWriterFailed;
  return RecoveryOutcome::kRestored;
}

// Puts the rebuilt file at the target when the name is free or still the
// broken file's, otherwise beside it: also when the broken file cannot be
// replaced (held open without delete sharing, read-only), so that the user
// gets the recording all the same.
RecoveryOutcome Place(JournalFileSystem& files, const JournalTarget& target,
                      const Utf16String& rebuilt, Utf16String* written_to) {
  FileIdentity now;
  const Hresult found = files.Identify(target.path, &now);
  if (found == kFileNotFound) {
    if (Succeeded(files.Move(rebuilt, target.path, false))) {
      *written_to = target.path;
      return RecoveryOutcome::kRestored;
    }
  } else if (Succeeded(found) && target.identity && *target.identity == now) {
    if (Succeeded(files.Move(rebuilt, target.path, true))) {
      *written_to = target.path;
      return RecoveryOutcome::kReplaced;
    }
  }
  for (int number = 1; number <= kMaxRecoveredNames; ++number) {
    const Utf16String beside = RecoveredName(target.path, number);
    const Hresult hr = files.Move(rebuilt, beside, false);
    if (Succeeded(hr)) {
      *written_to = beside;
      return RecoveryOutcome::kBeside;
    }
    if (hr != kFileExists) break;
  }
  return RecoveryOutcome::kNotPlaced;
}

RecoveryReport RecoverOne(JournalFileSystem& files, RecoveryWriters& writers,
                          const Utf16String& folder, const Utf16String& name,
                          const std::atomic<bool>& cancel, TargetClaims* claims) {
  const Utf16String path = JoinPath(folder, name);
  RecoveryReport report{path, RecoveryOutcome::kInUse, {}, 0};
  std::unique_ptr<JournalFile> journal;
  JournalContents contents;
  {
    std::unique_lock<std::mutex> lock;
    if (claims != nullptr) lock = claims->Lock();
    if (Failed(files.OpenUnshared(path, &journal)) || !journal) return report;
    if (Failed(ReadJournal(*journal, &contents))) {
      report.outcome = RecoveryOutcome::kUnreadable;
      return report;
    }
    if (claims != nullptr) claims->BeginRebuild(contents.target);
  }
  struct EndRebuild {
    TargetClaims* claims;
    ~EndRebuild() {
      if (claims == nullptr) return;
      std::unique_lock<std::mutex> lock = claims->Lock();
      claims->EndRebuild();
    }
  } end_rebuild{claims};

  report.frames = contents.frames;
  if (contents.frames == 0) {
    journal->MarkForDeletion();
    report.outcome = RecoveryOutcome::kEmpty;
    return report;
  }
  const Utf16String target_folder = FolderOf(contents.target.path);
  if (target_folder.empty() || !files.FolderExists(target_folder)) {
    report.outcome = RecoveryOutcome::kNoTargetFolder;
    return report;
  }
  const Utf16String rebuilt = TemporaryName(contents.target.path, name);
  files.Remove(rebuilt);  // left by a pass that was killed, if any
  report.outcome = Rebuild(*journal, contents, writers, rebuilt, cancel);
  // On the disk before it takes the target's place: a rename copies no data.
  if (report.outcome == RecoveryOutcome::kRestored && Failed(files.FlushFile(rebuilt))) {
    report.outcome = RecoveryOutcome::kWriterFailed;
  }
  if (report.outcome == RecoveryOutcome::kRestored) {
    std::unique_lock<std::mutex> lock;
    if (claims != nullptr) lock = claims->Lock();
    JournalTarget target = contents.target;
    // A recording started at the target while this was rebuilt.
    if (claims != nullptr && claims->RebuildDisclaimed()) target.identity.reset();
    report.outcome = Place(files, target, rebuilt, &report.written_to);
  }
  if (JournalKept(report.outcome)) {
    files.Remove(rebuilt);  // may never have been made
  } else {
    journal->MarkForDeletion();
  }
  return report;
}

// Whether the kept journal at `contents` must give up its target to a
// recording that starts at `path` with `identity`.
bool LosesClaim(const JournalTarget& kept, const Utf16String& path,
                const std::optional<FileIdentity>& identity) {
  if (!kept.identity) return false;  // never replaces anything anyway
  return SameTargetPath(kept.path, path) || (identity && *identity == *kept.identity);
}

}  // namespace

bool IsJournalName(const Utf16String& name) {
  const Utf16String prefix = Text("journal-");
  const Utf16String suffix = Text(".wav");
  return name.size() > prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool SameTargetPath(const Utf16String& a, const Utf16String& b) {
#if defined(_WIN32)
  if (a.size() != b.size()) return false;
  const auto fold = [](Utf16Char c) -> Utf16Char {
    if (c >= 'A' && c <= 'Z') return static_cast<Utf16Char>(c - 'A' + 'a');
    return IsPathSeparator(c) ? kPathSeparator : c;
  };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
#else
  return a == b;
#endif
}

void TargetClaims::BeginRebuild(const JournalTarget& target) {
  rebuilding_ = target;
  rebuild_disclaimed_ = false;
}

void TargetClaims::EndRebuild() {
  rebuilding_.reset();
  rebuild_disclaimed_ = false;
}

void TargetClaims::Disclaim(JournalFileSystem& files, const Utf16String& folder,
                            const Utf16String& path, const std::optional<FileIdentity>& identity) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (rebuilding_ && LosesClaim(*rebuilding_, path, identity)) rebuild_disclaimed_ = true;
  std::vector<Utf16String> names;
  if (Failed(files.ListFiles(folder, &names))) return;
  for (const Utf16String& name : names) {
    if (!IsJournalName(name)) continue;
    // A journal someone holds is a live recording's, or the one being
    // rebuilt (above).
    std::unique_ptr<JournalFile> journal;
    if (Failed(files.OpenUnshared(JoinPath(folder, name), &journal)) || !journal) continue;
    JournalContents contents;
    if (Failed(ReadJournal(*journal, &contents))) continue;
    if (!LosesClaim(contents.target, path, identity)) continue;
    const std::uint8_t unknown[4] = {0, 0, 0, 0};
    if (Succeeded(journal->WriteAt(contents.identity_flags_offset, unknown, sizeof unknown))) {
      journal->Flush();
    }
  }
}

Utf16String RecoveredName(const Utf16String& target, int number) {
  const PathParts parts = Split(target);
  std::string tag = " (recovered";
  if (number > 1) tag += " " + std::to_string(number);
  tag += ")";
  return target.substr(0, parts.extension) + Text(tag.c_str()) + target.substr(parts.extension);
}

std::vector<RecoveryReport> RecoverJournals(JournalFileSystem& files, RecoveryWriters& writers,
                                            const Utf16String& folder,
                                            const std::atomic<bool>& cancel,
                                            TargetClaims* claims) {
  std::vector<RecoveryReport> reports;
  std::vector<Utf16String> names;
  if (Failed(files.ListFiles(folder, &names))) return reports;
  std::sort(names.begin(), names.end());
  bool began = false;
  for (const Utf16String& name : names) {
    if (cancel.load()) break;
    if (!IsJournalName(name)) continue;
    // The thread is readied for writers only when there is a journal.
    if (!began) {
      if (Failed(writers.BeginPass())) {
        // Not now (no Media Foundation): every journal stays.
        break;
      }
      began = true;
    }
    reports.push_back(RecoverOne(files, writers, folder, name, cancel, claims));
  }
  if (began) writers.EndPass();
  return reports;
}

JournalRecovery::JournalRecovery(JournalFileSystem& files, RecoveryWriters& writers,
                                 Utf16String folder)
    : files_(files), writers_(writers), folder_(std::move(folder)) {}

JournalRecovery::~JournalRecovery() {
  cancel_.store(true);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void JournalRecovery::RecoverInBackground() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (quit_) return;
  due_ = true;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread(&JournalRecovery::Run, this);
    } catch (const std::system_error&) {
      due_ = false;  // no thread now: the journals wait for a later start
      return;
    }
  }
  changed_.notify_all();
}

std::vector<RecoveryReport> JournalRecovery::WaitUntilIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return (!due_ && !busy_) || quit_; });
  return reports_;
}

void JournalRecovery::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return due_ || quit_; });
    if (quit_) break;
    due_ = false;
    busy_ = true;
    lock.unlock();
    std::vector<RecoveryReport> reports;
    try {
      reports = RecoverJournals(files_, writers_, folder_, cancel_, &claims_);
    } catch (const std::exception&) {
      // Out of memory in a pass: what it did not get to stays for later.
    }
    lock.lock();
    reports_.insert(reports_.end(), reports.begin(), reports.end());
    busy_ = false;
    changed_.notify_all();
  }
}
