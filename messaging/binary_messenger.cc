#include "messaging/binary_messenger.h"

#include <iostream>
#include <memory>
#include <utility>

namespace flutter {

namespace {

// What every copy of one received message's ReplyFunction shares: the
// reference that keeps the messenger handle valid after the engine has gone,
// and the response handle, used at most once. The handle is only touched
// under the messenger's lock, so copies may answer from any thread.
struct ResponseState {
  ResponseState(FlutterDesktopMessengerRef messenger,
                const FlutterDesktopMessageResponseHandle* handle)
      : messenger(FlutterDesktopMessengerAddRef(messenger)), response_handle(handle) {}
  ~ResponseState() { FlutterDesktopMessengerRelease(messenger); }

  ResponseState(const ResponseState&) = delete;
  ResponseState& operator=(const ResponseState&) = delete;

  FlutterDesktopMessengerRef messenger;
  const FlutterDesktopMessageResponseHandle* response_handle;
};

void RespondOnce(ResponseState& state, const std::uint8_t* reply, std::size_t reply_size) {
  FlutterDesktopMessengerRef token = FlutterDesktopMessengerLock(state.messenger);
  if (FlutterDesktopMessengerIsAvailable(state.messenger)) {
    if (state.response_handle == nullptr) {
      std::cerr << "Error: Response can be set only once. Ignoring duplicate response."
                << std::endl;
    } else {
      FlutterDesktopMessengerSendResponse(state.messenger, state.response_handle, reply,
                                          reply_size);
      state.response_handle = nullptr;
    }
  }
  if (token != nullptr) FlutterDesktopMessengerUnlock(token);
}

void DispatchIncoming(FlutterDesktopMessengerRef messenger, const FlutterDesktopMessage* message,
                      void* user_data) {
  auto* handler = static_cast<ChannelHandler*>(user_data);
  auto state = std::make_shared<ResponseState>(messenger, message->response_handle);
  ReplyFunction reply = [state](const std::uint8_t* bytes, std::size_t size) {
    RespondOnce(*state, bytes, size);
  };
  state.reset();  // from here only the ReplyFunction's copies hold the reference
  (*handler)(message->message, message->message_size, std::move(reply));
}

void ReplyTrampoline(const std::uint8_t* data, std::size_t data_size, void* user_data) {
  std::unique_ptr<ReplyFunction> reply(static_cast<ReplyFunction*>(user_data));
  (*reply)(data, data_size);
}

}  // namespace

BinaryMessengerImpl::BinaryMessengerImpl(FlutterDesktopMessengerRef messenger)
    : messenger_(messenger) {}

// The engine is gone (or going) when this runs: the messenger handle may no
// longer be valid, so the callbacks are not removed from it.
BinaryMessengerImpl::~BinaryMessengerImpl() = default;

void BinaryMessengerImpl::Send(const std::string& channel, const std::uint8_t* message,
                               std::size_t message_size, ReplyFunction reply) const {
  if (!reply) {
    FlutterDesktopMessengerSend(messenger_, channel.c_str(), message, message_size);
    return;
  }
  auto holder = std::make_unique<ReplyFunction>(std::move(reply));
  if (FlutterDesktopMessengerSendWithReply(messenger_, channel.c_str(), message, message_size,
                                           ReplyTrampoline, holder.get())) {
    holder.release();  // the trampoline owns it now
  }
}

void BinaryMessengerImpl::SetChannelHandler(const std::string& channel, ChannelHandler handler) {
  if (!handler) {
    handlers_.erase(channel);
    FlutterDesktopMessengerSetCallback(messenger_, channel.c_str(), nullptr, nullptr);
    return;
  }
  ChannelHandler& stored = handlers_[channel];
  stored = std::move(handler);
  FlutterDesktopMessengerSetCallback(messenger_, channel.c_str(), DispatchIncoming, &stored);
}

}  // namespace flutter
