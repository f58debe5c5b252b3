// The UI side of the stand-in engine (standin_ui.h): what tests do to the
// host as the UI would, and what they read back.
#include "standin/standin_ui.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "standin/engine.h"

namespace {

using standin::Bytes;
using standin::CopyBytes;
using standin::HostMessage;
using standin::HostReply;

void PassBytes(const Bytes& bytes, FlutterStandinByteSink sink, void* user_data) {
  if (sink != nullptr) sink(bytes.empty() ? nullptr : bytes.data(), bytes.size(), user_data);
}

// The test UI's view of one message it sent; shared between the engine's
// table of open responses and the UI's call handle, because the response may
// come from another thread after either has let go.
class CallState : public standin::ResponseSink {
 public:
  void Delivered() override {
    std::lock_guard<std::mutex> guard(mutex_);
    delivered_ = true;
  }

  void Respond(Bytes bytes, uint64_t sequence) override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (responded_ || abandoned_) return;
      responded_ = true;
      bytes_ = std::move(bytes);
      sequence_ = sequence;
    }
    changed_.notify_all();
  }

  void Abandon() override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (responded_) return;
      abandoned_ = true;
    }
    changed_.notify_all();
  }

  bool delivered() {
    std::lock_guard<std::mutex> guard(mutex_);
    return delivered_;
  }

  bool abandoned() {
    std::lock_guard<std::mutex> guard(mutex_);
    return abandoned_;
  }

  uint64_t sequence() {
    std::lock_guard<std::mutex> guard(mutex_);
    return sequence_;
  }

  bool Response(FlutterStandinByteSink sink, void* user_data) {
    Bytes copy;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (!responded_) return false;
      copy = bytes_;
    }
    PassBytes(copy, sink, user_data);
    return true;
  }

  bool Wait() {
    std::unique_lock<std::mutex> guard(mutex_);
    changed_.wait(guard, [this] { return responded_ || abandoned_; });
    return responded_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool delivered_ = false;
  bool responded_ = false;
  bool abandoned_ = false;
  Bytes bytes_;
  uint64_t sequence_ = 0;
};

bool ChannelMatches(const HostMessage& message, const char* channel) {
  return channel == nullptr || message.channel == channel;
}

}  // namespace

struct FlutterStandinUiCall {
  std::shared_ptr<CallState> state;
};

bool FlutterStandinEngineIsRunning(FlutterDesktopEngineRef engine) {
  return engine != nullptr && engine->running();
}

FlutterDesktopEngineRef FlutterStandinViewControllerEngine(
    FlutterDesktopViewControllerRef controller) {
  return controller != nullptr ? controller->engine : nullptr;
}

void FlutterStandinViewControllerSize(FlutterDesktopViewControllerRef controller, int* width,
                                      int* height) {
  if (width != nullptr) *width = controller != nullptr ? controller->width : 0;
  if (height != nullptr) *height = controller != nullptr ? controller->height : 0;
}

void FlutterStandinUiShutdownEngine(FlutterDesktopEngineRef engine) {
  if (engine != nullptr) standin::StopEngine(engine);
}

bool FlutterStandinUiDrawFrame(FlutterDesktopEngineRef engine) {
  if (engine == nullptr || !engine->running()) return false;
  ++engine->frames_drawn;
  FlutterDesktopOnNextFrameCallback callback = engine->next_frame_callback;
  void* user_data = engine->next_frame_user_data;
  engine->next_frame_callback = nullptr;
  engine->next_frame_user_data = nullptr;
  if (callback != nullptr) callback(user_data);
  return true;
}

int32_t FlutterStandinFramesDrawn(FlutterDesktopEngineRef engine) {
  return engine != nullptr ? engine->frames_drawn : 0;
}

int32_t FlutterStandinRedrawRequests(FlutterDesktopEngineRef engine) {
  return engine != nullptr ? engine->redraw_requests : 0;
}

void FlutterStandinUiClaimWindowMessage(FlutterDesktopEngineRef engine, UINT message,
                                        LRESULT result) {
  if (engine != nullptr) engine->claimed_window_messages[message] = result;
}

int32_t FlutterStandinWindowMessagesOffered(FlutterDesktopEngineRef engine) {
  return engine != nullptr ? engine->window_messages_offered : 0;
}

FlutterStandinUiCallRef FlutterStandinUiSend(FlutterDesktopEngineRef engine, const char* channel,
                                             const uint8_t* message, size_t message_size) {
  if (engine == nullptr || channel == nullptr || !engine->running()) return nullptr;
  if (message == nullptr && message_size != 0) return nullptr;
  auto* call = new FlutterStandinUiCall{std::make_shared<CallState>()};
  standin::DeliverToHost(engine, channel, CopyBytes(message, message_size), call->state);
  return call;
}

void FlutterStandinUiCallRelease(FlutterStandinUiCallRef call) { delete call; }

bool FlutterStandinUiCallDelivered(FlutterStandinUiCallRef call) {
  return call != nullptr && call->state->delivered();
}

bool FlutterStandinUiCallResponse(FlutterStandinUiCallRef call, FlutterStandinByteSink sink,
                                  void* user_data) {
  return call != nullptr && call->state->Response(sink, user_data);
}

bool FlutterStandinUiCallAbandoned(FlutterStandinUiCallRef call) {
  return call != nullptr && call->state->abandoned();
}

bool FlutterStandinUiCallWait(FlutterStandinUiCallRef call) {
  return call != nullptr && call->state->Wait();
}

uint64_t FlutterStandinUiCallSequence(FlutterStandinUiCallRef call) {
  return call != nullptr ? call->state->sequence() : 0;
}

size_t FlutterStandinUiHostMessageCount(FlutterDesktopEngineRef engine, const char* channel) {
  if (engine == nullptr) return 0;
  std::lock_guard<std::mutex> guard(engine->state);
  return static_cast<size_t>(
      std::count_if(engine->host_messages.begin(), engine->host_messages.end(),
                    [channel](const HostMessage& m) { return ChannelMatches(m, channel); }));
}

bool FlutterStandinUiTakeHostMessage(FlutterDesktopEngineRef engine, const char* channel,
                                     FlutterStandinByteSink sink, void* user_data,
                                     uint64_t* reply_id, uint64_t* sequence) {
  if (engine == nullptr) return false;
  HostMessage taken;
  {
    std::lock_guard<std::mutex> guard(engine->state);
    auto found =
        std::find_if(engine->host_messages.begin(), engine->host_messages.end(),
                     [channel](const HostMessage& m) { return ChannelMatches(m, channel); });
    if (found == engine->host_messages.end()) return false;
    taken = std::move(*found);
    engine->host_messages.erase(found);
  }
  if (reply_id != nullptr) *reply_id = taken.reply_id;
  if (sequence != nullptr) *sequence = taken.sequence;
  PassBytes(taken.bytes, sink, user_data);
  return true;
}

bool FlutterStandinUiReplyToHost(FlutterDesktopEngineRef engine, uint64_t reply_id,
                                 const uint8_t* reply, size_t reply_size) {
  if (engine == nullptr || reply_id == 0) return false;
  if (reply == nullptr && reply_size != 0) return false;
  HostReply pending;
  {
    std::lock_guard<std::mutex> guard(engine->state);
    auto found = engine->host_replies.find(reply_id);
    if (found == engine->host_replies.end()) return false;
    pending = found->second;
    engine->host_replies.erase(found);
  }
  const Bytes bytes = CopyBytes(reply, reply_size);
  pending.callback(bytes.empty() ? nullptr : bytes.data(), bytes.size(), pending.user_data);
  return true;
}

int32_t FlutterStandinUiRunMainThreadTasks(FlutterDesktopEngineRef engine, uint32_t timeout_ms) {
  if (engine == nullptr) return 0;
  std::optional<standin::Task> first = engine->main_tasks.WaitNext(
      standin::TaskQueue::Clock::now() + std::chrono::milliseconds(timeout_ms));
  if (!first) return 0;
  const std::weak_ptr<int> alive = engine->alive_token;
  (*first)(true);
  return alive.expired() ? 1 : 1 + engine->RunDueMainThreadTasks();
}

int32_t FlutterStandinViewPaints(FlutterDesktopEngineRef engine) {
  return engine != nullptr ? engine->view_paints : 0;
}

uint32_t FlutterStandinViewShownPixel(FlutterDesktopEngineRef engine, int32_t x, int32_t y) {
  return engine != nullptr && engine->view ? engine->view->ShownPixel(x, y) : 0xFFFFFFFF;
}

int32_t FlutterStandinFontFamilies(FlutterDesktopEngineRef engine) {
  return engine != nullptr ? engine->font_families : 0;
}
