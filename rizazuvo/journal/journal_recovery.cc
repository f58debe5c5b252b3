#include "rizazuvo/journal/journal_recovery.h"

#include <algorithm>
#include <cstdio>
#include <random>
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

// "<name>.rebuilding-<random><ext>" beside the target: the extension stays
// last, since the writer picks the container from it.
Utf16String TemporaryName(const Utf16String& target) {
  const PathParts parts = Split(target);
  char tag[40];
  std::random_device device;
  std::snprintf(tag, sizeof tag, ".rebuilding-%08x", static_cast<unsigned>(device()));
  return target.substr(0, parts.extension) + Text(tag) + target.substr(parts.extension);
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
      break;  // the rest cannot be read: what came before is rebuilt
    }
    const std::size_t got = read / kJournalBytesPerFrame;
    if (got == 0) break;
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
// broken file's, otherwise beside it.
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
    return RecoveryOutcome::kNotPlaced;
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
                          const Utf16String& path, const std::atomic<bool>& cancel) {
  RecoveryReport report{path, RecoveryOutcome::kInUse, {}, 0};
  std::unique_ptr<JournalFile> journal;
  if (Failed(files.OpenUnshared(path, &journal)) || !journal) return report;
  JournalContents contents;
  if (Failed(ReadJournal(*journal, &contents))) {
    report.outcome = RecoveryOutcome::kUnreadable;
    return report;
  }
  report.frames = contents.frames;
  if (contents.frames == 0) {
    journal->MarkForDeletion();
    report.outcome = RecoveryOutcome::kEmpty;
    return report;
  }
  const Utf16String folder = FolderOf(contents.target.path);
  if (folder.empty() || !files.FolderExists(folder)) {
    report.outcome = RecoveryOutcome::kNoTargetFolder;
    return report;
  }
  Utf16String rebuilt;
  try {
    rebuilt = TemporaryName(contents.target.path);
  } catch (const std::exception&) {
    report.outcome = RecoveryOutcome::kWriterFailed;  // no random source
    return report;
  }
  report.outcome = Rebuild(*journal, contents, writers, rebuilt, cancel);
  if (report.outcome == RecoveryOutcome::kRestored) {
    report.outcome = Place(files, contents.target, rebuilt, &report.written_to);
  }
  if (JournalKept(report.outcome)) {
    files.Remove(rebuilt);  // may never have been made
  } else {
    journal->MarkForDeletion();
  }
  return report;
}

}  // namespace

bool IsJournalName(const Utf16String& name) {
  const Utf16String prefix = Text("journal-");
  const Utf16String suffix = Text(".wav");
  return name.size() > prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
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
                                            const std::atomic<bool>& cancel) {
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
    reports.push_back(RecoverOne(files, writers, JoinPath(folder, name), cancel));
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
      reports = RecoverJournals(files_, writers_, folder_, cancel_);
    } catch (const std::exception&) {
      // Out of memory in a pass: what it did not get to stays for later.
    }
    lock.lock();
    reports_.insert(reports_.end(), reports.begin(), reports.end());
    busy_ = false;
    changed_.notify_all();
  }
}
