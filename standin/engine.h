// The stand-in engine and its messenger, as the library's files share them:
// the handles behind the embedding library's opaque types, the engine's
// state, and stopping and ending an engine. The engine runs an application
// library (app_host.h) on a thread of its own as the UI; whatever that
// thread delivers to the host goes through a queue of main-thread tasks that
// the view's message loop runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "messaging/flutter_desktop.h"
#include "standin/standin_app.h"
#include "standin/standin_platform.h"
#include "standin/task_queue.h"

namespace standin {

using Bytes = std::vector<uint8_t>;

inline Bytes CopyBytes(const uint8_t* bytes, size_t size) {
  return bytes != nullptr && size > 0 ? Bytes(bytes, bytes + size) : Bytes();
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

struct AppRun;

}  // namespace standin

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

struct FlutterDesktopEngine : public standin::ViewDelegate {
  FlutterDesktopEngine();
  ~FlutterDesktopEngine() override;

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
  std::map<std::string, standin::MessageCallback> callbacks;
  std::map<uint64_t, std::pair<std::unique_ptr<FlutterDesktopMessageResponseHandle>,
                               std::shared_ptr<standin::ResponseSink>>>
      open_responses;
  std::deque<standin::HostMessage> host_messages;
  std::map<uint64_t, standin::HostReply> host_replies;
  uint64_t next_id = 1;
  uint64_t next_sequence = 1;
  // The running application, when it takes the host's messages (under state).
  standin::AppRun* message_receiver = nullptr;

  std::unique_ptr<standin::AppRun> app;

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
  void ViewResized(int32_t width, int32_t height) override;
  void ViewDpiChanged(uint32_t dpi) override;
  void ViewPointer(const StandinAppPointerEvent& event) override;
  void ViewKey(const StandinAppKeyEvent& event) override;
  void ViewCharacter(uint32_t code_point) override;
  void ViewFocus(bool focused) override;
  void ViewPainted() override { ++view_paints; }
};

namespace standin {

// Drops one reference to the messenger; the last one frees it.
void ReleaseMessenger(FlutterDesktopMessenger* messenger);
// Stops the engine: from here on the messenger reports it gone, nobody
// waits for anything from it, and the application has had its last call.
void StopEngine(FlutterDesktopEngine* engine);
// Stops the engine if it runs, and frees it.
void EndEngine(FlutterDesktopEngine* engine);
// Main thread: a message the UI sent reaches the host's callback for its
// channel; the response goes to the sink (none: nobody waits for it).
void DeliverToHost(FlutterDesktopEngine* engine, const std::string& channel, const Bytes& bytes,
                   std::shared_ptr<ResponseSink> sink);

}  // namespace standin
