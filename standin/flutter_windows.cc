// The embedding library this repository builds in place of the real one: an
// engine that runs no UI code of its own but keeps the handles, the
// messenger, the registrars, the view and the frame callback with the
// guarantees the host relies on, and lets a UI side (tests, the scripted UI)
// talk to the host through standin_ui.h.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "messaging/flutter_desktop.h"
#include "standin/standin_app.h"
#include "standin/standin_platform.h"
#include "standin/standin_ui.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes CopyBytes(const uint8_t* bytes, size_t size) {
  return bytes != nullptr && size > 0 ? Bytes(bytes, bytes + size) : Bytes();
}

void PassBytes(const Bytes& bytes, FlutterStandinByteSink sink, void* user_data) {
  if (sink != nullptr) sink(bytes.empty() ? nullptr : bytes.data(), bytes.size(), user_data);
}

// The UI's view of one message it sent; shared between the engine's table of
// open responses and the UI's call handle, because the response may come
// from another thread after either has let go.
class CallState {
 public:
  void SetDelivered() {
    std::lock_guard<std::mutex> guard(mutex_);
    delivered_ = true;
  }

  void Respond(Bytes bytes, uint64_t sequence) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (responded_ || abandoned_) return;
      responded_ = true;
      bytes_ = std::move(bytes);
      sequence_ = sequence;
    }
    changed_.notify_all();
  }

  void Abandon() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (responded_) return;
      abandoned_ = true;
    }
    changed_.notify_all();
  }

  bool delivered() {
    std::lock_guard<std::mutex> guard(mutex_);
    return delivered_;
  }

  bool abandoned() {
    std::lock_guard<std::mutex> guard(mutex_);
    return abandoned_;
  }

  uint64_t sequence() {
    std::lock_guard<std::mutex> guard(mutex_);
    return sequence_;
  }

  bool Response(FlutterStandinByteSink sink, void* user_data) {
    Bytes copy;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (!responded_) return false;
      copy = bytes_;
    }
    PassBytes(copy, sink, user_data);
    return true;
  }

  bool Wait() {
    std::unique_lock<std::mutex> guard(mutex_);
    changed_.wait(guard, [this] { return responded_ || abandoned_; });
    return responded_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool delivered_ = false;
  bool responded_ = false;
  bool abandoned_ = false;
  Bytes bytes_;
  uint64_t sequence_ = 0;
};

struct HostMessage {
  std::string channel;
  Bytes bytes;
  uint64_t reply_id = 0;
  uint64_t sequence = 0;
};

struct HostReply {
  FlutterDesktopBinaryReply callback = nullptr;
  void* user_data = nullptr;
};

struct MessageCallback {
  FlutterDesktopMessageCallback callback = nullptr;
  void* user_data = nullptr;
};

// Process-wide records; guarded by one mutex because replies and messenger
// releases may come from any thread.
struct Records {
  std::mutex mutex;
  FlutterStandinCounters counters{};
  bool fail_engine_creation = false;
  bool fail_view_controller_creation = false;

  // Owned copies behind last_engine.
  std::basic_string<FlutterDesktopPathChar> assets_path, icu_data_path, aot_library_path;
  std::string entrypoint;
  std::vector<std::string> arguments;
  std::vector<const char*> argument_pointers;
  FlutterStandinEngineRecord last_engine{};
  bool has_last_engine = false;

  std::vector<std::pair<std::string, FlutterDesktopPluginRegistrarRef>> registrations;
};

Records& GetRecords() {
  static Records* records = new Records();  // never destroyed: used until exit
  return *records;
}

template <typename Field>
void Count(Field FlutterStandinCounters::*field, int32_t delta = 1) {
  Records& records = GetRecords();
  std::lock_guard<std::mutex> guard(records.mutex);
  records.counters.*field += delta;
}

}  // namespace

struct FlutterDesktopMessageResponseHandle {
  uint64_t id;
};

struct FlutterDesktopPluginRegistrar {
  FlutterDesktopEngine* engine;
  std::string plugin_name;
};

struct FlutterDesktopMessenger {
  std::atomic<int32_t> references{1};
  // The lock the host holds around "is the engine still there" and its
  // response; recursive because the availability test and the response take
  // it again inside.
  std::recursive_mutex lock;
  FlutterDesktopEngine* engine = nullptr;  // under lock; null once the engine is gone
};

struct FlutterDesktopView {
  FlutterDesktopViewController* controller = nullptr;
  HWND window = nullptr;
};

struct FlutterDesktopViewController {
  FlutterDesktopEngine* engine = nullptr;
  int width = 0;
  int height = 0;
  FlutterDesktopView view;
};

struct FlutterDesktopEngine {
  FlutterDesktopMessenger* messenger = nullptr;
  FlutterDesktopViewController* controller = nullptr;  // set once a controller owns it
  bool stopped = false;

  // Main-thread state.
  std::map<std::string, std::unique_ptr<FlutterDesktopPluginRegistrar>> registrars;
  std::vector<std::string> registrar_requests;
  FlutterDesktopOnNextFrameCallback next_frame_callback = nullptr;
  void* next_frame_user_data = nullptr;
  int32_t frames_drawn = 0;
  int32_t redraw_requests = 0;
  std::map<UINT, LRESULT> claimed_window_messages;
  int32_t window_messages_offered = 0;

  // Reached from reply threads as well.
  std::mutex state;
  std::map<std::string, MessageCallback> callbacks;
  std::map<uint64_t, std::pair<std::unique_ptr<FlutterDesktopMessageResponseHandle>,
                               std::shared_ptr<CallState>>>
      open_responses;
  std::deque<HostMessage> host_messages;
  std::map<uint64_t, HostReply> host_replies;
  uint64_t next_id = 1;
  uint64_t next_sequence = 1;

  bool running() const { return controller != nullptr && !stopped; }
};

struct FlutterStandinUiCall {
  std::shared_ptr<CallState> state;
};

namespace {

void ReleaseMessenger(FlutterDesktopMessenger* messenger) {
  if (messenger->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete messenger;
    Count(&FlutterStandinCounters::live_messengers, -1);
  }
}

// Stops the engine: from here on the messenger reports it gone, and nobody
// waits for anything from it.
void StopEngine(FlutterDesktopEngine* engine) {
  if (engine->stopped) return;
  {
    std::lock_guard<std::recursive_mutex> guard(engine->messenger->lock);
    engine->messenger->engine = nullptr;
  }
  engine->stopped = true;
  decltype(engine->open_responses) open_responses;
  decltype(engine->host_replies) host_replies;
  {
    std::lock_guard<std::mutex> guard(engine->state);
    open_responses.swap(engine->open_responses);
    host_replies.swap(engine->host_replies);
    engine->callbacks.clear();
  }
  engine->next_frame_callback = nullptr;
  engine->next_frame_user_data = nullptr;
  for (auto& entry : open_responses) entry.second.second->Abandon();
  // Every send-with-reply gets its one callback, so its holder is freed.
  for (auto& entry : host_replies) entry.second.callback(nullptr, 0, entry.second.user_data);
}

void EndEngine(FlutterDesktopEngine* engine) {
  StopEngine(engine);
  FlutterDesktopMessenger* messenger = engine->messenger;
  delete engine;
  ReleaseMessenger(messenger);
  Count(&FlutterStandinCounters::engines_ended);
}

bool ChannelMatches(const HostMessage& message, const char* channel) {
  return channel == nullptr || message.channel == channel;
}

}  // namespace

// ---------------------------------------------------------------------------
// FlutterDesktop functions.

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
  auto* controller = new FlutterDesktopViewController();
  controller->engine = engine;
  controller->width = width;
  controller->height = height;
  controller->view.controller = controller;
  // The view is an opaque handle here: nothing draws into a window.
  controller->view.window = reinterpret_cast<HWND>(&controller->view);
  engine->controller = controller;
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
  ++controller->engine->redraw_requests;
}

bool FlutterDesktopViewControllerHandleTopLevelWindowProc(
    FlutterDesktopViewControllerRef controller, HWND window, UINT message, WPARAM wparam,
    LPARAM lparam, LRESULT* result) {
  if (controller == nullptr) return false;
  FlutterDesktopEngine* engine = controller->engine;
  ++engine->window_messages_offered;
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
  std::shared_ptr<CallState> call;
  uint64_t sequence = 0;
  {
    std::lock_guard<std::mutex> guard(engine->state);
    auto open =
        handle != nullptr ? engine->open_responses.find(handle->id) : engine->open_responses.end();
    if (open != engine->open_responses.end() && open->second.first.get() == handle) {
      call = std::move(open->second.second);
      engine->open_responses.erase(open);
      sequence = engine->next_sequence++;
    }
  }
  if (!call) {
    Count(&FlutterStandinCounters::rejected_responses);
    return;
  }
  call->Respond(CopyBytes(data, data_length), sequence);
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

// ---------------------------------------------------------------------------
// Records and switches.

const FlutterStandinEngineRecord* FlutterStandinLastEngineProperties(void) {
  Records& records = GetRecords();
  std::lock_guard<std::mutex> guard(records.mutex);
  return records.has_last_engine ? &records.last_engine : nullptr;
}

void FlutterStandinGetCounters(FlutterStandinCounters* counters) {
  if (counters == nullptr) return;
  Records& records = GetRecords();
  std::lock_guard<std::mutex> guard(records.mutex);
  *counters = records.counters;
}

void FlutterStandinReset(void) {
  Records& records = GetRecords();
  std::lock_guard<std::mutex> guard(records.mutex);
  const int32_t live_messengers = records.counters.live_messengers;
  records.counters = FlutterStandinCounters{};
  records.counters.live_messengers = live_messengers;
  records.fail_engine_creation = false;
  records.fail_view_controller_creation = false;
  records.has_last_engine = false;
  records.last_engine = FlutterStandinEngineRecord{};
  records.registrations.clear();
}

void FlutterStandinFailEngineCreation(bool fail) {
  Records& records = GetRecords();
  std::lock_guard<std::mutex> guard(records.mutex);
  records.fail_engine_creation = fail;
}

void FlutterStandinFailViewControllerCreation(bool fail) {
  Records& records = GetRecords();
  std::lock_guard<std::mutex> guard(records.mutex);
  records.fail_view_controller_creation = fail;
}

void FlutterStandinRecordPluginRegistration(const char* plugin_library,
                                            FlutterDesktopPluginRegistrarRef registrar) {
  Records& records = GetRecords();
  std::lock_guard<std::mutex> guard(records.mutex);
  records.registrations.emplace_back(plugin_library != nullptr ? plugin_library : "", registrar);
}

size_t FlutterStandinPluginRegistrationCount(void) {
  Records& records = GetRecords();
  std::lock_guard<std::mutex> guard(records.mutex);
  return records.registrations.size();
}

const char* FlutterStandinPluginRegistrationLibrary(size_t index) {
  Records& records = GetRecords();
  std::lock_guard<std::mutex> guard(records.mutex);
  return index < records.registrations.size() ? records.registrations[index].first.c_str()
                                              : nullptr;
}

FlutterDesktopPluginRegistrarRef FlutterStandinPluginRegistrationRegistrar(size_t index) {
  Records& records = GetRecords();
  std::lock_guard<std::mutex> guard(records.mutex);
  return index < records.registrations.size() ? records.registrations[index].second : nullptr;
}

const char* FlutterStandinRegistrarPluginName(FlutterDesktopPluginRegistrarRef registrar) {
  return registrar != nullptr ? registrar->plugin_name.c_str() : nullptr;
}

FlutterDesktopEngineRef FlutterStandinRegistrarEngine(FlutterDesktopPluginRegistrarRef registrar) {
  return registrar != nullptr ? registrar->engine : nullptr;
}

size_t FlutterStandinRegistrarRequestCount(FlutterDesktopEngineRef engine) {
  return engine != nullptr ? engine->registrar_requests.size() : 0;
}

const char* FlutterStandinRegistrarRequest(FlutterDesktopEngineRef engine, size_t index) {
  if (engine == nullptr || index >= engine->registrar_requests.size()) return nullptr;
  return engine->registrar_requests[index].c_str();
}

int32_t FlutterStandinMessengerReferenceCount(FlutterDesktopMessengerRef messenger) {
  return messenger != nullptr ? messenger->references.load(std::memory_order_acquire) : 0;
}

// ---------------------------------------------------------------------------
// The UI side.

bool FlutterStandinEngineIsRunning(FlutterDesktopEngineRef engine) {
  return engine != nullptr && engine->running();
}

FlutterDesktopEngineRef FlutterStandinViewControllerEngine(
    FlutterDesktopViewControllerRef controller) {
  return controller != nullptr ? controller->engine : nullptr;
}

void FlutterStandinViewControllerSize(FlutterDesktopViewControllerRef controller, int* width,
                                      int* height) {
  if (width != nullptr) *width = controller != nullptr ? controller->width : 0;
  if (height != nullptr) *height = controller != nullptr ? controller->height : 0;
}

void FlutterStandinUiShutdownEngine(FlutterDesktopEngineRef engine) {
  if (engine != nullptr) StopEngine(engine);
}

bool FlutterStandinUiDrawFrame(FlutterDesktopEngineRef engine) {
  if (engine == nullptr || !engine->running()) return false;
  ++engine->frames_drawn;
  FlutterDesktopOnNextFrameCallback callback = engine->next_frame_callback;
  void* user_data = engine->next_frame_user_data;
  engine->next_frame_callback = nullptr;
  engine->next_frame_user_data = nullptr;
  if (callback != nullptr) callback(user_data);
  return true;
}

int32_t FlutterStandinFramesDrawn(FlutterDesktopEngineRef engine) {
  return engine != nullptr ? engine->frames_drawn : 0;
}

int32_t FlutterStandinRedrawRequests(FlutterDesktopEngineRef engine) {
  return engine != nullptr ? engine->redraw_requests : 0;
}

void FlutterStandinUiClaimWindowMessage(FlutterDesktopEngineRef engine, UINT message,
                                        LRESULT result) {
  if (engine != nullptr) engine->claimed_window_messages[message] = result;
}

int32_t FlutterStandinWindowMessagesOffered(FlutterDesktopEngineRef engine) {
  return engine != nullptr ? engine->window_messages_offered : 0;
}

FlutterStandinUiCallRef FlutterStandinUiSend(FlutterDesktopEngineRef engine, const char* channel,
                                             const uint8_t* message, size_t message_size) {
  if (engine == nullptr || channel == nullptr || !engine->running()) return nullptr;
  if (message == nullptr && message_size != 0) return nullptr;
  auto* call = new FlutterStandinUiCall{std::make_shared<CallState>()};
  MessageCallback callback;
  FlutterDesktopMessageResponseHandle* handle = nullptr;
  {
    std::lock_guard<std::mutex> guard(engine->state);
    auto found = engine->callbacks.find(channel);
    if (found == engine->callbacks.end()) {
      // Nobody listens on the channel: the UI learns so from an empty response.
      call->state->Respond(Bytes(), engine->next_sequence++);
      return call;
    }
    callback = found->second;
    const uint64_t id = engine->next_id++;
    auto owned = std::make_unique<FlutterDesktopMessageResponseHandle>();
    owned->id = id;
    handle = owned.get();
    engine->open_responses[id] = std::make_pair(std::move(owned), call->state);
  }
  call->state->SetDelivered();
  const Bytes bytes = CopyBytes(message, message_size);
  FlutterDesktopMessage record{};
  record.struct_size = sizeof(record);
  record.channel = channel;
  record.message = bytes.empty() ? nullptr : bytes.data();
  record.message_size = bytes.size();
  record.response_handle = handle;
  callback.callback(engine->messenger, &record, callback.user_data);
  return call;
}

void FlutterStandinUiCallRelease(FlutterStandinUiCallRef call) { delete call; }

bool FlutterStandinUiCallDelivered(FlutterStandinUiCallRef call) {
  return call != nullptr && call->state->delivered();
}

bool FlutterStandinUiCallResponse(FlutterStandinUiCallRef call, FlutterStandinByteSink sink,
                                  void* user_data) {
  return call != nullptr && call->state->Response(sink, user_data);
}

bool FlutterStandinUiCallAbandoned(FlutterStandinUiCallRef call) {
  return call != nullptr && call->state->abandoned();
}

bool FlutterStandinUiCallWait(FlutterStandinUiCallRef call) {
  return call != nullptr && call->state->Wait();
}

uint64_t FlutterStandinUiCallSequence(FlutterStandinUiCallRef call) {
  return call != nullptr ? call->state->sequence() : 0;
}

size_t FlutterStandinUiHostMessageCount(FlutterDesktopEngineRef engine, const char* channel) {
  if (engine == nullptr) return 0;
  std::lock_guard<std::mutex> guard(engine->state);
  return static_cast<size_t>(
      std::count_if(engine->host_messages.begin(), engine->host_messages.end(),
                    [channel](const HostMessage& m) { return ChannelMatches(m, channel); }));
}

bool FlutterStandinUiTakeHostMessage(FlutterDesktopEngineRef engine, const char* channel,
                                     FlutterStandinByteSink sink, void* user_data,
                                     uint64_t* reply_id, uint64_t* sequence) {
  if (engine == nullptr) return false;
  HostMessage taken;
  {
    std::lock_guard<std::mutex> guard(engine->state);
    auto found =
        std::find_if(engine->host_messages.begin(), engine->host_messages.end(),
                     [channel](const HostMessage& m) { return ChannelMatches(m, channel); });
    if (found == engine->host_messages.end()) return false;
    taken = std::move(*found);
    engine->host_messages.erase(found);
  }
  if (reply_id != nullptr) *reply_id = taken.reply_id;
  if (sequence != nullptr) *sequence = taken.sequence;
  PassBytes(taken.bytes, sink, user_data);
  return true;
}

bool FlutterStandinUiReplyToHost(FlutterDesktopEngineRef engine, uint64_t reply_id,
                                 const uint8_t* reply, size_t reply_size) {
  if (engine == nullptr || reply_id == 0) return false;
  if (reply == nullptr && reply_size != 0) return false;
  HostReply pending;
  {
    std::lock_guard<std::mutex> guard(engine->state);
    auto found = engine->host_replies.find(reply_id);
    if (found == engine->host_replies.end()) return false;
    pending = found->second;
    engine->host_replies.erase(found);
  }
  const Bytes bytes = CopyBytes(reply, reply_size);
  pending.callback(bytes.empty() ? nullptr : bytes.data(), bytes.size(), pending.user_data);
  return true;
}
