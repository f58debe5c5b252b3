#include "standin_app/ui_session.h"

#include <vector>

#include "standin_app/value_json.h"

namespace standin_app {

UiSession::UiSession(UiPort& port, std::function<void(const std::string&)> write_line,
                     Clock::time_point start)
    : port_(port), write_line_(std::move(write_line)), start_(start) {}

void UiSession::Record(nlohmann::json entry) {
  const double seconds = std::chrono::duration<double>(port_.Now() - start_).count();
  // Milliseconds are enough and keep the lines short.
  entry["t"] = static_cast<double>(static_cast<long long>(seconds * 1000.0 + 0.5)) / 1000.0;
  if (write_line_) write_line_(DumpJson(entry));
  if (observer_ != nullptr) observer_->OnEntry(entry);
}

HostAnswer UiSession::Call(const std::string& channel, const std::string& method,
                           const std::optional<flutter::EncodableValue>& arguments,
                           std::chrono::milliseconds timeout) {
  return Exchange(channel, EncodeMethodCall(method, arguments), method, arguments, false, timeout);
}

HostAnswer UiSession::SendRaw(const std::string& channel, const Bytes& message,
                              std::chrono::milliseconds timeout) {
  return Exchange(channel, message, "", std::nullopt, true, timeout);
}

HostAnswer UiSession::Exchange(const std::string& channel, const Bytes& message,
                               const std::string& method,
                               const std::optional<flutter::EncodableValue>& arguments, bool raw,
                               std::chrono::milliseconds timeout) {
  // Whatever the host sent before this call is written before it.
  TakeWaitingHostMessages();
  nlohmann::json call = {{"kind", raw ? "send" : "call"}, {"channel", channel}};
  if (raw) {
    call["size"] = message.size();
    if (message.size() <= 256) call["bytes"] = ToHex(message.data(), message.size());
  } else {
    call["method"] = method;
    if (arguments) call["arguments"] = ValueToJson(*arguments);
  }
  Record(std::move(call));

  Bytes response;
  std::uint64_t sequence = 0;
  const SendOutcome outcome =
      port_.Send(channel, message, port_.Now() + timeout, &response, &sequence);
  HostAnswer answer = ReadHostAnswer(outcome, response);
  answer.sequence = sequence;

  // Host messages that came before the response (an event sent while the
  // host handled a "listen", for one) are written first.
  std::vector<HostMessage> later;
  HostMessage waiting;
  while (port_.NextHostMessage(Clock::time_point::min(), &waiting)) {
    if (sequence != 0 && waiting.sequence != 0 && waiting.sequence < sequence) {
      HandleHostMessage(std::move(waiting));
    } else {
      later.push_back(std::move(waiting));
    }
  }

  nlohmann::json reply = {{"kind", "reply"}, {"channel", channel}};
  if (!raw) reply["method"] = method;
  AddAnswerToJson(answer, false, raw, &reply);
  // The observer learns the answer first, so that what the entry shows
  // (a redrawn panel) already holds it.
  if (observer_ != nullptr && !raw) observer_->OnReply(channel, method, arguments, answer);
  Record(std::move(reply));

  for (HostMessage& message_later : later) HandleHostMessage(std::move(message_later));
  return answer;
}

void UiSession::PumpHostMessages(Clock::time_point deadline, const std::function<bool()>& done) {
  HostMessage message;
  while (!(done && done())) {
    if (!port_.NextHostMessage(deadline, &message)) return;
    HandleHostMessage(std::move(message));
  }
}

void UiSession::HandleHostMessage(HostMessage message) {
  HostAnswer event = ReadHostAnswer(SendOutcome::kResponse, message.bytes);
  event.sequence = message.sequence;
  ++event_counts_[message.channel];
  nlohmann::json entry = {{"kind", "event"}, {"channel", message.channel}};
  AddAnswerToJson(event, true, false, &entry);
  if (message.reply_id != 0) {
    // Nothing in this UI answers host requests; an empty reply says so.
    port_.ReplyToHost(message.reply_id);
    entry["answered"] = "empty";
  }
  if (observer_ != nullptr) observer_->OnEvent(message.channel, event);
  Record(std::move(entry));
}

int UiSession::EventCount(const std::string& channel) const {
  auto it = event_counts_.find(channel);
  return it == event_counts_.end() ? 0 : it->second;
}

}  // namespace standin_app
