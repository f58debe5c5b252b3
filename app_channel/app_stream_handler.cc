#include "app_channel/app_stream_handler.h"

flutter::EncodableValue BuildAuthCallbackEvent(const std::string& link) {
  return flutter::EncodableValue(flutter::ValueMap{
      {flutter::EncodableValue("type"), flutter::EncodableValue("auth_callback")},
      {flutter::EncodableValue("url"), flutter::EncodableValue(link)},
  });
}

std::unique_ptr<flutter::StreamError> AppStreamHandler::Listen(
    const flutter::EncodableValue* arguments, std::unique_ptr<flutter::EventSink> events) {
  if (listen_callback) listen_callback(std::move(events));
  return nullptr;
}

std::unique_ptr<flutter::StreamError> AppStreamHandler::Cancel(
    const flutter::EncodableValue* arguments) {
  if (cancel_callback) cancel_callback();
  return nullptr;
}
