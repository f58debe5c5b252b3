// Arbitrary bytes as UI messages on a method channel and an event channel,
// through the embedding stand-in, with handlers that answer in every way the
// channels allow (echoing the decoded arguments back through the encoder).
// The first input byte picks the channel, the rest is the message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "messaging/event_channel.h"
#include "messaging/flutter_engine.h"
#include "messaging/method_channel.h"
#include "messaging/standard_method_codec.h"
#include "standin/standin_ui.h"

namespace {

using flutter::EncodableValue;

void DiscardBytes(const std::uint8_t*, std::size_t, void*) {}

class EchoStreamHandler : public flutter::StreamHandler {
 public:
  std::unique_ptr<flutter::StreamError> Listen(
      const EncodableValue* arguments, std::unique_ptr<flutter::EventSink> events) override {
    events->Success(arguments);
    if (arguments != nullptr && arguments->IsNull()) events->CloseStream();
    if (arguments != nullptr && std::holds_alternative<bool>(*arguments)) {
      return std::make_unique<flutter::StreamError>("refused", "Refused.",
                                                    std::make_unique<EncodableValue>(*arguments));
    }
    return nullptr;
  }

  std::unique_ptr<flutter::StreamError> Cancel(const EncodableValue* arguments) override {
    if (arguments != nullptr && std::holds_alternative<std::int32_t>(*arguments)) {
      return std::make_unique<flutter::StreamError>("stuck", "");
    }
    return nullptr;
  }
};

struct Harness {
  Harness() {
    flutter::EngineProject project;
    project.assets_path = ToUtf16("data\\flutter_assets");
    project.icu_data_path = ToUtf16("data\\icudtl.dat");
    project.aot_library_path = ToUtf16(FLUTTER_STANDIN_TEST_APP);
    controller = std::make_unique<flutter::FlutterViewController>(100, 100, project);
    if (controller->view() == nullptr) std::abort();
    engine = controller->engine()->engine();
    const flutter::MethodCodec* codec = &flutter::StandardMethodCodec::SharedInstance();
    methods = std::make_unique<flutter::MethodChannel>(controller->engine()->messenger(),
                                                       "fuzz/methods", codec);
    methods->SetMethodHandler([](const flutter::MethodCall& call,
                                 std::unique_ptr<flutter::MethodResult> result) {
      switch (call.method_name().size() % 4) {
        case 0:
          result->Success(call.arguments());
          break;
        case 1:
          result->Error(call.method_name(), call.method_name(), call.arguments());
          break;
        case 2:
          result->NotImplemented();
          result->Success();  // refused as a duplicate
          break;
        default:
          break;  // dropped unanswered
      }
    });
    events = std::make_unique<flutter::EventChannel>(controller->engine()->messenger(),
                                                     "fuzz/events", codec);
    events->AttachStreamHandler(std::make_unique<EchoStreamHandler>());
  }

  std::unique_ptr<flutter::FlutterViewController> controller;
  FlutterDesktopEngineRef engine = nullptr;
  std::unique_ptr<flutter::MethodChannel> methods;
  std::unique_ptr<flutter::EventChannel> events;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness* harness = new Harness();
  if (size == 0) return 0;
  const char* channel = (data[0] & 1) != 0 ? "fuzz/events" : "fuzz/methods";
  FlutterStandinUiCallRef call = FlutterStandinUiSend(harness->engine, channel,
                                                      size > 1 ? data + 1 : nullptr, size - 1);
  if (call == nullptr || !FlutterStandinUiCallDelivered(call)) std::abort();
  // Every message gets its answer at once, except a method call the handler
  // dropped, which gets none.
  FlutterStandinUiCallResponse(call, DiscardBytes, nullptr);
  FlutterStandinUiCallRelease(call);
  while (FlutterStandinUiTakeHostMessage(harness->engine, nullptr, DiscardBytes, nullptr, nullptr,
                                         nullptr)) {
  }
  return 0;
}
