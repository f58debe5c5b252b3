#include "shell/session_end.h"

#include <memory>

#include "messaging/method_call.h"
#include "messaging/method_result.h"
#include "rizazuvo/channel/mic_app_rizazuvo.h"

namespace {

// Nobody waits for this answer: the call is the window's own.
class IgnoredResult : public flutter::MethodResult {
 public:
  void Success(const flutter::EncodableValue*) override {}
  void Error(const std::string&, const std::string&, const flutter::EncodableValue*) override {}
  void NotImplemented() override {}
};

}  // namespace

bool SessionEnds(UINT message, WPARAM wparam) { return message == kWmEndSession && wparam != 0; }

void FinishRecordingIfSessionEnds(UINT message, WPARAM wparam, MicAppRizazuvo* recorder) {
  if (recorder == nullptr || !SessionEnds(message, wparam)) return;
  recorder->HandleMethodCall(flutter::MethodCall("stopRecording", nullptr),
                             std::make_unique<IgnoredResult>());
}
