#include "app_channel/app_integration.h"

#include <utility>
#include <variant>

#include "base/utf.h"
#include "messaging/standard_method_codec.h"

AppIntegration::AppIntegration(std::unique_ptr<HostShell> shell, PendingDeepLink initial_link)
    : pending_link(std::move(initial_link)), shell_(std::move(shell)) {}

void AppIntegration::CreateChannels(flutter::BinaryMessenger* messenger, HWND window) {
  window_ = window;
  event_sink.reset();
  const flutter::MethodCodec* codec = &flutter::StandardMethodCodec::SharedInstance();

  app_channel = std::make_unique<flutter::MethodChannel>(messenger, kAppChannelName, codec);
  app_channel->SetMethodHandler(
      [this](const flutter::MethodCall& call, std::unique_ptr<flutter::MethodResult> result) {
        HandleAppMethodCall(call, std::move(result));
      });

  app_events_channel =
      std::make_unique<flutter::EventChannel>(messenger, kAppEventsChannelName, codec);
  app_events_channel->AttachStreamHandler(std::make_unique<AppStreamHandler>(
      [this](std::unique_ptr<flutter::EventSink> events) {
        event_sink = std::move(events);
        DeliverPendingLink();
      },
      [this] { event_sink.reset(); }));
}

void AppIntegration::HandleAppMethodCall(const flutter::MethodCall& call,
                                         std::unique_ptr<flutter::MethodResult> result) {
  const std::string& method = call.method_name();
  if (method == "openExternalUrl") {
    OpenExternalUrl(call.arguments(), *result);
  } else if (method == "restartApp") {
    RestartApp(*result);
  } else if (method == "consumePendingAuthCallback") {
    ConsumePendingAuthCallback(*result);
  } else {
    result->NotImplemented();
  }
}

void AppIntegration::OpenExternalUrl(const flutter::EncodableValue* arguments,
                                     flutter::MethodResult& result) {
  const auto* map = arguments ? std::get_if<flutter::ValueMap>(arguments) : nullptr;
  if (map == nullptr) {
    result.Error("bad_args", "Expected a url argument.");
    return;
  }
  const auto entry = map->find(flutter::EncodableValue("url"));
  if (entry == map->end()) {
    result.Error("bad_args", "Expected a url argument.");
    return;
  }
  const auto* url = std::get_if<std::string>(&entry->second);
  if (url == nullptr || url->empty()) {
    result.Error("bad_args", "Expected a non-empty url argument.");
    return;
  }
  const Utf16String target = ToUtf16(*url);
  // Text that is not UTF-8 converts to nothing, and the shell reads a target
  // only up to its first NUL: either way it would open something other than
  // what was asked for (an empty target opens a folder).
  if (target.empty() || target.find(Utf16Char{0}) != Utf16String::npos ||
      !shell_->OpenTarget(target)) {
    result.Error("open_failed", "Unable to open external URL.");
    return;
  }
  result.Success();
}

void AppIntegration::RestartApp(flutter::MethodResult& result) {
  const std::optional<Utf16String> path = shell_->ExecutablePath();
  if (!path) {
    result.Error("restart_failed", "Unable to locate executable.");
    return;
  }
  if (!shell_->StartExecutable(*path)) {
    result.Error("restart_failed", "Unable to relaunch the app.");
    return;
  }
  // Posted, so the reply below reaches the UI before the window closes.
  shell_->PostClose(window_);
  result.Success();
}

void AppIntegration::ConsumePendingAuthCallback(flutter::MethodResult& result) {
  if (!pending_link) {
    result.Success(flutter::EncodableValue());
    return;
  }
  flutter::EncodableValue link(std::move(*pending_link));
  pending_link.reset();
  result.Success(link);
}

void AppIntegration::AcceptDeepLink(std::string link) {
  pending_link = std::move(link);
  DeliverPendingLink();
}

void AppIntegration::DeliverPendingLink() {
  if (!event_sink || !pending_link) return;
  const std::string link = *pending_link;
  event_sink->Success(BuildAuthCallbackEvent(link));
  pending_link.reset();
}
