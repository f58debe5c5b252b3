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

RecorderJournals::~RecorderJournals() = default;

std::unique_ptr<RecordingJournal> RecorderJournals::Open(const Utf16String& target) {
  JournalTarget journal_target{target, std::nullopt};
  FileIdentity identity;
  // Without the file's identity, recovery never replaces whatever has the name.
  if (Succeeded(settings_.files->Identify(target, &identity))) journal_target.identity = identity;
  std::unique_ptr<RecordingJournal> journal;
  RecordingJournal::Create(*settings_.files, settings_.folder, journal_target, settings_.options,
                           &journal);
  return journal;
}

void RecorderJournals::Completed(std::unique_ptr<RecordingJournal> journal) {
  if (journal) journal->Delete();
}

void RecorderJournals::Incomplete(std::unique_ptr<RecordingJournal> journal) {
  if (!journal) return;
  journal->Close();
  journal.reset();
  recovery_.RecoverInBackground();
}
