// The embedding library this repository builds in place of the real one:
// the FlutterDesktop functions over the stand-in engine (engine.h), which
// keep the handles, the messenger, the registrars, the view and the frame
// callback with the guarantees the host relies on.
#include <string>

#include "messaging/flutter_desktop.h"
#include "standin/app_host.h"
#include "standin/engine.h"
#include "standin/test_records.h"

using standin::AppRun;
using standin::CopyBytes;
using standin::Count;
using standin::EndEngine;
using standin::GetRecords;
using standin::HostMessage;
using standin::HostReply;
using standin::MessageCallback;
using standin::Records;
using standin::ReleaseMessenger;
using standin::ResponseSink;
using standin::StartApp;
using standin::StopEngine;

FlutterDesktopEngineRef FlutterDesktopEngineCreate(
    const FlutterDesktopEngineProperties* properties) {
  Records& records = GetRecords();
  {
    std::lock_guard<std::mutex> guard(records.mutex);
    ++records.counters.engine_create_calls;
    records.has_last_engine = properties != nullptr;
    if (properties != nullptr) {
      auto copy_path = [](const FlutterDesktopPathChar* path,
                          std::basic_string<FlutterDesktopPathChar>& into) {
        into = path != nullptr ? path : std::basic_string<FlutterDesktopPathChar>();
        return path != nullptr ? into.c_str() : nullptr;
      };
      FlutterStandinEngineRecord& record = records.last_engine;
      record = FlutterStandinEngineRecord{};
      record.assets_path = copy_path(properties->assets_path, records.assets_path);
      record.icu_data_path = copy_path(properties->icu_data_path, records.icu_data_path);
      record.aot_library_path = copy_path(properties->aot_library_path, records.aot_library_path);
      records.entrypoint = properties->entrypoint != nullptr ? properties->entrypoint : "";
      record.entrypoint = properties->entrypoint != nullptr ? records.entrypoint.c_str() : nullptr;
      record.entrypoint_argc = properties->entrypoint_argc;
      record.entrypoint_argv_was_null = properties->entrypoint_argv == nullptr;
      records.arguments.clear();
      records.argument_pointers.clear();
      if (properties->entrypoint_argv != nullptr) {
        for (int32_t i = 0; i < properties->entrypoint_argc; ++i) {
          const char* argument = properties->entrypoint_argv[i];
          records.arguments.emplace_back(argument != nullptr ? argument : "");
        }
        for (int32_t i = 0; i < properties->entrypoint_argc; ++i) {
          records.argument_pointers.push_back(
              properties->entrypoint_argv[i] != nullptr ? records.arguments[i].c_str() : nullptr);
        }
      }
      record.entrypoint_argv =
          records.argument_pointers.empty() ? nullptr : records.argument_pointers.data();
      record.option_1 = properties->option_1;
      record.option_2 = properties->option_2;
    }
    if (records.fail_engine_creation) return nullptr;
  }
  if (properties == nullptr || properties->assets_path == nullptr ||
      properties->icu_data_path == nullptr || properties->aot_library_path == nullptr ||
      properties->entrypoint_argc < 0 ||
      (properties->entrypoint_argc > 0 && properties->entrypoint_argv == nullptr)) {
    return nullptr;
  }
  auto* engine = new FlutterDesktopEngine();
  engine->assets_path = properties->assets_path;
  engine->icu_data_path = properties->icu_data_path;
  engine->aot_library_path = properties->aot_library_path;
  engine->entrypoint = properties->entrypoint != nullptr ? properties->entrypoint : "";
  for (int32_t i = 0; i < properties->entrypoint_argc; ++i) {
    const char* argument = properties->entrypoint_argv[i];
    engine->arguments.emplace_back(argument != nullptr ? argument : "");
  }
  engine->messenger = new FlutterDesktopMessenger();
  engine->messenger->engine = engine;
  Count(&FlutterStandinCounters::live_messengers);
  return engine;
}

bool FlutterDesktopEngineDestroy(FlutterDesktopEngineRef engine) {
  Count(&FlutterStandinCounters::engine_destroy_calls);
  if (engine == nullptr) return false;
  if (engine->controller != nullptr) {
    // The view controller owns it; ending it here would leave the
    // controller with a dangling engine.
    Count(&FlutterStandinCounters::engine_destroy_refusals);
    return false;
  }
  EndEngine(engine);
  return true;
}

FlutterDesktopMessengerRef FlutterDesktopEngineGetMessenger(FlutterDesktopEngineRef engine) {
  return engine != nullptr ? engine->messenger : nullptr;
}

FlutterDesktopPluginRegistrarRef FlutterDesktopEngineGetPluginRegistrar(
    FlutterDesktopEngineRef engine, const char* plugin_name) {
  if (engine == nullptr || plugin_name == nullptr) return nullptr;
  engine->registrar_requests.emplace_back(plugin_name);
  std::unique_ptr<FlutterDesktopPluginRegistrar>& registrar = engine->registrars[plugin_name];
  if (!registrar) {
    registrar.reset(new FlutterDesktopPluginRegistrar{engine, plugin_name});
  }
  return registrar.get();
}

void FlutterDesktopEngineReloadSystemFonts(FlutterDesktopEngineRef engine) {
  if (engine == nullptr) return;
  Count(&FlutterStandinCounters::font_reloads);
  if (engine->view) engine->font_families = engine->view->ReloadFonts();
  if (engine->app && !engine->stopped) engine->app->PostCall(&StandinAppCallbacks::fonts_changed);
}

void FlutterDesktopEngineSetNextFrameCallback(FlutterDesktopEngineRef engine,
                                              FlutterDesktopOnNextFrameCallback callback,
                                              void* user_data) {
  if (engine == nullptr || engine->stopped) return;
  engine->next_frame_callback = callback;
  engine->next_frame_user_data = user_data;
}

FlutterDesktopViewControllerRef FlutterDesktopViewControllerCreate(int width, int height,
                                                                   FlutterDesktopEngineRef engine) {
  bool fail;
  {
    Records& records = GetRecords();
    std::lock_guard<std::mutex> guard(records.mutex);
    ++records.counters.view_controller_create_calls;
    fail = records.fail_view_controller_creation;
  }
  if (engine == nullptr) return nullptr;
  if (fail || engine->controller != nullptr || width < 0 || height < 0) {
    // The engine was handed over either way; the caller no longer ends it.
    if (engine->controller == nullptr) EndEngine(engine);
    return nullptr;
  }
  engine->view = standin::CreateView(engine, width, height);
  if (!engine->view) {
    EndEngine(engine);
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> guard(engine->metrics_mutex);
    engine->metrics.width = width;
    engine->metrics.height = height;
    engine->metrics.dpi = engine->view->dpi();
  }
  auto* controller = new FlutterDesktopViewController();
  controller->engine = engine;
  controller->width = width;
  controller->height = height;
  controller->view.controller = controller;
  controller->view.window = engine->view->window();
  engine->controller = controller;
  if (!StartApp(engine)) {
    Count(&FlutterStandinCounters::app_start_failures);
    StopEngine(engine);
    engine->controller = nullptr;
    delete controller;
    EndEngine(engine);
    return nullptr;
  }
  return controller;
}

void FlutterDesktopViewControllerDestroy(FlutterDesktopViewControllerRef controller) {
  Count(&FlutterStandinCounters::view_controller_destroy_calls);
  if (controller == nullptr) return;
  FlutterDesktopEngine* engine = controller->engine;
  StopEngine(engine);
  engine->controller = nullptr;
  delete controller;
  EndEngine(engine);
}

FlutterDesktopViewRef FlutterDesktopViewControllerGetView(
    FlutterDesktopViewControllerRef controller) {
  return controller != nullptr ? &controller->view : nullptr;
}

void FlutterDesktopViewControllerForceRedraw(FlutterDesktopViewControllerRef controller) {
  if (controller == nullptr || !controller->engine->running()) return;
  FlutterDesktopEngine* engine = controller->engine;
  ++engine->redraw_requests;
  // The application draws again first, when it can; the frame follows what
  // it presented.
  AppRun* app = engine->app.get();
  if (app != nullptr && app->callbacks.redraw != nullptr) {
    app->thread->Post([app, engine](bool run) {
      if (!run) return;
      app->Call(&StandinAppCallbacks::redraw);
      engine->RequestFrame();
    });
  } else {
    engine->RequestFrame();
  }
}

bool FlutterDesktopViewControllerHandleTopLevelWindowProc(
    FlutterDesktopViewControllerRef controller, HWND window, UINT message, WPARAM wparam,
    LPARAM lparam, LRESULT* result) {
  if (controller == nullptr) return false;
  FlutterDesktopEngine* engine = controller->engine;
  ++engine->window_messages_offered;
  // The engine follows the top-level window's moves between monitors.
  constexpr UINT kDpiChanged = 0x02E0;
  if (message == kDpiChanged && engine->running()) {
    engine->ViewDpiChanged(static_cast<uint32_t>(wparam & 0xFFFF));
  }
  auto claimed = engine->claimed_window_messages.find(message);
  if (!engine->running() || claimed == engine->claimed_window_messages.end()) return false;
  if (result != nullptr) *result = claimed->second;
  return true;
}

HWND FlutterDesktopViewGetHWND(FlutterDesktopViewRef view) {
  return view != nullptr ? view->window : nullptr;
}

bool FlutterDesktopMessengerSend(FlutterDesktopMessengerRef messenger, const char* channel,
                                 const uint8_t* message, size_t message_size) {
  return FlutterDesktopMessengerSendWithReply(messenger, channel, message, message_size, nullptr,
                                              nullptr);
}

bool FlutterDesktopMessengerSendWithReply(FlutterDesktopMessengerRef messenger, const char* channel,
                                          const uint8_t* message, size_t message_size,
                                          FlutterDesktopBinaryReply reply, void* user_data) {
  if (messenger == nullptr || channel == nullptr) return false;
  if (message == nullptr && message_size != 0) return false;
  std::lock_guard<std::recursive_mutex> lock(messenger->lock);
  FlutterDesktopEngine* engine = messenger->engine;
  if (engine == nullptr) return false;
  std::lock_guard<std::mutex> guard(engine->state);
  HostMessage record;
  record.channel = channel;
  record.bytes = CopyBytes(message, message_size);
  record.sequence = engine->next_sequence++;
  if (reply != nullptr) {
    record.reply_id = engine->next_id++;
    engine->host_replies[record.reply_id] = HostReply{reply, user_data};
  }
  if (AppRun* app = engine->message_receiver) {
    // The application gets it on its thread; a stop drops it there, and the
    // host's reply callback then runs from the stop.
    app->thread->Post([app, record = std::move(record)](bool run) {
      if (!run) return;
      StandinAppHostMessage delivered{};
      delivered.struct_size = sizeof(delivered);
      delivered.channel = record.channel.c_str();
      delivered.message = record.bytes.empty() ? nullptr : record.bytes.data();
      delivered.message_size = record.bytes.size();
      delivered.reply_id = record.reply_id;
      app->Call(&StandinAppCallbacks::host_message, &delivered);
    });
    return true;
  }
  engine->host_messages.push_back(std::move(record));
  return true;
}

void FlutterDesktopMessengerSetCallback(FlutterDesktopMessengerRef messenger, const char* channel,
                                        FlutterDesktopMessageCallback callback, void* user_data) {
  if (messenger == nullptr || channel == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(messenger->lock);
  FlutterDesktopEngine* engine = messenger->engine;
  if (engine == nullptr) return;
  std::lock_guard<std::mutex> guard(engine->state);
  if (callback == nullptr) {
    engine->callbacks.erase(channel);
  } else {
    engine->callbacks[channel] = MessageCallback{callback, user_data};
  }
}

void FlutterDesktopMessengerSendResponse(FlutterDesktopMessengerRef messenger,
                                         const FlutterDesktopMessageResponseHandle* handle,
                                         const uint8_t* data, size_t data_length) {
  if (messenger == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(messenger->lock);
  FlutterDesktopEngine* engine = messenger->engine;
  if (engine == nullptr) {
    Count(&FlutterStandinCounters::dropped_responses);
    return;
  }
  bool open_found = false;
  std::shared_ptr<ResponseSink> sink;  // none when nobody waits for the response
  uint64_t sequence = 0;
  {
    std::lock_guard<std::mutex> guard(engine->state);
    auto open =
        handle != nullptr ? engine->open_responses.find(handle->id) : engine->open_responses.end();
    if (open != engine->open_responses.end() && open->second.first.get() == handle) {
      open_found = true;
      sink = std::move(open->second.second);
      engine->open_responses.erase(open);
      sequence = engine->next_sequence++;
    }
  }
  if (!open_found) {
    Count(&FlutterStandinCounters::rejected_responses);
    return;
  }
  if (sink) sink->Respond(CopyBytes(data, data_length), sequence);
}

FlutterDesktopMessengerRef FlutterDesktopMessengerAddRef(FlutterDesktopMessengerRef messenger) {
  if (messenger != nullptr) messenger->references.fetch_add(1, std::memory_order_relaxed);
  return messenger;
}

void FlutterDesktopMessengerRelease(FlutterDesktopMessengerRef messenger) {
  if (messenger != nullptr) ReleaseMessenger(messenger);
}

FlutterDesktopMessengerRef FlutterDesktopMessengerLock(FlutterDesktopMessengerRef messenger) {
  if (messenger == nullptr) return nullptr;
  messenger->lock.lock();
  return messenger;
}

void FlutterDesktopMessengerUnlock(FlutterDesktopMessengerRef token) {
  if (token != nullptr) token->lock.unlock();
}

bool FlutterDesktopMessengerIsAvailable(FlutterDesktopMessengerRef messenger) {
  if (messenger == nullptr) return false;
  std::lock_guard<std::recursive_mutex> lock(messenger->lock);
  return messenger->engine != nullptr;
}

UINT FlutterDesktopGetDpiForMonitor(HMONITOR monitor) { return StandinDpiForMonitor(monitor); }

void FlutterDesktopResyncOutputStreams(void) {
  Count(&FlutterStandinCounters::output_stream_resyncs);
}
