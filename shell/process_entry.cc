#include "shell/process_entry.h"

#include <utility>

#include "base/utf.h"
#include "shell/deep_link.h"

flutter::EngineProject BuildEngineProject() {
  const std::string data = kEngineDataFolder;
  flutter::EngineProject project;
  project.assets_path = ToUtf16(data + "\\flutter_assets");
  project.icu_data_path = ToUtf16(data + "\\icudtl.dat");
  project.aot_library_path = ToUtf16(data + "\\app.so");
  return project;
}

int RunProcess(ProcessPlatform& platform) {
  platform.AttachDebugConsole();
  platform.InitializeCom();
  flutter::EngineProject project = BuildEngineProject();
  std::vector<std::string> arguments = platform.ReadCommandLineArguments();
  std::optional<std::string> initial_link = FindDeepLink(arguments);
  const bool already_running = platform.CreateSingleInstanceMutex();

  // Without a link a second instance simply opens a window of its own.
  if (initial_link && already_running && HandOffDeepLink(platform, *initial_link)) {
    platform.CloseSingleInstanceMutex();
    platform.UninitializeCom();
    return kExitOk;
  }

  project.entrypoint_arguments = std::move(arguments);
  if (!platform.OpenMainWindow(project, std::move(initial_link))) {
    platform.CloseSingleInstanceMutex();
    platform.DestroyMainWindow();
    return kExitNoWindow;
  }
  platform.RunMessageLoop();
  platform.UninitializeCom();
  platform.CloseSingleInstanceMutex();
  platform.DestroyMainWindow();
  return kExitOk;
}
