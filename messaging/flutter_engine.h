#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "messaging/binary_messenger.h"
#include "messaging/engine_project.h"
#include "messaging/flutter_desktop.h"

namespace flutter {

class PluginRegistry {
 public:
  virtual ~PluginRegistry() = default;
  // Null when the engine is not running.
  virtual FlutterDesktopPluginRegistrarRef GetPluginRegistrar(const std::string& plugin_name) = 0;
};

// Owns the engine handle until a view controller takes it, and the messenger
// every channel is built on.
class FlutterEngine : public PluginRegistry {
 public:
  explicit FlutterEngine(const EngineProject& project);
  ~FlutterEngine() override;

  FlutterEngine(const FlutterEngine&) = delete;
  FlutterEngine& operator=(const FlutterEngine&) = delete;

  BinaryMessengerImpl* messenger() { return messenger_.get(); }

  FlutterDesktopPluginRegistrarRef GetPluginRegistrar(const std::string& plugin_name) override;
  void ReloadSystemFonts();
  // Runs once after the next frame; a later registration replaces it.
  void SetNextFrameCallback(std::function<void()> callback);
  // The view controller takes the handle: this wrapper no longer ends it.
  FlutterDesktopEngineRef HandOverEngine();

  FlutterDesktopEngineRef engine() const { return engine_; }

 private:
  friend class FlutterViewController;

  static void OnNextFrame(void* user_data) noexcept;
  // The library ended the handed-over engine without a controller to run it,
  // and freed its messenger with it: the messenger handed out stays, but
  // refuses everything from now on.
  void ForgetEngine() {
    engine_ = nullptr;
    messenger_->Detach();
  }

  FlutterDesktopEngineRef engine_ = nullptr;
  std::unique_ptr<BinaryMessengerImpl> messenger_;
  bool owns_engine_ = true;
  std::function<void()> next_frame_callback_;
};

class FlutterView {
 public:
  explicit FlutterView(FlutterDesktopViewRef view) : view_(view) {}
  virtual ~FlutterView() = default;

  FlutterView(const FlutterView&) = delete;
  FlutterView& operator=(const FlutterView&) = delete;

  HWND NativeWindow() const;

 private:
  FlutterDesktopViewRef view_;
};

class FlutterViewController {
 public:
  // width and height in physical pixels. Creates the engine and hands it to
  // the library, which runs it from then on.
  FlutterViewController(int width, int height, const EngineProject& project);
  virtual ~FlutterViewController();

  FlutterViewController(const FlutterViewController&) = delete;
  FlutterViewController& operator=(const FlutterViewController&) = delete;

  FlutterEngine* engine() const { return engine_.get(); }
  // Null when creation failed.
  FlutterView* view() const { return view_.get(); }

  std::optional<LRESULT> HandleTopLevelWindowProc(HWND window, UINT message, WPARAM wparam,
                                                  LPARAM lparam);
  void ForceRedraw();

 private:
  FlutterDesktopViewControllerRef controller_ = nullptr;
  std::shared_ptr<FlutterEngine> engine_;
  std::unique_ptr<FlutterView> view_;
};

}  // namespace flutter
