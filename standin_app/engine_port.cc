#include "standin_app/engine_port.h"

#include <algorithm>
#include <memory>

namespace standin_app {

struct EnginePort::PendingReply {
  EnginePort* port = nullptr;
  std::mutex mutex;
  std::condition_variable arrived;
  bool done = false;
  bool answered = false;
  Bytes bytes;
  std::uint64_t sequence = 0;
};

EnginePort::EnginePort(const StandinAppHost* host) : host_(host) {
  metrics_.struct_size = sizeof metrics_;
  if (host_->get_view_metrics != nullptr) host_->get_view_metrics(host_->engine, &metrics_);
}

template <typename Predicate>
void EnginePort::WaitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point deadline,
                           Predicate ready) {
  // A deadline in the past only looks: some thread libraries overflow when
  // asked to wait until the far past (time_point::min()).
  if (ready() || deadline <= Clock::now()) return;
  changed_.wait_until(lock, deadline, ready);
}

void EnginePort::OnHostMessage(const StandinAppHostMessage& message) {
  HostMessage copy;
  copy.channel = message.channel != nullptr ? message.channel : "";
  if (message.message != nullptr && message.message_size > 0) {
    copy.bytes.assign(message.message, message.message + message.message_size);
  }
  copy.reply_id = message.reply_id;
  copy.sequence = ++sequence_;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    host_messages_.push_back(std::move(copy));
  }
  changed_.notify_all();
}

void EnginePort::OnInput(const InputEvent& event) {
  if (!takes_input_) return;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    input_.push_back(event);
  }
  changed_.notify_all();
}

void EnginePort::OnViewMetrics(const StandinAppViewMetrics& metrics) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    metrics_.width = metrics.width;
    metrics_.height = metrics.height;
    metrics_.dpi = metrics.dpi;
    metrics_changed_ = true;
  }
  changed_.notify_all();
}

void EnginePort::Stop() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

StandinAppViewMetrics EnginePort::ViewMetrics(bool* changed) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (changed != nullptr) *changed = metrics_changed_;
  metrics_changed_ = false;
  return metrics_;
}

bool EnginePort::WaitForInput(Clock::time_point deadline, InputEvent* event) {
  std::unique_lock<std::mutex> lock(mutex_);
  WaitUntil(lock, deadline, [this] {
    return stopped_ || !input_.empty() || !host_messages_.empty() || metrics_changed_;
  });
  if (input_.empty()) return false;
  *event = input_.front();
  input_.pop_front();
  return true;
}

bool EnginePort::HasHostMessages() {
  std::lock_guard<std::mutex> guard(mutex_);
  return !host_messages_.empty();
}

void EnginePort::ReplyArrived(int32_t status, const uint8_t* reply, size_t reply_size,
                              void* user_data) {
  // The holder was made for this one reply.
  std::unique_ptr<std::shared_ptr<PendingReply>> holder(
      static_cast<std::shared_ptr<PendingReply>*>(user_data));
  PendingReply& pending = **holder;
  {
    std::lock_guard<std::mutex> guard(pending.mutex);
    pending.done = true;
    pending.answered = status == kStandinAppReplyAnswered;
    if (reply != nullptr && reply_size > 0) pending.bytes.assign(reply, reply + reply_size);
    pending.sequence = ++pending.port->sequence_;
  }
  pending.arrived.notify_all();
}

SendOutcome EnginePort::Send(const std::string& channel, const Bytes& message,
                             Clock::time_point deadline, Bytes* response, std::uint64_t* sequence) {
  if (sequence != nullptr) *sequence = 0;
  response->clear();
  if (stopped_) return SendOutcome::kNoResponse;
  auto pending = std::make_shared<PendingReply>();
  pending->port = this;
  auto* holder = new std::shared_ptr<PendingReply>(pending);
  if (!host_->send(host_->engine, channel.c_str(), message.empty() ? nullptr : message.data(),
                   message.size(), &EnginePort::ReplyArrived, holder)) {
    delete holder;  // refused: no reply call will come
    return SendOutcome::kNoResponse;
  }
  std::unique_lock<std::mutex> lock(pending->mutex);
  // A reply that never comes within the deadline stays with its holder,
  // which the engine still releases through ReplyArrived (abandoned at the
  // latest when it stops). Looked at in slices, so that a stop ends the wait
  // even for a message the engine took just as it stopped.
  while (!pending->done) {
    if (stopped_) return SendOutcome::kNoResponse;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return SendOutcome::kTimeout;
    pending->arrived.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(100)));
  }
  if (!pending->answered) return SendOutcome::kNoResponse;
  *response = pending->bytes;
  if (sequence != nullptr) *sequence = pending->sequence;
  return SendOutcome::kResponse;
}

bool EnginePort::NextHostMessage(Clock::time_point deadline, HostMessage* message) {
  std::unique_lock<std::mutex> lock(mutex_);
  WaitUntil(lock, deadline, [this] { return stopped_ || !host_messages_.empty(); });
  if (host_messages_.empty()) return false;
  *message = std::move(host_messages_.front());
  host_messages_.pop_front();
  return true;
}

void EnginePort::ReplyToHost(std::uint64_t reply_id) {
  if (!stopped_) host_->respond_to_host(host_->engine, reply_id, nullptr, 0);
}

void EnginePort::CloseWindow() {
  if (!stopped_ && host_->request_close != nullptr) host_->request_close(host_->engine);
}

}  // namespace standin_app
