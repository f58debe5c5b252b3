// What the engine host window holds for app integration: the waiting deep
// link, the channels "fernhollow/app" and "fernhollow/app/events", and the
// sink of the current listener. Main thread only.
#pragma once

#include <memory>
#include <string>

#include "app_channel/app_stream_handler.h"
#include "app_channel/host_shell.h"
#include "messaging/binary_messenger.h"
#include "messaging/event_channel.h"
#include "messaging/method_call.h"
#include "messaging/method_channel.h"
#include "messaging/method_result.h"

inline constexpr char kAppChannelName[] = "fernhollow/app";
inline constexpr char kAppEventsChannelName[] = "fernhollow/app/events";

class AppIntegration {
 public:
  // initial_link: the deep link of the command line, if any.
  AppIntegration(std::unique_ptr<HostShell> shell, PendingDeepLink initial_link);

  AppIntegration(const AppIntegration&) = delete;
  AppIntegration& operator=(const AppIntegration&) = delete;

  // Creates both channels on the messenger and installs their handlers;
  // window is the top-level window that a relaunch closes. The handlers
  // point at this object, so the messenger must go first (the engine host
  // window destroys the engine before its members). A sink of an earlier
  // messenger is dropped.
  void CreateChannels(flutter::BinaryMessenger* messenger, HWND window);

  void HandleAppMethodCall(const flutter::MethodCall& call,
                           std::unique_ptr<flutter::MethodResult> result);

  // Keeps the link (replacing a waiting one) and delivers it if the UI listens.
  void AcceptDeepLink(std::string link);
  // Sends the waiting link to the listener, if both exist, and empties the slot.
  void DeliverPendingLink();

  PendingDeepLink pending_link;
  std::unique_ptr<flutter::MethodChannel> app_channel;
  std::unique_ptr<flutter::EventChannel> app_events_channel;
  std::unique_ptr<flutter::EventSink> event_sink;

 private:
  void OpenExternalUrl(const flutter::EncodableValue* arguments, flutter::MethodResult& result);
  void RestartApp(flutter::MethodResult& result);
  void ConsumePendingAuthCallback(flutter::MethodResult& result);

  std::unique_ptr<HostShell> shell_;
  HWND window_ = nullptr;
};
