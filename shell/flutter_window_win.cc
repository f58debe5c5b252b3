#include <utility>

#include "app_channel/host_shell.h"
#include "messaging/plugin_registration.h"
#include "shell/flutter_window.h"
#include "shell/hand_off.h"
#include "shell/session_end.h"

FlutterWindow::FlutterWindow(const flutter::EngineProject& project,
                             std::optional<std::string> initial_link)
    : project(project),
      recorder_platforms(CreateRecorderPlatforms()),
      app(CreateHostShell(), std::move(initial_link)) {}

FlutterWindow::~FlutterWindow() {
  // Released in this order, each emptied before it goes, so a message that
  // arrives while one of them is being destroyed finds it gone.
  recorder.reset();
  app.event_sink.reset();
  app.app_events_channel.reset();
  app.app_channel.reset();
  view_controller.reset();
  app.pending_link.reset();
}

bool FlutterWindow::AfterCreate() {
  if (!Win32Window::AfterCreate()) return false;

  const RECT frame = ClientArea();
  view_controller.reset();
  view_controller = std::make_unique<flutter::FlutterViewController>(
      frame.right - frame.left, frame.bottom - frame.top, project);
  flutter::FlutterEngine* engine = view_controller->engine();
  if (engine == nullptr || engine->engine() == nullptr || view_controller->view() == nullptr) {
    return false;
  }

  flutter::RegisterPluginSet(engine);
  AttachContent(view_controller->view()->NativeWindow());

  flutter::BinaryMessengerImpl* messenger = engine->messenger();
  app.CreateChannels(messenger, NativeHandle());
  // The old recorder's channel goes before the new one takes the name.
  recorder.reset();
  // It starts rebuilding what a crash left in the journal folder, in the
  // background: nothing here waits for it.
  recorder = std::make_unique<MicAppRizazuvo>(
      messenger,
      SourcePlatforms{*recorder_platforms.windows, *recorder_platforms.processes,
                      *recorder_platforms.sessions},
      *recorder_platforms.probe, *recorder_platforms.capture, CaptureTimeouts{},
      RecorderJournalSettings{
          recorder_platforms.journal_files.get(), recorder_platforms.journal_folder, {}});

  // Hidden until the engine has something to show.
  engine->SetNextFrameCallback([this] { ShowNormal(); });
  view_controller->ForceRedraw();
  return true;
}

void FlutterWindow::BeforeDestroy() {
  // The recording is finished (its file complete) before the engine goes.
  recorder.reset();
  view_controller.reset();
  Win32Window::BeforeDestroy();
}

LRESULT FlutterWindow::HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_COPYDATA && lparam != 0) {
    const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
    if (std::optional<std::string> link =
            TakeHandOffLink(data->dwData, data->lpData, data->cbData)) {
      app.AcceptDeepLink(std::move(*link));
      return 1;
    }
  }

  // The process may be ended as soon as this message returns.
  FinishRecordingIfSessionEnds(message, wparam, recorder.get());

  if (view_controller) {
    if (const std::optional<LRESULT> result =
            view_controller->HandleTopLevelWindowProc(window, message, wparam, lparam)) {
      return *result;
    }
  }
  if (message == WM_FONTCHANGE && view_controller) {
    view_controller->engine()->ReloadSystemFonts();
  }
  return Win32Window::HandleMessage(window, message, wparam, lparam);
}
