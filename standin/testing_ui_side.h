// Test helpers over the embedding stand-in's UI side, for the tests of
// everything above the stand-in (messaging, recorder, shell): a running engine with
// its view controller, messages sent as the UI would, the host's messages as
// the UI receives them, wire bytes and captured diagnostics.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf.h"
#include "messaging/engine_project.h"
#include "messaging/flutter_engine.h"
#include "standin/standin_ui.h"

namespace flutter::testing_ui {

using Bytes = std::vector<std::uint8_t>;

inline void CollectBytes(const std::uint8_t* bytes, std::size_t size, void* user_data) {
  auto* into = static_cast<Bytes*>(user_data);
  into->assign(bytes, bytes + size);
}

// One message the UI sent, and what came back.
class UiCall {
 public:
  explicit UiCall(FlutterStandinUiCallRef call) : call_(call) {}
  ~UiCall() { FlutterStandinUiCallRelease(call_); }
  UiCall(UiCall&& other) noexcept : call_(std::exchange(other.call_, nullptr)) {}
  UiCall(const UiCall&) = delete;
  UiCall& operator=(const UiCall&) = delete;
  UiCall& operator=(UiCall&&) = delete;

  bool sent() const { return call_ != nullptr; }
  bool delivered() const { return FlutterStandinUiCallDelivered(call_); }
  bool abandoned() const { return FlutterStandinUiCallAbandoned(call_); }
  std::uint64_t sequence() const { return FlutterStandinUiCallSequence(call_); }
  // Empty optional: no response (yet); an empty vector is an empty response.
  std::optional<Bytes> response() const {
    Bytes bytes;
    if (!FlutterStandinUiCallResponse(call_, CollectBytes, &bytes)) return std::nullopt;
    return bytes;
  }
  bool Wait() const { return FlutterStandinUiCallWait(call_); }

 private:
  FlutterStandinUiCallRef call_;
};

inline UiCall SendFromUi(FlutterDesktopEngineRef engine, const std::string& channel,
                         const Bytes& message) {
  return UiCall(FlutterStandinUiSend(engine, channel.c_str(),
                                     message.empty() ? nullptr : message.data(), message.size()));
}

struct HostMessage {
  Bytes bytes;
  std::uint64_t reply_id = 0;
  std::uint64_t sequence = 0;
};

// Everything the host sent on the channel so far, oldest first.
inline std::vector<HostMessage> TakeHostMessages(FlutterDesktopEngineRef engine,
                                                 const std::string& channel) {
  std::vector<HostMessage> messages;
  HostMessage message;
  while (FlutterStandinUiTakeHostMessage(engine, channel.c_str(), CollectBytes, &message.bytes,
                                         &message.reply_id, &message.sequence)) {
    messages.push_back(message);
    message = HostMessage();
  }
  return messages;
}

// Wire bytes of the standard format, for short strings (length below 254).
inline Bytes StringValue(const std::string& text) {
  Bytes bytes{0x07, static_cast<std::uint8_t>(text.size())};
  bytes.insert(bytes.end(), text.begin(), text.end());
  return bytes;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A method call: the name, then the arguments value (none by default).
inline Bytes CallBytes(const std::string& method, const Bytes& arguments = {0x00}) {
  return Concat({StringValue(method), arguments});
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  std::string line;
  while (std::getline(stream, line)) lines.push_back(line);
  return lines;
}

inline void StartCapturingStderr() { ::testing::internal::CaptureStderr(); }
inline std::vector<std::string> CapturedStderrLines() {
  return Lines(::testing::internal::GetCapturedStderr());
}

inline EngineProject TestProject(std::vector<std::string> arguments = {}) {
  EngineProject project;
  project.assets_path = ToUtf16("data\\flutter_assets");
  project.icu_data_path = ToUtf16("data\\icudtl.dat");
  // The stand-in's test application, which leaves the host's messages to
  // this side.
  project.aot_library_path = ToUtf16(FLUTTER_STANDIN_TEST_APP);
  project.entrypoint_arguments = std::move(arguments);
  return project;
}

// A running engine inside a view controller, as the host window has it.
class RunningEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FlutterStandinReset();
    controller_ = std::make_unique<FlutterViewController>(800, 600, TestProject());
    ASSERT_NE(controller_->view(), nullptr);
    engine_ = controller_->engine()->engine();
    ASSERT_TRUE(FlutterStandinEngineIsRunning(engine_));
  }

  void TearDown() override { controller_.reset(); }

  BinaryMessengerImpl* messenger() { return controller_->engine()->messenger(); }

  std::unique_ptr<FlutterViewController> controller_;
  FlutterDesktopEngineRef engine_ = nullptr;
};

// The stand-in's counters as they are now.
inline FlutterStandinCounters Counters() {
  FlutterStandinCounters counters{};
  FlutterStandinGetCounters(&counters);
  return counters;
}

}  // namespace flutter::testing_ui
