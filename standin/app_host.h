// The application library's side of the engine: the library loaded from
// the engine's AOT library path, its main run on an engine thread of its
// own, and the host table (standin_app.h) through which it sends, answers,
// posts tasks, presents frames and asks the window to close.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "standin/engine.h"
#include "standin/standin_app.h"
#include "standin/standin_platform.h"
#include "standin/task_queue.h"

// The engine as the application library sees it.
struct StandinAppEngine {
  FlutterDesktopEngine* engine = nullptr;
};

namespace standin {

// The application library running on the engine thread.
struct AppRun {
  std::unique_ptr<AppLibrary> library;  // unloaded last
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
  std::unique_ptr<TaskThread> thread;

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

// Main thread: loads the application library and runs its main on a new
// engine thread. False, with the reason printed, when it cannot start.
bool StartApp(FlutterDesktopEngine* engine);

}  // namespace standin
