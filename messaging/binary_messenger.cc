#include "messaging/binary_messenger.h"

#include <cstdio>
#include <exception>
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

// Answers with an empty response unless the message was answered already;
// for a handler that failed before answering.
void RespondIfPending(ResponseState& state) {
  FlutterDesktopMessengerRef token = FlutterDesktopMessengerLock(state.messenger);
  if (FlutterDesktopMessengerIsAvailable(state.messenger) && state.response_handle != nullptr) {
    FlutterDesktopMessengerSendResponse(state.messenger, state.response_handle, nullptr, 0);
    state.response_handle = nullptr;
  }
  if (token != nullptr) FlutterDesktopMessengerUnlock(token);
}

void ReportException(const char* where, const char* channel, const char* what) {
  std::fprintf(stderr, "Exception in %s%s%s: %s\n", where, channel != nullptr ? " of channel " : "",
               channel != nullptr ? channel : "", what);
}

// Nothing thrown may cross into the library: a handler that throws is
// reported, and the message answered as one nobody implements.
void DispatchIncoming(FlutterDesktopMessengerRef messenger, const FlutterDesktopMessage* message,
                      void* user_data) noexcept {
  std::shared_ptr<ResponseState> state;
  try {
    // A reference for the call: the handler may remove or replace itself.
    const std::shared_ptr<ChannelHandler> handler =
        *static_cast<const std::shared_ptr<ChannelHandler>*>(user_data);
    state = std::make_shared<ResponseState>(messenger, message->response_handle);
    ReplyFunction reply = [state](const std::uint8_t* bytes, std::size_t size) {
      RespondOnce(*state, bytes, size);
    };
    (*handler)(message->message, message->message_size, std::move(reply));
  } catch (const std::exception& error) {
    ReportException("the handler", message->channel, error.what());
    if (state) RespondIfPending(*state);
  } catch (...) {
    ReportException("the handler", message->channel, "unknown exception");
    if (state) RespondIfPending(*state);
  }
  if (!state) {
    // Not even the response state could be made: answer directly.
    FlutterDesktopMessengerSendResponse(messenger, message->response_handle, nullptr, 0);
  }
}

// A reply callback that throws is reported and dropped.
void ReplyTrampoline(const std::uint8_t* data, std::size_t data_size, void* user_data) noexcept {
  std::unique_ptr<ReplyFunction> reply(static_cast<ReplyFunction*>(user_data));
  try {
    (*reply)(data, data_size);
  } catch (const std::exception& error) {
    ReportException("the reply to a sent message", nullptr, error.what());
  } catch (...) {
    ReportException("the reply to a sent message", nullptr, "unknown exception");
  }
}

}  // namespace

BinaryMessengerImpl::BinaryMessengerImpl(FlutterDesktopMessengerRef messenger)
    : messenger_(messenger) {}

// The engine is gone (or going) when this runs: the messenger handle may no
// longer be valid, so the callbacks are not removed from it.
BinaryMessengerImpl::~BinaryMessengerImpl() = default;

void BinaryMessengerImpl::Send(const std::string& channel, const std::uint8_t* message,
                               std::size_t message_size, ReplyFunction reply) const {
  thread_checker_.Check("BinaryMessengerImpl::Send");
  if (messenger_ == nullptr) return;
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
  thread_checker_.Check("BinaryMessengerImpl::SetChannelHandler");
  if (messenger_ == nullptr) return;
  if (!handler) {
    handlers_.erase(channel);
    FlutterDesktopMessengerSetCallback(messenger_, channel.c_str(), nullptr, nullptr);
    return;
  }
  // A dispatch running the handler replaced here keeps its own reference.
  std::shared_ptr<ChannelHandler>& stored = handlers_[channel];
  stored = std::make_shared<ChannelHandler>(std::move(handler));
  FlutterDesktopMessengerSetCallback(messenger_, channel.c_str(), DispatchIncoming, &stored);
}

void BinaryMessengerImpl::Detach() {
  thread_checker_.Check("BinaryMessengerImpl::Detach");
  messenger_ = nullptr;
  handlers_.clear();
}

}  // namespace flutter
