// An application library for the shell's tests: the Windows tests copy the
// built bundle with this library as data\app.so and start the real
// executable. It draws a known two-colour frame and writes what it sees to
// a log file, one line per fact, so the tests can tell from outside what
// reached the UI. Behaviour comes from the environment:
//   FR_SHELL_TEST_APP_LOG             file the lines are appended to
//   FR_SHELL_TEST_APP_FRAME_DELAY_MS  wait this long before the first frame
//   FR_SHELL_TEST_APP_LISTEN=1        listen on "fernhollow/app/events" at start
//   FR_SHELL_TEST_APP_CONSUME=1       call "consumePendingAuthCallback" at start
// Lines: "main", "presenting", "listening", "consumed <hex>|consumed null",
// "event <type> <hex url>", "redraw", "fonts", "stop". Texts from the host
// are written in hexadecimal, so every byte (NUL included) is compared.
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "messaging/encodable_value.h"
#include "messaging/method_call.h"
#include "messaging/method_result.h"
#include "messaging/standard_method_codec.h"
#include "shell/test_app/test_app_log.h"
#include "standin/standin_app.h"

namespace {

// 0x00RRGGBB of the frame's upper and lower halves.
constexpr std::uint32_t kUpperColour = 0x002E7D32;
constexpr std::uint32_t kLowerColour = 0x00C62828;

struct App {
  const StandinAppHost* host = nullptr;
  std::string log_path;
  std::mutex log_lock;
};

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

void Log(App* app, const std::string& line) {
  if (app->log_path.empty()) return;
  std::lock_guard<std::mutex> lock(app->log_lock);
  if (FILE* file = std::fopen(app->log_path.c_str(), "ab")) {
    std::fputs((line + "\n").c_str(), file);
    std::fclose(file);
  }
}

void Present(App* app) {
  StandinAppViewMetrics metrics{};
  metrics.struct_size = sizeof metrics;
  app->host->get_view_metrics(app->host->engine, &metrics);
  const int width = metrics.width > 0 ? metrics.width : 1;
  const int height = metrics.height > 0 ? metrics.height : 1;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    const std::uint32_t colour = y < height / 2 ? kUpperColour : kLowerColour;
    for (int x = 0; x < width; ++x) {
      std::uint8_t* pixel = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
      pixel[0] = colour & 0xFF;
      pixel[1] = (colour >> 8) & 0xFF;
      pixel[2] = (colour >> 16) & 0xFF;
    }
  }
  StandinAppFrame frame{};
  frame.struct_size = sizeof frame;
  frame.width = width;
  frame.height = height;
  frame.stride = width * 4;
  frame.pixels = pixels.data();
  app->host->present(app->host->engine, &frame);
}

// Keeps the value of a success envelope.
class CapturedResult : public flutter::MethodResult {
 public:
  void Success(const flutter::EncodableValue* result) override {
    success = true;
    if (result != nullptr) value = *result;
  }
  void Error(const std::string&, const std::string&, const flutter::EncodableValue*) override {}
  void NotImplemented() override {}

  bool success = false;
  flutter::EncodableValue value;
};

const flutter::StandardMethodCodec& Codec() {
  return flutter::StandardMethodCodec::SharedInstance();
}

void Call(App* app, const char* channel, const std::string& method, StandinAppReplyCallback reply) {
  const auto bytes = Codec().EncodeCall(flutter::MethodCall(method, nullptr));
  app->host->send(app->host->engine, channel, bytes->data(), bytes->size(), reply, app);
}

void OnListenReply(int32_t status, const std::uint8_t*, std::size_t, void* user_data) {
  if (status == kStandinAppReplyAnswered) Log(static_cast<App*>(user_data), "listening");
}

void OnConsumeReply(int32_t status, const std::uint8_t* reply, std::size_t size, void* user_data) {
  auto* app = static_cast<App*>(user_data);
  CapturedResult result;
  if (status != kStandinAppReplyAnswered || !Codec().DecodeReply(reply, size, &result) ||
      !result.success) {
    Log(app, "consumed failed");
    return;
  }
  const auto* link = std::get_if<std::string>(&result.value);
  Log(app, link != nullptr ? shell_test_app::ConsumedLine(*link) : "consumed null");
}

std::string MapString(const flutter::EncodableValue& map_value, const char* key) {
  const auto* map = std::get_if<flutter::ValueMap>(&map_value);
  if (map == nullptr) return "?";
  const auto entry = map->find(flutter::EncodableValue(key));
  if (entry == map->end()) return "?";
  const auto* text = std::get_if<std::string>(&entry->second);
  return text != nullptr ? *text : "?";
}

void OnHostMessage(void* user_data, const StandinAppHostMessage* message) {
  auto* app = static_cast<App*>(user_data);
  if (std::string(message->channel) == "fernhollow/app/events" && message->message_size > 0) {
    CapturedResult event;
    if (Codec().DecodeReply(message->message, message->message_size, &event) && event.success) {
      Log(app,
          shell_test_app::EventLine(MapString(event.value, "type"), MapString(event.value, "url")));
    }
  }
  if (message->reply_id != 0) {
    app->host->respond_to_host(app->host->engine, message->reply_id, nullptr, 0);
  }
}

void OnRedraw(void* user_data) {
  auto* app = static_cast<App*>(user_data);
  Log(app, "redraw");
  Present(app);
}

void OnFontsChanged(void* user_data) { Log(static_cast<App*>(user_data), "fonts"); }

void OnStop(void* user_data) {
  auto* app = static_cast<App*>(user_data);
  Log(app, "stop");
  delete app;
}

}  // namespace

extern "C" STANDIN_APP_EXPORT int32_t StandinAppMain(const StandinAppHost* host,
                                                     StandinAppCallbacks* callbacks) {
  auto* app = new App();
  app->host = host;
  app->log_path = Env("FR_SHELL_TEST_APP_LOG");
  Log(app, "main");

  callbacks->user_data = app;
  callbacks->host_message = OnHostMessage;
  callbacks->redraw = OnRedraw;
  callbacks->fonts_changed = OnFontsChanged;
  callbacks->stop = OnStop;

  if (Env("FR_SHELL_TEST_APP_LISTEN") == "1")
    Call(app, "fernhollow/app/events", "listen", OnListenReply);
  if (Env("FR_SHELL_TEST_APP_CONSUME") == "1") {
    Call(app, "fernhollow/app", "consumePendingAuthCallback", OnConsumeReply);
  }
  const int delay_ms = std::atoi(Env("FR_SHELL_TEST_APP_FRAME_DELAY_MS").c_str());
  if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  Log(app, "presenting");
  Present(app);
  return 0;
}
