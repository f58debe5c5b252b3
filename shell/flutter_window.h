// The application's one top-level window: once its native window exists it
// starts the engine view inside it, registers the plugins, opens the app
// channels and the recorder, and shows itself at the engine's first frame.
// It also takes deep links handed over by a second process. Main thread only.
#pragma once

#include <windows.h>

#include <memory>
#include <optional>
#include <string>

#include "app_channel/app_integration.h"
#include "messaging/engine_project.h"
#include "messaging/flutter_engine.h"
#include "rizazuvo/channel/mic_app_rizazuvo.h"
#include "shell/recorder_platforms.h"
#include "shell/win32_window.h"

inline constexpr wchar_t kWindowTitle[] = L"Fernhollow Rizazuvo";

class FlutterWindow : public Win32Window {
 public:
  // initial_link: the command line's deep link, kept until the UI takes it.
  FlutterWindow(const flutter::EngineProject& project, std::optional<std::string> initial_link);
  ~FlutterWindow() override;

  // The deep-link slot, the app channels and the listener's sink.
  AppIntegration& app_integration() { return app; }
  flutter::FlutterViewController* view_controller_for_testing() const {
    return view_controller.get();
  }
  MicAppRizazuvo* recorder_for_testing() const { return recorder.get(); }

 protected:
  LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override;
  bool AfterCreate() override;
  void BeforeDestroy() override;

 private:
  flutter::EngineProject project;
  // What the recorder reaches the system through; outlives the recorder.
  RecorderPlatforms recorder_platforms;
  // pending_link, the two app channels and event_sink.
  AppIntegration app;
  std::unique_ptr<flutter::FlutterViewController> view_controller;
  std::unique_ptr<MicAppRizazuvo> recorder;
};
