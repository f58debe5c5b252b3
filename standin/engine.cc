#include "standin/engine.h"

#include "standin/app_host.h"
#include "standin/test_records.h"

namespace {

// A value that the posted call owns and passes on by address.
template <typename T>
struct Owned {
  std::shared_ptr<T> value;
  operator const T*() const { return value.get(); }
};

template <typename T>
Owned<T> OwnedCopy(const T& value) {
  return {std::make_shared<T>(value)};
}

}  // namespace

FlutterDesktopEngine::FlutterDesktopEngine() = default;
FlutterDesktopEngine::~FlutterDesktopEngine() = default;

void FlutterDesktopEngine::RequestFrame() {
  if (frame_posted.exchange(true)) return;
  if (!PostToMain([this](bool run) {
        if (run) ShowFrame();
      })) {
    frame_posted = false;
  }
}

// Main thread: the frame presented last (or the plain view) is shown, and a
// host waiting for the next frame hears of it.
void FlutterDesktopEngine::ShowFrame() {
  frame_posted = false;
  std::optional<standin::FramePixels> frame;
  {
    std::lock_guard<std::mutex> guard(frame_mutex);
    frame.swap(presented_frame);
  }
  if (view) view->ShowFrame(std::move(frame));
  ++frames_drawn;
  FlutterDesktopOnNextFrameCallback callback = next_frame_callback;
  void* user_data = next_frame_user_data;
  next_frame_callback = nullptr;
  next_frame_user_data = nullptr;
  if (callback != nullptr) callback(user_data);
}

// What the view reports reaches the application on its thread.
void FlutterDesktopEngine::ViewResized(int32_t width, int32_t height) {
  StandinAppViewMetrics now;
  {
    std::lock_guard<std::mutex> guard(metrics_mutex);
    if (metrics.width == width && metrics.height == height) return;
    metrics.width = width;
    metrics.height = height;
    now = metrics;
  }
  if (app) app->PostCall(&StandinAppCallbacks::view_metrics_changed, OwnedCopy(now));
}

void FlutterDesktopEngine::ViewDpiChanged(uint32_t dpi) {
  StandinAppViewMetrics now;
  {
    std::lock_guard<std::mutex> guard(metrics_mutex);
    if (dpi == 0 || metrics.dpi == dpi) return;
    metrics.dpi = dpi;
    now = metrics;
  }
  if (app) app->PostCall(&StandinAppCallbacks::view_metrics_changed, OwnedCopy(now));
}

void FlutterDesktopEngine::ViewPointer(const StandinAppPointerEvent& event) {
  if (app) app->PostCall(&StandinAppCallbacks::pointer, OwnedCopy(event));
}

void FlutterDesktopEngine::ViewKey(const StandinAppKeyEvent& event) {
  if (app) app->PostCall(&StandinAppCallbacks::key, OwnedCopy(event));
}

void FlutterDesktopEngine::ViewCharacter(uint32_t code_point) {
  if (app) app->PostCall(&StandinAppCallbacks::character, code_point);
}

void FlutterDesktopEngine::ViewFocus(bool focused) {
  if (app) app->PostCall(&StandinAppCallbacks::focus, focused);
}

namespace standin {

void ReleaseMessenger(FlutterDesktopMessenger* messenger) {
  if (messenger->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete messenger;
    Count(&FlutterStandinCounters::live_messengers, -1);
  }
}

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
    engine->message_receiver = nullptr;
  }
  engine->next_frame_callback = nullptr;
  engine->next_frame_user_data = nullptr;
  for (auto& entry : open_responses) {
    if (entry.second.second) entry.second.second->Abandon();
  }
  // Work for the main thread that never ran keeps its promises now: replies
  // to the host are given empty, replies to the application abandoned.
  engine->main_tasks.Close();
  for (standin::Task& task : engine->main_tasks.TakeAll()) task(false);
  // Every send-with-reply gets its one callback, so its holder is freed.
  for (auto& entry : host_replies) entry.second.callback(nullptr, 0, entry.second.user_data);
  if (engine->app) {
    AppRun* app = engine->app.get();
    engine->app->thread->Stop([app] {
      if (app->started) app->Call(&StandinAppCallbacks::stop);
    });
  }
}

void EndEngine(FlutterDesktopEngine* engine) {
  StopEngine(engine);
  FlutterDesktopMessenger* messenger = engine->messenger;
  engine->app.reset();
  engine->view.reset();
  delete engine;
  ReleaseMessenger(messenger);
  Count(&FlutterStandinCounters::engines_ended);
}

void DeliverToHost(FlutterDesktopEngine* engine, const std::string& channel, const Bytes& bytes,
                   std::shared_ptr<ResponseSink> sink) {
  MessageCallback callback;
  FlutterDesktopMessageResponseHandle* handle = nullptr;
  {
    std::lock_guard<std::mutex> guard(engine->state);
    auto found = engine->callbacks.find(channel);
    if (found == engine->callbacks.end()) {
      // Nobody listens on the channel: the UI learns so from an empty response.
      const uint64_t sequence = engine->next_sequence++;
      if (sink) sink->Respond(Bytes(), sequence);
      return;
    }
    callback = found->second;
    const uint64_t id = engine->next_id++;
    auto owned = std::make_unique<FlutterDesktopMessageResponseHandle>();
    owned->id = id;
    handle = owned.get();
    if (sink) sink->Delivered();
    engine->open_responses[id] = std::make_pair(std::move(owned), std::move(sink));
  }
  FlutterDesktopMessage record{};
  record.struct_size = sizeof(record);
  record.channel = channel.c_str();
  record.message = bytes.empty() ? nullptr : bytes.data();
  record.message_size = bytes.size();
  record.response_handle = handle;
  callback.callback(engine->messenger, &record, callback.user_data);
}

}  // namespace standin
