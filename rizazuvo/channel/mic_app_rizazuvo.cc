#include "rizazuvo/channel/mic_app_rizazuvo.h"

#include <string>
#include <variant>

#include "messaging/standard_method_codec.h"
#include "rizazuvo/sources/preflight.h"

MicAppRizazuvo::MicAppRizazuvo(flutter::BinaryMessenger* messenger, SourcePlatforms sources,
                               SystemProbe& probe, CapturePlatform& capture,
                               CaptureTimeouts timeouts, RecorderJournalSettings journal)
    : sources_(sources),
      probe_(probe),
      capture_(capture),
      timeouts_(timeouts),
      journals_(journal.files != nullptr && !journal.folder.empty()
                    ? std::make_unique<RecorderJournals>(capture, std::move(journal))
                    : nullptr),
      channel(std::make_unique<flutter::MethodChannel>(
          messenger, kRizazuvoChannelName, &flutter::StandardMethodCodec::SharedInstance())) {
  channel->SetMethodHandler(
      [this](const flutter::MethodCall& call, std::unique_ptr<flutter::MethodResult> result) {
        HandleMethodCall(call, std::move(result));
      });
}

MicAppRizazuvo::~MicAppRizazuvo() {
  session.reset();
  channel.reset();
}

void MicAppRizazuvo::HandleMethodCall(const flutter::MethodCall& call,
                                      std::unique_ptr<flutter::MethodResult> result) {
  const flutter::ValueMap* arguments =
      call.arguments() != nullptr ? std::get_if<flutter::ValueMap>(call.arguments()) : nullptr;
  const std::string& method = call.method_name();

  if (method == "listAppAudioSources") {
    result->Success(sources_.List());
  } else if (method == "runPreflight") {
    result->Success(RunPreflight(probe_, arguments));
  } else if (method == "startRecording") {
    HandleStartRecording(arguments, session, capture_, timeouts_, std::move(result),
                         journals_.get());
  } else if (method == "pauseRecording") {
    if (session && session->running.load()) {
      session->paused.exchange(true);
      session->level.exchange(0.0);
    }
    result->Success();
  } else if (method == "resumeRecording") {
    if (session && session->running.load()) session->paused.exchange(false);
    result->Success();
  } else if (method == "stopRecording") {
    if (session) {
      session->Stop();
      session.reset();
    }
    result->Success();
  } else if (method == "getLevel") {
    result->Success(flutter::EncodableValue(session ? session->level.load() : 0.0));
  } else {
    result->NotImplemented();
  }
}
