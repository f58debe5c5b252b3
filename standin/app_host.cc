#include "standin/app_host.h"

#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>

namespace standin {
namespace {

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
  FramePixels pixels;
  pixels.width = frame->width;
  pixels.height = frame->height;
  const size_t row = static_cast<size_t>(frame->width) * 4;
  // Copied once, row by row: no zero-filling of a buffer about to be
  // overwritten.
  pixels.bgra.reserve(row * static_cast<size_t>(frame->height));
  for (int32_t y = 0; y < frame->height; ++y) {
    const uint8_t* source =
        frame->pixels + static_cast<size_t>(frame->stride) * static_cast<size_t>(y);
    pixels.bgra.insert(pixels.bgra.end(), source, source + row);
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

}  // namespace

bool StartApp(FlutterDesktopEngine* engine) {
  const Utf16String path = ResolveLibraryPath(
      Utf16String(reinterpret_cast<const Utf16Char*>(engine->aot_library_path.c_str())),
      ExecutableFolder());
  std::string error;
  std::unique_ptr<AppLibrary> library = LoadAppLibrary(path, &error);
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
  run->thread = std::make_unique<TaskThread>();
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

}  // namespace standin
