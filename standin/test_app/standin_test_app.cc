// A small application library for the stand-in's tests, loaded by the
// engine like data\app.so. Its entrypoint picks what it does:
//   ""       nothing: no callbacks, so the host's messages stay in the
//            engine's test queue (the tests of the messaging layer use it);
//   "fail"   main fails, so the engine does not start;
//   "probe"  reports on channel "probe/out" (text messages, no reply) what
//            reaches it and on which thread; presents frames of kProbeColour.
// Probe, in detail:
//   main:        presents, sends "main", sends "question" on "probe/ask"
//                with a reply callback;
//   reply:       "reply:<status>:<on engine thread 0/1>:<reply text>";
//   "probe/in":  "close" asks to close the window ("close:<result>"),
//                "later" posts a task of 20 ms ("task:<on thread>"),
//                anything else: "host:<on thread>:<text>"; a message that
//                waits for a reply is answered "re:<text>";
//   other host messages waiting for a reply are answered empty;
//   input:       "pointer:<kind>:<x>:<y>:<button>:<buttons>:<clicks>",
//                "key:<kind>:<virtual key>", "char:<code point>",
//                "focus:<0/1>";
//   metrics:     "metrics:<width>:<height>:<dpi>";
//   redraw:      presents again, "redraw"; fonts changed: "fonts".
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "standin/standin_app.h"

namespace {

// 0x00RRGGBB of the probe's frames.
constexpr uint32_t kProbeColour = 0x00336699;

struct Probe {
  const StandinAppHost* host = nullptr;
  std::thread::id thread;
};

std::string OnThread(const Probe* probe) {
  return std::this_thread::get_id() == probe->thread ? "1" : "0";
}

void Out(const Probe* probe, const std::string& text) {
  probe->host->send(probe->host->engine, "probe/out", reinterpret_cast<const uint8_t*>(text.data()),
                    text.size(), nullptr, nullptr);
}

void Present(const Probe* probe) {
  StandinAppViewMetrics metrics{};
  metrics.struct_size = sizeof(metrics);
  probe->host->get_view_metrics(probe->host->engine, &metrics);
  const int32_t width = metrics.width > 0 ? metrics.width : 1;
  const int32_t height = metrics.height > 0 ? metrics.height : 1;
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  for (size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = kProbeColour & 0xFF;
    pixels[i + 1] = (kProbeColour >> 8) & 0xFF;
    pixels[i + 2] = (kProbeColour >> 16) & 0xFF;
  }
  StandinAppFrame frame{};
  frame.struct_size = sizeof(frame);
  frame.width = width;
  frame.height = height;
  frame.stride = width * 4;
  frame.pixels = pixels.data();
  probe->host->present(probe->host->engine, &frame);
}

std::string Text(const uint8_t* bytes, size_t size) {
  return bytes != nullptr ? std::string(reinterpret_cast<const char*>(bytes), size) : "";
}

void OnReply(int32_t status, const uint8_t* reply, size_t size, void* user_data) {
  auto* probe = static_cast<Probe*>(user_data);
  Out(probe, "reply:" + std::to_string(status) + ":" + OnThread(probe) + ":" + Text(reply, size));
}

void OnTask(void* user_data) {
  auto* probe = static_cast<Probe*>(user_data);
  Out(probe, "task:" + OnThread(probe));
}

void OnHostMessage(void* user_data, const StandinAppHostMessage* message) {
  auto* probe = static_cast<Probe*>(user_data);
  const StandinAppHost* host = probe->host;
  if (std::strcmp(message->channel, "probe/in") != 0) {
    if (message->reply_id != 0) host->respond_to_host(host->engine, message->reply_id, nullptr, 0);
    return;
  }
  const std::string text = Text(message->message, message->message_size);
  if (text == "close") {
    Out(probe, std::string("close:") + (host->request_close(host->engine) ? "1" : "0"));
  } else if (text == "later") {
    host->post_task(host->engine, 20, OnTask, probe);
  } else {
    Out(probe, "host:" + OnThread(probe) + ":" + text);
  }
  if (message->reply_id != 0) {
    const std::string reply = "re:" + text;
    host->respond_to_host(host->engine, message->reply_id,
                          reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
  }
}

void OnMetrics(void* user_data, const StandinAppViewMetrics* metrics) {
  Out(static_cast<Probe*>(user_data), "metrics:" + std::to_string(metrics->width) + ":" +
                                          std::to_string(metrics->height) + ":" +
                                          std::to_string(metrics->dpi));
}

void OnPointer(void* user_data, const StandinAppPointerEvent* event) {
  Out(static_cast<Probe*>(user_data),
      "pointer:" + std::to_string(event->kind) + ":" + std::to_string(static_cast<int>(event->x)) +
          ":" + std::to_string(static_cast<int>(event->y)) + ":" + std::to_string(event->button) +
          ":" + std::to_string(event->buttons) + ":" + std::to_string(event->click_count));
}

void OnKey(void* user_data, const StandinAppKeyEvent* event) {
  Out(static_cast<Probe*>(user_data),
      "key:" + std::to_string(event->kind) + ":" + std::to_string(event->virtual_key));
}

void OnCharacter(void* user_data, uint32_t code_point) {
  Out(static_cast<Probe*>(user_data), "char:" + std::to_string(code_point));
}

void OnFocus(void* user_data, bool focused) {
  Out(static_cast<Probe*>(user_data), std::string("focus:") + (focused ? "1" : "0"));
}

void OnRedraw(void* user_data) {
  auto* probe = static_cast<Probe*>(user_data);
  Present(probe);
  Out(probe, "redraw");
}

void OnFontsChanged(void* user_data) { Out(static_cast<Probe*>(user_data), "fonts"); }

void OnStop(void* user_data) { delete static_cast<Probe*>(user_data); }

}  // namespace

extern "C" STANDIN_APP_EXPORT int32_t StandinAppMain(const StandinAppHost* host,
                                                     StandinAppCallbacks* callbacks) {
  if (host->abi_version != STANDIN_APP_ABI_VERSION ||
      !STANDIN_APP_HAS_FIELD(callbacks, StandinAppCallbacks, stop)) {
    return 2;
  }
  const std::string entrypoint = host->entrypoint;
  if (entrypoint.empty()) return 0;
  if (entrypoint != "probe") return 1;

  auto* probe = new Probe();
  probe->host = host;
  probe->thread = std::this_thread::get_id();
  callbacks->user_data = probe;
  callbacks->host_message = OnHostMessage;
  callbacks->view_metrics_changed = OnMetrics;
  callbacks->pointer = OnPointer;
  callbacks->key = OnKey;
  callbacks->character = OnCharacter;
  callbacks->focus = OnFocus;
  callbacks->redraw = OnRedraw;
  callbacks->fonts_changed = OnFontsChanged;
  callbacks->stop = OnStop;
  Present(probe);
  Out(probe, "main");
  static const char kQuestion[] = "question";
  host->send(host->engine, "probe/ask", reinterpret_cast<const uint8_t*>(kQuestion),
             sizeof(kQuestion) - 1, OnReply, probe);
  return 0;
}
