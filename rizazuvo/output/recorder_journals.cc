#include "rizazuvo/output/recorder_journals.h"

#include <utility>

#include "rizazuvo/capture/capture_format.h"

Hresult PlatformRecoveryWriters::BeginPass() {
  com_initialized_ = false;
  Hresult hr = platform_.InitializeCom();
  if (hr == kComApartmentChanged) {
    hr = kSOk;  // usable, but not ours to undo
  } else if (Succeeded(hr)) {
    com_initialized_ = true;
  }
  if (Succeeded(hr)) hr = platform_.StartMediaFoundation();
  if (Failed(hr) && com_initialized_) {
    platform_.UninitializeCom();
    com_initialized_ = false;
  }
  return hr;
}

void PlatformRecoveryWriters::EndPass() {
  platform_.ShutdownMediaFoundation();
  if (com_initialized_) platform_.UninitializeCom();
  com_initialized_ = false;
}

Hresult PlatformRecoveryWriters::CreateWriter(const Utf16String& path,
                                              std::unique_ptr<MediaWriter>* writer) {
  Hresult hr = platform_.CreateMediaWriter(path, kAacWriterFormat, writer);
  if (Succeeded(hr) && !*writer) hr = kEPointer;
  return hr;
}

RecorderJournals::RecorderJournals(CapturePlatform& platform, RecorderJournalSettings settings)
    : settings_(std::move(settings)),
      writers_(platform),
      recovery_(*settings_.files, writers_, settings_.folder) {
  recovery_.RecoverInBackground();
}

RecorderJournals::~RecorderJournals() {
  // A file finished just before the application ends still reaches the
  // disk before its journal goes.
  WaitForCompletions();
}

std::unique_ptr<RecordingJournal> RecorderJournals::Open(const Utf16String& target) {
  ReapCompleted();
  JournalTarget journal_target{target, std::nullopt};
  FileIdentity identity;
  // Without the file's identity, recovery never replaces whatever has the name.
  if (Succeeded(settings_.files->Identify(target, &identity)) && IsKnownIdentity(identity)) {
    journal_target.identity = identity;
  }
  recovery_.Disclaim(target, journal_target.identity);
  std::unique_ptr<RecordingJournal> journal;
  RecordingJournal::Create(*settings_.files, settings_.folder, journal_target, settings_.options,
                           &journal);
  return journal;
}

void RecorderJournals::Completed(std::unique_ptr<RecordingJournal> journal) {
  if (!journal) return;
  journal->Complete();
  ReapCompleted();
  std::lock_guard<std::mutex> lock(completing_mutex_);
  try {
    completing_.push_back(std::move(journal));
  } catch (const std::bad_alloc&) {
    // No room to keep it: its destructor waits here for the completion.
  }
}

void RecorderJournals::Discard(std::unique_ptr<RecordingJournal> journal) {
  if (journal) journal->Delete();
}

void RecorderJournals::ReapCompleted() {
  std::vector<std::unique_ptr<RecordingJournal>> done;
  {
    std::lock_guard<std::mutex> lock(completing_mutex_);
    for (auto it = completing_.begin(); it != completing_.end();) {
      if ((*it)->completed()) {
        done.push_back(std::move(*it));
        it = completing_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void RecorderJournals::WaitForCompletions() {
  std::vector<std::unique_ptr<RecordingJournal>> all;
  {
    std::lock_guard<std::mutex> lock(completing_mutex_);
    all.swap(completing_);
  }
  all.clear();  // each waits for its own completion
}

void RecorderJournals::Incomplete(std::unique_ptr<RecordingJournal> journal) {
  if (!journal) return;
  journal->Close();
  journal.reset();
  recovery_.RecoverInBackground();
}
