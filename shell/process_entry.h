// What the process does from its entry point to its exit code: console,
// COM, arguments, the single-instance test and the deep-link hand-off, the
// window and its message loop, and the teardown order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "messaging/engine_project.h"
#include "shell/dpi_scale.h"
#include "shell/hand_off.h"

inline constexpr char kEngineDataFolder[] = "data";
// Where the main window opens, in logical pixels.
inline constexpr WindowPlacement kMainWindowPlacement{10, 10, 1280, 720};

// The engine's three files under the data folder, as relative paths, the
// default entrypoint and no entrypoint arguments yet.
flutter::EngineProject BuildEngineProject();

// The platform under the process entry. The hand-off operations come from
// HandOffTarget.
class ProcessPlatform : public HandOffTarget {
 public:
  // A console for diagnostics: the launching process's, or an own one when
  // a debugger watches.
  virtual void AttachDebugConsole() = 0;
  // The main thread joins a single-threaded apartment; failures are ignored.
  virtual void InitializeCom() = 0;
  virtual void UninitializeCom() = 0;
  // The arguments after the program name, UTF-8, in order; empty when the
  // command line cannot be split. An argument that does not convert is "".
  virtual std::vector<std::string> ReadCommandLineArguments() = 0;
  // Creates the single-instance mutex and keeps its handle (if any) until
  // CloseSingleInstanceMutex. True only when a handle was returned and the
  // mutex existed before; a failed creation counts as the first instance.
  virtual bool CreateSingleInstanceMutex() = 0;
  virtual void CloseSingleInstanceMutex() = 0;
  // Constructs the engine host window and opens it ("Fernhollow Rizazuvo",
  // 1280 × 720 at (10, 10) in logical pixels). False when the window or its
  // engine could not be created; the window object exists either way until
  // DestroyMainWindow.
  virtual bool OpenMainWindow(const flutter::EngineProject& project,
                              std::optional<std::string> initial_link) = 0;
  // Makes closing the window end the loop, then dispatches messages until
  // the quit message.
  virtual void RunMessageLoop() = 0;
  virtual void DestroyMainWindow() = 0;
};

inline constexpr int kExitOk = 0;
inline constexpr int kExitNoWindow = 1;

// Runs the process; returns its exit code.
int RunProcess(ProcessPlatform& platform);

#if defined(_WIN32)
// RunProcess on the Windows platform: the whole application.
int RunApplication();
#endif
