// Test support: an engine running the stand-in's test application in its
// "probe" entrypoint, with the host's side of the probe's channels.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/utf.h"
#include "messaging/flutter_desktop.h"
#include "standin/standin_ui.h"

namespace standin::testing {

inline const Utf16String& TestAppPath() {
  static const Utf16String path = ToUtf16(FLUTTER_STANDIN_TEST_APP);
  return path;
}

// An engine over the given application library path and entrypoint.
inline FlutterDesktopEngineRef CreateEngine(const std::string& entrypoint,
                                            const Utf16String& app = TestAppPath()) {
  static const FlutterDesktopPathChar kNoPath[] = {0};
  FlutterDesktopEngineProperties properties = {};
  properties.assets_path = kNoPath;
  properties.icu_data_path = kNoPath;
  properties.aot_library_path = app.c_str();
  properties.entrypoint = entrypoint.c_str();
  return FlutterDesktopEngineCreate(&properties);
}

inline std::string Text(const uint8_t* bytes, size_t size) {
  return bytes != nullptr ? std::string(reinterpret_cast<const char*>(bytes), size) : "";
}

// What the host received from the probe, and on which threads.
struct ProbeHost {
  std::vector<std::string> out;
  std::vector<std::thread::id> out_threads;
  std::vector<std::thread::id> ask_threads;
  bool answer_asks = true;
  std::vector<const FlutterDesktopMessageResponseHandle*> unanswered;
  FlutterDesktopMessengerRef messenger = nullptr;

  void Attach(FlutterDesktopEngineRef engine) {
    messenger = FlutterDesktopEngineGetMessenger(engine);
    FlutterDesktopMessengerSetCallback(messenger, "probe/out", OnOut, this);
    FlutterDesktopMessengerSetCallback(messenger, "probe/ask", OnAsk, this);
  }

  bool Has(const std::string& text) const {
    return std::find(out.begin(), out.end(), text) != out.end();
  }

  static void OnOut(FlutterDesktopMessengerRef, const FlutterDesktopMessage* message,
                    void* user_data) {
    auto* host = static_cast<ProbeHost*>(user_data);
    host->out.push_back(Text(message->message, message->message_size));
    host->out_threads.push_back(std::this_thread::get_id());
  }

  static void OnAsk(FlutterDesktopMessengerRef messenger, const FlutterDesktopMessage* message,
                    void* user_data) {
    auto* host = static_cast<ProbeHost*>(user_data);
    host->ask_threads.push_back(std::this_thread::get_id());
    if (!host->answer_asks) {
      host->unanswered.push_back(message->response_handle);
      return;
    }
    static const char kAnswer[] = "answer";
    FlutterDesktopMessengerSendResponse(messenger, message->response_handle,
                                        reinterpret_cast<const uint8_t*>(kAnswer),
                                        sizeof(kAnswer) - 1);
  }
};

// A reply the host waits for.
struct HostReplyRecord {
  int calls = 0;
  std::string bytes;
  std::thread::id thread;

  static void Receive(const uint8_t* data, size_t size, void* user_data) {
    auto* record = static_cast<HostReplyRecord*>(user_data);
    ++record->calls;
    record->bytes = Text(data, size);
    record->thread = std::this_thread::get_id();
  }
};

// Runs the engine's main-thread work on this thread until done() or about
// five seconds have passed; done() as it then is.
inline bool RunMainThreadUntil(FlutterDesktopEngineRef engine, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    FlutterStandinUiRunMainThreadTasks(engine, 20);
  }
  return done();
}

}  // namespace standin::testing
