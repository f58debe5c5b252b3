// The asynchronous activation of a process-loopback audio client, as
// decisions over a tiny platform primitive: the platform starts the
// activation and later calls Complete exactly once, on a thread of its own;
// the waiting side maps its wait onto one status. The Windows adapter wraps
// ActivateAudioInterfaceAsync and its completion handler around this.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/status.h"
#include "base/utf.h"
#include "base/waitable_event.h"
#include "rizazuvo/capture/capture_format.h"

// One owned reference on an activated audio client (IAudioClient).
class AudioClientReference {
 public:
  virtual ~AudioClientReference() = default;  // releases the reference
  // Another reference on the same client (AddRef).
  virtual std::unique_ptr<AudioClientReference> AddReference() const = 0;
};

// The object an activation produced (an IUnknown), owned.
class ActivatedObject {
 public:
  virtual ~ActivatedObject() = default;  // releases it
  // QueryInterface for the audio client.
  virtual Hresult QueryAudioClient(std::unique_ptr<AudioClientReference>* client) = 0;
};

// The activation in progress (IActivateAudioInterfaceAsyncOperation), owned.
class ActivationOperation {
 public:
  virtual ~ActivationOperation() = default;  // releases it
  // GetActivateResult: the call's own status; on success *activate_result
  // and, possibly, *activated.
  virtual Hresult GetActivateResult(Hresult* activate_result,
                                    std::unique_ptr<ActivatedObject>* activated) = 0;
};

// Starts the activation of `device_path` with `params` (ActivateAudioInterfaceAsync).
// On success the platform completes it later, exactly once, and *operation
// holds the operation for the caller to release.
class ActivationStarter {
 public:
  virtual ~ActivationStarter() = default;
  virtual Hresult BeginActivation(const Utf16Char* device_path, const ProcessLoopbackParams& params,
                                  std::unique_ptr<ActivationOperation>* operation) = 0;
};

// What the completion handler stores and the waiting side reads. The event
// orders the two: the completion writes before it signals, the waiter reads
// only after its wait saw the signal.
class ActivationCompletion {
 public:
  // `completed` is the auto-reset event the completion signals; null with
  // the failure's status when it could not be created.
  ActivationCompletion(std::unique_ptr<WaitableEvent> completed, Hresult creation_status);
  // With a new auto-reset event.
  ActivationCompletion();
  // Releases the activated client, if any.
  ~ActivationCompletion();

  ActivationCompletion(const ActivationCompletion&) = delete;
  ActivationCompletion& operator=(const ActivationCompletion&) = delete;

  // The completion: asks the operation for its result, keeps the activation
  // result, then the audio client's query result and the client itself, and
  // always signals the waiting side, after a failure too.
  void Complete(ActivationOperation& operation);
  // A completion that could not even ask the operation: stores `status`
  // (a failure) and signals, so the waiting side does not wait in vain.
  void CompleteWithFailure(Hresult status);

  // Starts the activation through `starter` and waits at most `wait` for
  // the completion. S_OK hands out a new reference on the client.
  Hresult ActivateAndWait(ActivationStarter& starter, std::uint32_t process_id,
                          std::chrono::milliseconds wait,
                          std::unique_ptr<AudioClientReference>* client);

 private:
  std::unique_ptr<WaitableEvent> completed_;
  Hresult creation_status_;
  Hresult activate_result_ = kEUnexpected;
  std::unique_ptr<AudioClientReference> audio_client_;
};

// The status of a finished wait for the completion: a time-out gives
// HRESULT_FROM_WIN32(WAIT_TIMEOUT), a failed wait its own status, and a
// signal the stored activation result, where a success without a client
// is E_POINTER.
Hresult ActivationWaitStatus(const WaitOutcome& wait, Hresult activate_result, bool has_client);

// One attempt at a process-loopback stream with the given client settings:
// its status, and whether the client was activated and only its Initialize
// failed (so the settings were what it refused).
struct LoopbackAttempt {
  Hresult status;
  bool initialize_refused;
};

// Opens the app's loopback stream with `settings`. When Initialize refuses
// them and they ask for the better sample-rate converter, which the
// process-loopback client is not documented to accept, tries once more
// without that flag on a newly activated client (a client whose Initialize
// failed is not used again), so the converter's quality never stops a
// recording. The status of the last attempt.
Hresult OpenLoopbackWithFallback(const AudioClientSettings& settings,
                                 const std::function<LoopbackAttempt(const AudioClientSettings&)>& attempt);
