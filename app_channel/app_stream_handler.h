// The stream handler behind "fernhollow/app/events" and the event it sends
// for a sign-in deep link.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "messaging/encodable_value.h"
#include "messaging/event_channel.h"

// At most one link waiting for the UI; a newer link replaces it.
using PendingDeepLink = std::optional<std::string>;

// {"type": "auth_callback", "url": link}; the link is not inspected.
flutter::EncodableValue BuildAuthCallbackEvent(const std::string& link);

// Passes the UI's listen and cancel on to its owner; never reports an error.
class AppStreamHandler : public flutter::StreamHandler {
 public:
  using ListenCallback = std::function<void(std::unique_ptr<flutter::EventSink> events)>;
  using CancelCallback = std::function<void()>;

  AppStreamHandler(ListenCallback listen_callback, CancelCallback cancel_callback)
      : listen_callback(std::move(listen_callback)), cancel_callback(std::move(cancel_callback)) {}

  std::unique_ptr<flutter::StreamError> Listen(const flutter::EncodableValue* arguments,
                                               std::unique_ptr<flutter::EventSink> events) override;
  std::unique_ptr<flutter::StreamError> Cancel(const flutter::EncodableValue* arguments) override;

 private:
  ListenCallback listen_callback;
  CancelCallback cancel_callback;
};
