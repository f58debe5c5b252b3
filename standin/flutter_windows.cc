// The embedding library this repository builds in place of the real one: an
// engine that keeps the handles, the messenger, the registrars, the view and
// the frame callback with the guarantees the host relies on, and runs an
// application library (standin_app.h) on a thread of its own as the UI.
// Whatever the engine thread delivers to the host goes through a queue of
// main-thread tasks that the view's message loop runs. Tests also drive the
// host directly through standin_ui.h.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "messaging/flutter_desktop.h"
#include "standin/standin_app.h"
#include "standin/standin_platform.h"
#include "standin/standin_ui.h"
#include "standin/task_queue.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes CopyBytes(const uint8_t* bytes, size_t size) {
  return bytes != nullptr && size > 0 ? Bytes(bytes, bytes + size) : Bytes();
}

void PassBytes(const Bytes& bytes, FlutterStandinByteSink sink, void* user_data) {
  if (sink != nullptr) sink(bytes.empty() ? nullptr : bytes.data(), bytes.size(), user_data);
}

// Where the response to a message the UI sent goes. Gets exactly one of
// Respond and Abandon from the engine.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // A host callback is about to receive the message.
  virtual void Delivered() {}
  virtual void Respond(Bytes bytes, uint64_t sequence) = 0;
  virtual void Abandon() = 0;
};

// The test UI's view of one message it sent; shared between the engine's
// table of open responses and the UI's call handle, because the response may
// come from another thread after either has let go.
class CallState : public ResponseSink {
 public:
  void Delivered() override {
    std::lock_guard<std::mutex> guard(mutex_);
    delivered_ = true;
  }

  void Respond(Bytes bytes, uint64_t sequence) override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (responded_ || abandoned_) return;
      responded_ = true;
      bytes_ = std::move(bytes);
      sequence_ = sequence;
    }
    changed_.notify_all();
  }

  void Abandon() override {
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

// The engine as the application library sees it.
struct StandinAppEngine {
  FlutterDesktopEngine* engine = nullptr;
};

namespace {

// The application library running on the engine thread.
struct AppRun {
  std::unique_ptr<standin::AppLibrary> library;  // unloaded last
  StandinAppEngine app_engine;
  // What the host table points at.
  std::string assets_path, icu_data_path, aot_library_path, entrypoint;
  std::vector<std::string> arguments;
  std::vector<const char*> argument_pointers;
  StandinAppHost host{};
  // Written by the application's main on the engine thread; read-only once
  // main has returned (the start hand-shake publishes it).
  StandinAppCallbacks callbacks{};
  bool started = false;
  std::unique_ptr<standin::TaskThread> thread;

  // Engine thread: callbacks.<member>(user_data, args...), when set.
  template <typename Member, typename... Args>
  void Call(Member member, Args... args) const {
    if (callbacks.*member != nullptr) (callbacks.*member)(callbacks.user_data, args...);
  }
  // Any thread: the same, later, on the engine thread; dropped at stop.
  template <typename Member, typename... Args>
  void PostCall(Member member, Args... args) {
    if (callbacks.*member == nullptr) return;
    thread->Post([this, member, args...](bool run) {
      if (run) Call(member, args...);
    });
  }
  // Any thread: the reply to a message the application sent, on the engine
  // thread; abandoned when the engine stops first.
  void PostReply(StandinAppReplyCallback reply, void* user_data, int32_t status, Bytes bytes) {
    if (reply == nullptr) return;
    thread->Post([reply, user_data, status, bytes = std::move(bytes)](bool run) {
      if (!run) {
        reply(kStandinAppReplyAbandoned, nullptr, 0, user_data);
      } else {
        reply(status, bytes.empty() ? nullptr : bytes.data(), bytes.size(), user_data);
      }
    });
  }
};

// The response to a message the application sent goes back to its thread.
class AppResponse : public ResponseSink {
 public:
  AppResponse(AppRun* app, StandinAppReplyCallback reply, void* user_data)
      : app_(app), reply_(reply), user_data_(user_data) {}
  void Respond(Bytes bytes, uint64_t) override {
    app_->PostReply(reply_, user_data_, kStandinAppReplyAnswered, std::move(bytes));
  }
  void Abandon() override {
    app_->PostReply(reply_, user_data_, kStandinAppReplyAbandoned, Bytes());
  }

 private:
  AppRun* app_;
  StandinAppReplyCallback reply_;
  void* user_data_;
};

}  // namespace

struct FlutterDesktopEngine : public standin::ViewDelegate {
  FlutterDesktopMessenger* messenger = nullptr;
  FlutterDesktopViewController* controller = nullptr;  // set once a controller owns it
  bool stopped = false;

  // What the engine was created with.
  std::basic_string<FlutterDesktopPathChar> assets_path, icu_data_path, aot_library_path;
  std::string entrypoint;
  std::vector<std::string> arguments;

  // Main-thread state.
  std::map<std::string, std::unique_ptr<FlutterDesktopPluginRegistrar>> registrars;
  std::vector<std::string> registrar_requests;
  FlutterDesktopOnNextFrameCallback next_frame_callback = nullptr;
  void* next_frame_user_data = nullptr;
  int32_t frames_drawn = 0;
  int32_t redraw_requests = 0;
  std::map<UINT, LRESULT> claimed_window_messages;
  int32_t window_messages_offered = 0;
  int32_t view_paints = 0;
  int32_t font_families = 0;
  std::unique_ptr<standin::View> view;
  standin::FramePixels shown_frame;

  // Work for the main thread, run from its message loop.
  standin::TaskQueue main_tasks;
  // A frame waits to be shown on the main thread.
  std::atomic<bool> frame_posted{false};
  std::mutex frame_mutex;
  std::optional<standin::FramePixels> presented_frame;  // under frame_mutex

  std::mutex metrics_mutex;
  StandinAppViewMetrics metrics{sizeof(StandinAppViewMetrics), 0, 0, 96};  // under metrics_mutex

  // Reached from reply threads as well.
  std::mutex state;
  std::map<std::string, MessageCallback> callbacks;
  std::map<uint64_t, std::pair<std::unique_ptr<FlutterDesktopMessageResponseHandle>,
                               std::shared_ptr<ResponseSink>>>
      open_responses;
  std::deque<HostMessage> host_messages;
  std::map<uint64_t, HostReply> host_replies;
  uint64_t next_id = 1;
  uint64_t next_sequence = 1;
  // The running application, when it takes the host's messages (under state).
  AppRun* message_receiver = nullptr;

  std::unique_ptr<AppRun> app;

  bool running() const { return controller != nullptr && !stopped; }

  // Any thread: runs the task on the main thread, from its message loop.
  bool PostToMain(standin::Task task) {
    if (!main_tasks.Post(std::move(task))) return false;
    if (view) view->WakeMainThread();
    return true;
  }
  // Any thread: a frame is shown on the main thread soon; the next-frame
  // callback then runs.
  void RequestFrame();
  void ShowFrame();

  // standin::ViewDelegate, main thread.
  void RunMainThreadTasks() override { RunDueMainThreadTasks(); }

  // One due task at a time: a task may end the engine (a host handler that
  // destroys the window, say), after which nothing of it may be touched.
  int32_t RunDueMainThreadTasks() {
    const std::weak_ptr<int> alive = alive_token;
    int32_t count = 0;
    while (std::optional<standin::Task> task =
               main_tasks.WaitNext(standin::TaskQueue::Clock::time_point::min())) {
      (*task)(true);
      ++count;
      if (alive.expired()) break;
    }
    return count;
  }
  // Expires with the engine.
  std::shared_ptr<int> alive_token = std::make_shared<int>(0);
  void ViewResized(int32_t width, int32_t height) override {
    StandinAppViewMetrics now;
    {
      std::lock_guard<std::mutex> guard(metrics_mutex);
      if (metrics.width == width && metrics.height == height) return;
      metrics.width = width;
      metrics.height = height;
      now = metrics;
    }
    if (app) app->PostCall(&StandinAppCallbacks::view_metrics_changed, MetricsCopy(now));
  }
  void ViewDpiChanged(uint32_t dpi) override {
    StandinAppViewMetrics now;
    {
      std::lock_guard<std::mutex> guard(metrics_mutex);
      if (dpi == 0 || metrics.dpi == dpi) return;
      metrics.dpi = dpi;
      now = metrics;
    }
    if (app) app->PostCall(&StandinAppCallbacks::view_metrics_changed, MetricsCopy(now));
  }
  void ViewPointer(const StandinAppPointerEvent& event) override {
    if (app) app->PostCall(&StandinAppCallbacks::pointer, EventCopy(event));
  }
  void ViewKey(const StandinAppKeyEvent& event) override {
    if (app) app->PostCall(&StandinAppCallbacks::key, EventCopy(event));
  }
  void ViewCharacter(uint32_t code_point) override {
    if (app) app->PostCall(&StandinAppCallbacks::character, code_point);
  }
  void ViewFocus(bool focused) override {
    if (app) app->PostCall(&StandinAppCallbacks::focus, focused);
  }
  void ViewPainted() override { ++view_paints; }

 private:
  // A value that the posted call owns and passes on by address.
  template <typename T>
  struct Owned {
    std::shared_ptr<T> value;
    operator const T*() const { return value.get(); }
  };
  static Owned<StandinAppViewMetrics> MetricsCopy(const StandinAppViewMetrics& metrics) {
    return {std::make_shared<StandinAppViewMetrics>(metrics)};
  }
  template <typename T>
  static Owned<T> EventCopy(const T& event) {
    return {std::make_shared<T>(event)};
  }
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

// Stops the engine: from here on the messenger reports it gone, nobody
// waits for anything from it, and the application has had its last call.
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

// Main thread: a message the UI sent reaches the host's callback for its
// channel; the response goes to the sink (none: nobody waits for it).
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

// ---------------------------------------------------------------------------
// The host table of the application library.

FlutterDesktopEngine* EngineOf(StandinAppEngineRef app_engine) {
  return app_engine != nullptr ? app_engine->engine : nullptr;
}

bool AppSend(StandinAppEngineRef app_engine, const char* channel, const uint8_t* message,
             size_t message_size, StandinAppReplyCallback reply, void* user_data) {
  FlutterDesktopEngine* engine = EngineOf(app_engine);
  if (engine == nullptr || channel == nullptr || (message == nullptr && message_size != 0)) {
    return false;
  }
  AppRun* app = engine->app.get();
  return engine->PostToMain([engine, app, channel = std::string(channel),
                             bytes = CopyBytes(message, message_size), reply, user_data](bool run) {
    if (!run) {
      app->PostReply(reply, user_data, kStandinAppReplyAbandoned, Bytes());
      return;
    }
    std::shared_ptr<ResponseSink> sink;
    if (reply != nullptr) sink = std::make_shared<AppResponse>(app, reply, user_data);
    DeliverToHost(engine, channel, bytes, std::move(sink));
  });
}

bool AppRespondToHost(StandinAppEngineRef app_engine, uint64_t reply_id, const uint8_t* reply,
                      size_t reply_size) {
  FlutterDesktopEngine* engine = EngineOf(app_engine);
  if (engine == nullptr || reply_id == 0 || (reply == nullptr && reply_size != 0)) return false;
  std::lock_guard<std::mutex> guard(engine->state);
  auto found = engine->host_replies.find(reply_id);
  if (found == engine->host_replies.end()) return false;
  const HostReply pending = found->second;
  // Posted under the lock, so a stop either still finds the reply in the
  // table or finds the task in the main thread's queue.
  const bool posted = engine->PostToMain([pending, bytes = CopyBytes(reply, reply_size)](bool run) {
    const bool empty = !run || bytes.empty();
    pending.callback(empty ? nullptr : bytes.data(), empty ? 0 : bytes.size(), pending.user_data);
  });
  if (posted) engine->host_replies.erase(found);
  return posted;
}

bool AppPostTask(StandinAppEngineRef app_engine, uint32_t delay_ms, StandinAppTaskFunction task,
                 void* user_data) {
  FlutterDesktopEngine* engine = EngineOf(app_engine);
  if (engine == nullptr || task == nullptr) return false;
  return engine->app->thread->Post(
      [task, user_data](bool run) {
        if (run) task(user_data);
      },
      std::chrono::milliseconds(delay_ms));
}

// Larger frames than any monitor are refused rather than allocated.
constexpr int32_t kMaxFrameSide = 16384;

bool AppPresent(StandinAppEngineRef app_engine, const StandinAppFrame* frame) {
  FlutterDesktopEngine* engine = EngineOf(app_engine);
  if (engine == nullptr || frame == nullptr || frame->pixels == nullptr || frame->width <= 0 ||
      frame->height <= 0 || frame->width > kMaxFrameSide || frame->height > kMaxFrameSide ||
      frame->stride / 4 < frame->width) {
    return false;
  }
  if (engine->main_tasks.closed()) return false;
  standin::FramePixels pixels;
  pixels.width = frame->width;
  pixels.height = frame->height;
  const size_t row = static_cast<size_t>(frame->width) * 4;
  pixels.bgra.resize(row * static_cast<size_t>(frame->height));
  for (int32_t y = 0; y < frame->height; ++y) {
    std::memcpy(&pixels.bgra[row * static_cast<size_t>(y)],
                frame->pixels + static_cast<size_t>(frame->stride) * static_cast<size_t>(y), row);
  }
  {
    std::lock_guard<std::mutex> guard(engine->frame_mutex);
    engine->presented_frame = std::move(pixels);
  }
  engine->RequestFrame();
  return true;
}

void AppGetViewMetrics(StandinAppEngineRef app_engine, StandinAppViewMetrics* metrics) {
  FlutterDesktopEngine* engine = EngineOf(app_engine);
  if (engine == nullptr || metrics == nullptr) return;
  std::lock_guard<std::mutex> guard(engine->metrics_mutex);
  *metrics = engine->metrics;
}

bool AppRequestClose(StandinAppEngineRef app_engine) {
  FlutterDesktopEngine* engine = EngineOf(app_engine);
  return engine != nullptr && engine->view && engine->view->RequestClose();
}

std::string PathToUtf8(const std::basic_string<FlutterDesktopPathChar>& path) {
  return ToUtf8(reinterpret_cast<const Utf16Char*>(path.c_str()));
}

// Main thread: loads the application library and runs its main on a new
// engine thread. False, with the reason printed, when it cannot start.
bool StartApp(FlutterDesktopEngine* engine) {
  const Utf16String path = standin::ResolveLibraryPath(
      Utf16String(reinterpret_cast<const Utf16Char*>(engine->aot_library_path.c_str())),
      standin::ExecutableFolder());
  std::string error;
  std::unique_ptr<standin::AppLibrary> library = standin::LoadAppLibrary(path, &error);
  if (!library) {
    std::fprintf(stderr, "Failed to load the application library: %s\n", error.c_str());
    std::fflush(stderr);
    return false;
  }
  auto app = std::make_unique<AppRun>();
  app->library = std::move(library);
  app->app_engine.engine = engine;
  app->assets_path = PathToUtf8(engine->assets_path);
  app->icu_data_path = PathToUtf8(engine->icu_data_path);
  app->aot_library_path = ToUtf8(path.c_str());
  app->entrypoint = engine->entrypoint;
  app->arguments = engine->arguments;
  for (const std::string& argument : app->arguments) {
    app->argument_pointers.push_back(argument.c_str());
  }
  app->argument_pointers.push_back(nullptr);
  StandinAppHost& host = app->host;
  host.struct_size = sizeof(host);
  host.abi_version = STANDIN_APP_ABI_VERSION;
  host.engine = &app->app_engine;
  host.assets_path = app->assets_path.c_str();
  host.icu_data_path = app->icu_data_path.c_str();
  host.aot_library_path = app->aot_library_path.c_str();
  host.entrypoint = app->entrypoint.c_str();
  host.argument_count = static_cast<int32_t>(app->arguments.size());
  host.arguments = app->argument_pointers.data();
  host.send = AppSend;
  host.respond_to_host = AppRespondToHost;
  host.post_task = AppPostTask;
  host.present = AppPresent;
  host.get_view_metrics = AppGetViewMetrics;
  host.request_close = AppRequestClose;
  app->callbacks.struct_size = sizeof(app->callbacks);

  AppRun* run = app.get();
  engine->app = std::move(app);
  run->thread = std::make_unique<standin::TaskThread>();
  std::promise<int32_t> started;
  std::future<int32_t> result = started.get_future();
  run->thread->Post([run, engine, &started](bool go) {
    if (!go) {
      started.set_value(-1);
      return;
    }
    const int32_t status = run->library->main_function()(&run->host, &run->callbacks);
    // The first frame: whatever main presented, or the plain view.
    if (status == 0) engine->RequestFrame();
    started.set_value(status);
  });
  const int32_t status = result.get();
  if (status != 0) {
    std::fprintf(stderr, "The application library did not start (%d): %s\n",
                 static_cast<int>(status), run->aot_library_path.c_str());
    std::fflush(stderr);
    return false;
  }
  run->started = true;
  if (run->callbacks.host_message != nullptr) {
    std::lock_guard<std::mutex> guard(engine->state);
    engine->message_receiver = run;
  }
  return true;
}

bool ChannelMatches(const HostMessage& message, const char* channel) {
  return channel == nullptr || message.channel == channel;
}

}  // namespace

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
  {
    std::lock_guard<std::mutex> guard(frame_mutex);
    if (presented_frame) {
      shown_frame = std::move(*presented_frame);
      presented_frame.reset();
    }
  }
  if (view) view->ShowFrame(shown_frame);
  ++frames_drawn;
  FlutterDesktopOnNextFrameCallback callback = next_frame_callback;
  void* user_data = next_frame_user_data;
  next_frame_callback = nullptr;
  next_frame_user_data = nullptr;
  if (callback != nullptr) callback(user_data);
}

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
  DeliverToHost(engine, channel, CopyBytes(message, message_size), call->state);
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

int32_t FlutterStandinUiRunMainThreadTasks(FlutterDesktopEngineRef engine, uint32_t timeout_ms) {
  if (engine == nullptr) return 0;
  std::optional<standin::Task> first = engine->main_tasks.WaitNext(
      standin::TaskQueue::Clock::now() + std::chrono::milliseconds(timeout_ms));
  if (!first) return 0;
  const std::weak_ptr<int> alive = engine->alive_token;
  (*first)(true);
  return alive.expired() ? 1 : 1 + engine->RunDueMainThreadTasks();
}

int32_t FlutterStandinViewPaints(FlutterDesktopEngineRef engine) {
  return engine != nullptr ? engine->view_paints : 0;
}

uint32_t FlutterStandinViewShownPixel(FlutterDesktopEngineRef engine, int32_t x, int32_t y) {
  return engine != nullptr && engine->view ? engine->view->ShownPixel(x, y) : 0xFFFFFFFF;
}

int32_t FlutterStandinFontFamilies(FlutterDesktopEngineRef engine) {
  return engine != nullptr ? engine->font_families : 0;
}
