// One recording of the default microphone mixed with one application's
// audio into one AAC file, and the "startRecording" contract that creates it.
// The session's worker thread (capture_worker.h) does the capturing; the
// main thread starts, pauses, meters and stops it through the atomics below.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>

#include "base/status.h"
#include "base/utf.h"
#include "base/waitable_event.h"
#include "messaging/encodable_value.h"
#include "messaging/method_result.h"
#include "rizazuvo/capture/capture_platform.h"
#include "rizazuvo/journal/recording_journal.h"
#include "rizazuvo/signal/media_writer.h"
#include "rizazuvo/output/recorder_journals.h"
#include "rizazuvo/signal/mixer.h"
#include "rizazuvo/output/writer_queue.h"

// How long the start waits for the worker's setup, and the worker for the
// loopback activation. Tests shorten them; the product uses the defaults.
struct CaptureTimeouts {
  std::chrono::milliseconds start_deadline{12000};
  std::chrono::milliseconds activation_wait{10000};
  // How often the worker tries again to open a microphone while none can be.
  std::chrono::milliseconds microphone_retry{1000};
  // How often the app's lost stream is activated again while the app runs.
  std::chrono::milliseconds app_retry{1000};
};

// What becomes of a recording's journal once its worker has ended.
enum class JournalFate {
  kDiscard,  // the start failed and left no file: the journal goes now
  kDelete,   // the file is complete: the journal goes once the file is on the disk
  kRebuild,  // the file is broken or misses audio: kept, rebuilt at once
};
// `finalized`: the writer's Finalize status; `frames_dropped`: audio that
// never reached the file; `journal_stopped`: the journal ran out of room, or
// its disk fell behind, and holds less than the file.
JournalFate DecideJournalFate(bool start_failed, Hresult finalized, std::uint64_t frames_dropped,
                              bool journal_stopped);

class CaptureSession {
 public:
  // With `journals`, each recording keeps a journal beside its file
  // (recorder_journals.h); it must outlive the session.
  explicit CaptureSession(CapturePlatform& platform, CaptureTimeouts timeouts = {},
                          RecorderJournals* journals = nullptr);
  // Stops and joins the worker first.
  ~CaptureSession();

  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;

  // Launches the worker and waits for its setup result (at most the start
  // deadline). kSOk means both streams run, the writer writes and `running`
  // is set; any failure leaves the session stopped and released.
  Hresult Start(std::uint32_t source_process_id, Utf16String output_path);
  // Asks the worker to finish, waits until it has written the rest and
  // finalised the file, then releases everything. Always kSOk; idempotent.
  Hresult Stop();
  // Releases the streams and the writer, then closes the three events.
  // Only while no worker runs.
  void ReleaseResources();

  // Shared with the worker; every store is a sequentially consistent exchange.
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> paused{false};
  std::atomic<bool> running{false};
  std::atomic<double> level{0.0};

  // Every mixed chunk of the next recordings goes to `tap` on the worker
  // thread as soon as it is mixed, before it is queued for the file and
  // before the journal takes it (see ChunkTap). Set before Start; null for
  // none. Not owned.
  void set_chunk_tap(ChunkTap* tap) { journal_tap_.next = tap; }

  // Manual-reset, signalled by Stop; open from Start until the release
  // after the join. Null otherwise.
  WaitableEvent* stop_event() const { return stop_event_.get(); }

 private:
  friend void RunWorker(CaptureSession* session, std::promise<Hresult> setup_result);

  // Hands each chunk to the observer, then to the journal.
  struct JournalTap final : ChunkTap {
    void TakeChunk(const std::int16_t* samples, std::size_t frames,
                   std::uint64_t sample_time) override {
      if (next != nullptr) next->TakeChunk(samples, frames, sample_time);
      if (journal != nullptr) journal->Append(samples, frames);
    }
    ChunkTap* next = nullptr;
    RecordingJournal* journal = nullptr;
  };

  Hresult CreateEvents();
  // Worker thread: a journal for the file the writer has just made.
  void OpenJournal();
  // Worker thread, once the writer has let go of the file: the journal
  // goes, or stays to rebuild the file from.
  void CloseJournal(bool start_failed, Hresult finalized, std::uint64_t dropped);
  // The references the worker holds, in release order; the mixer stops
  // pointing at the queue first, the queue goes before the writer it feeds.
  void ReleaseStreamsAndWriter();

  CapturePlatform& platform_;
  const CaptureTimeouts timeouts_;
  std::thread worker_;
  Utf16String output_path_;
  std::uint32_t source_process_id_ = 0;
  std::unique_ptr<WaitableEvent> stop_event_;
  std::unique_ptr<WaitableEvent> mic_event_;
  std::unique_ptr<WaitableEvent> app_event_;
  // Signalled when the default microphone changes.
  std::unique_ptr<WaitableEvent> microphone_changed_event_;
  std::unique_ptr<CaptureStream> mic_stream_;
  std::unique_ptr<CaptureStream> app_stream_;
  // The recorded process, held from the setup on; null if it could not be
  // opened (a lost app stream is then not activated again).
  std::unique_ptr<WatchedProcess> source_process_;
  std::unique_ptr<MediaWriter> sink_writer_;
  // Feeds sink_writer_ from its own thread; goes before it.
  std::unique_ptr<WriterQueue> writer_queue_;
  RecorderJournals* const journals_;
  std::unique_ptr<RecordingJournal> journal_;
  JournalTap journal_tap_;
  // The pending arrays and the sample clock; after the writer, so it goes first.
  Mixer mixer_;
  bool media_foundation_started_ = false;
  // Set by Start when it gave up waiting: the caller was told the start
  // failed, so the worker must not leave a file behind.
  std::atomic<bool> start_abandoned_{false};
};

// The "startRecording" handler: checks the arguments (a map, or null when
// the call carried anything else), refuses a second recording, replaces
// `session` with a fresh one and starts it; replies exactly once.
void HandleStartRecording(const flutter::ValueMap* arguments,
                          std::unique_ptr<CaptureSession>& session, CapturePlatform& platform,
                          const CaptureTimeouts& timeouts,
                          std::unique_ptr<flutter::MethodResult> result,
                          RecorderJournals* journals = nullptr);
