#include "rizazuvo/capture/capture_session.h"

#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "rizazuvo/channel/arguments.h"
#include "rizazuvo/capture/capture_worker.h"

JournalFate DecideJournalFate(bool start_failed, Hresult finalized, std::uint64_t frames_dropped,
                              bool journal_stopped) {
  if (start_failed) return JournalFate::kDiscard;
  if (Failed(finalized)) return JournalFate::kRebuild;
  // A complete file needs no journal; nor does one that holds more than a
  // journal that stopped for want of room.
  if (frames_dropped == 0 || journal_stopped) return JournalFate::kDelete;
  return JournalFate::kRebuild;
}

CaptureSession::CaptureSession(CapturePlatform& platform, CaptureTimeouts timeouts,
                               RecorderJournals* journals)
    : platform_(platform), timeouts_(timeouts), journals_(journals), mixer_(nullptr, &level) {}

CaptureSession::~CaptureSession() { Stop(); }

Hresult CaptureSession::Start(std::uint32_t source_process_id, Utf16String output_path) {
  if (running.load()) return kErrorBusy;
  // A worker left over from an earlier start is joined before it is replaced.
  if (worker_.joinable()) Stop();

  source_process_id_ = source_process_id;
  output_path_ = std::move(output_path);
  stop_requested.exchange(false);
  start_abandoned_.exchange(false);
  paused.exchange(false);
  level.exchange(0.0);
  mixer_.Reset();

  const Hresult created = CreateEvents();
  if (Failed(created)) {
    ReleaseResources();
    return created;
  }

  // The hand-shake and the thread need memory, and the thread a system
  // thread: without either there is no worker, and nothing to wait for.
  std::future<Hresult> setup_done;
  try {
    std::promise<Hresult> setup_result;
    setup_done = setup_result.get_future();
    worker_ = std::thread(RunWorker, this, std::move(setup_result));
  } catch (const std::system_error&) {
    ReleaseResources();
    return kEOutOfMemory;
  } catch (const std::bad_alloc&) {
    ReleaseResources();
    return kEOutOfMemory;
  }

  if (setup_done.wait_until(std::chrono::steady_clock::now() + timeouts_.start_deadline) !=
      std::future_status::ready) {
    // The worker finishes its setup, sees the stop and ends; Stop waits for
    // that. The caller is told the start failed, so nothing of it may stay.
    start_abandoned_.exchange(true);
    Stop();
    return kWaitTimeoutStatus;
  }
  const Hresult result = setup_done.get();
  if (Failed(result)) Stop();
  return result;
}

Hresult CaptureSession::CreateEvents() {
  using Policy = WaitableEvent::ResetPolicy;
  const std::pair<Policy, std::unique_ptr<WaitableEvent>*> events[] = {
      {Policy::kManual, &stop_event_},
      {Policy::kAutomatic, &mic_event_},
      {Policy::kAutomatic, &app_event_},
      {Policy::kAutomatic, &microphone_changed_event_},
  };
  for (const auto& [policy, event] : events) {
    const Hresult hr = platform_.CreateWaitableEvent(policy, event);
    // A creation that reports success without an event is still a failure.
    if (Failed(hr)) return hr;
    if (!*event) return kEFail;
  }
  return kSOk;
}

Hresult CaptureSession::Stop() {
  stop_requested.exchange(true);
  if (stop_event_) stop_event_->Signal();
  if (worker_.joinable()) {
    worker_.join();
    worker_ = std::thread();
  }
  // The events are closed only here, after the join: the worker never
  // closes a handle that this thread might still be signalling.
  ReleaseResources();
  return kSOk;
}

void CaptureSession::OpenJournal() {
  if (journals_ == nullptr) return;
  journal_ = journals_->Open(output_path_);
  journal_tap_.journal = journal_.get();
}

void CaptureSession::CloseJournal(bool start_failed, Hresult finalized, std::uint64_t dropped) {
  journal_tap_.journal = nullptr;
  if (!journal_) return;
  switch (DecideJournalFate(start_failed, finalized, dropped, journal_->stopped())) {
    case JournalFate::kDiscard:
      journals_->Discard(std::move(journal_));
      break;
    case JournalFate::kDelete:
      journals_->Completed(std::move(journal_));
      break;
    case JournalFate::kRebuild:
      journals_->Incomplete(std::move(journal_));
      break;
  }
}

void CaptureSession::ReleaseStreamsAndWriter() {
  mixer_.set_writer(nullptr);
  mic_stream_.reset();
  app_stream_.reset();
  writer_queue_.reset();
  sink_writer_.reset();
  source_process_.reset();
}

void CaptureSession::ReleaseResources() {
  ReleaseStreamsAndWriter();
  stop_event_.reset();
  mic_event_.reset();
  app_event_.reset();
  microphone_changed_event_.reset();
}

void HandleStartRecording(const flutter::ValueMap* arguments,
                          std::unique_ptr<CaptureSession>& session, CapturePlatform& platform,
                          const CaptureTimeouts& timeouts,
                          std::unique_ptr<flutter::MethodResult> result,
                          RecorderJournals* journals) {
  std::string source_id;
  std::optional<std::uint32_t> process_id;
  if (GetStringArgument(arguments, "sourceId", &source_id)) process_id = ParseSourceId(source_id);
  if (!process_id) {
    result->Error("bad_args", "Missing desktop app audio source.");
    return;
  }
  std::string output_path;
  if (!GetStringArgument(arguments, "outputPath", &output_path) || output_path.empty()) {
    result->Error("bad_args", "Missing outputPath.");
    return;
  }
  if (session && session->running.load()) {
    result->Error("already_recording", "Windows mic + app audio capture is already recording.");
    return;
  }

  Hresult started = kSOk;
  try {
    // Install the new session first, then let the one it replaces stop and go.
    std::unique_ptr<CaptureSession> replaced =
        std::exchange(session, std::make_unique<CaptureSession>(platform, timeouts, journals));
    replaced.reset();
    started = session->Start(*process_id, ToUtf16(output_path));
  } catch (const std::bad_alloc&) {
    // Out of memory while making the session or starting it: reported as a
    // start that failed for want of memory, like a thread that cannot be made.
    started = kEOutOfMemory;
  }
  if (Failed(started)) {
    session.reset();
    result->Error("start_failed", "Failed to start Windows mic + app audio capture.",
                  flutter::EncodableValue(FormatHresult(started)));
    return;
  }
  result->Success();
}
