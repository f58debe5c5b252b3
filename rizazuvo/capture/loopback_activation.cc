#include "rizazuvo/capture/loopback_activation.h"

#include <utility>

#include "rizazuvo/capture/capture_platform.h"

ActivationCompletion::ActivationCompletion(std::unique_ptr<WaitableEvent> completed,
                                           Hresult creation_status)
    : completed_(std::move(completed)),
      creation_status_(completed_ ? kSOk : (Failed(creation_status) ? creation_status : kEFail)) {}

namespace {

std::unique_ptr<WaitableEvent> NewCompletedEvent(Hresult* status) {
  std::unique_ptr<WaitableEvent> event;
  *status = WaitableEvent::Create(WaitableEvent::ResetPolicy::kAutomatic, &event);
  return event;
}

}  // namespace

ActivationCompletion::ActivationCompletion() : creation_status_(kSOk) {
  Hresult status = kSOk;
  completed_ = NewCompletedEvent(&status);
  if (!completed_) creation_status_ = Failed(status) ? status : kEFail;
}

ActivationCompletion::~ActivationCompletion() = default;

void ActivationCompletion::Complete(ActivationOperation& operation) {
  Hresult activation = kEUnexpected;
  std::unique_ptr<ActivatedObject> activated;
  activate_result_ = operation.GetActivateResult(&activation, &activated);
  if (Succeeded(activate_result_)) {
    activate_result_ = activation;
    if (Succeeded(activate_result_)) {
      audio_client_.reset();
      activate_result_ = activated ? activated->QueryAudioClient(&audio_client_) : kEPointer;
      // A query that claims success must have handed out the client.
      if (Succeeded(activate_result_) && !audio_client_) activate_result_ = kEPointer;
    }
  }
  if (completed_) completed_->Signal();
}

void ActivationCompletion::CompleteWithFailure(Hresult status) {
  activate_result_ = Failed(status) ? status : kEFail;
  if (completed_) completed_->Signal();
}

Hresult ActivationCompletion::ActivateAndWait(ActivationStarter& starter, std::uint32_t process_id,
                                              std::chrono::milliseconds wait,
                                              std::unique_ptr<AudioClientReference>* client) {
  client->reset();
  if (!completed_) return creation_status_;
  const ProcessLoopbackParams params = MakeProcessLoopbackParams(process_id);
  std::unique_ptr<ActivationOperation> operation;
  const Hresult started = starter.BeginActivation(kProcessLoopbackDevicePath, params, &operation);
  if (Failed(started)) return started;

  const WaitOutcome outcome = completed_->TimedWait(wait);
  // Only a signalled wait may look at what the completion stored.
  const bool signalled = outcome.signalled();
  Hresult result = ActivationWaitStatus(outcome, signalled ? activate_result_ : kSOk,
                                        signalled && audio_client_ != nullptr);
  if (Succeeded(result)) {
    *client = audio_client_->AddReference();
    if (!*client) result = kEPointer;
  }
  operation.reset();
  return result;
}

Hresult ActivationWaitStatus(const WaitOutcome& wait, Hresult activate_result, bool has_client) {
  switch (wait.kind) {
    case WaitOutcome::Kind::kTimedOut:
      return kWaitTimeoutStatus;
    case WaitOutcome::Kind::kFailed:
      return Failed(wait.status) ? wait.status : kEFail;
    case WaitOutcome::Kind::kSignalled:
      break;
  }
  if (Failed(activate_result)) return activate_result;
  return has_client ? kSOk : kEPointer;
}

Hresult OpenLoopbackWithFallback(
    const AudioClientSettings& settings,
    const std::function<LoopbackAttempt(const AudioClientSettings&)>& attempt) {
  const LoopbackAttempt first = attempt(settings);
  if (Succeeded(first.status) || !first.initialize_refused ||
      (settings.stream_flags & kStreamFlagsSrcDefaultQuality) == 0) {
    return first.status;
  }
  AudioClientSettings plain = settings;
  plain.stream_flags &= ~kStreamFlagsSrcDefaultQuality;
  return attempt(plain).status;
}
