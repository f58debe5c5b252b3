// The stand-in's own guarantees, through its C functions only: what the
// messaging layer's tests rely on when they read the stand-in's records.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf.h"
#include "messaging/flutter_desktop.h"
#include "standin/standin_ui.h"

namespace {

const FlutterDesktopPathChar kPath[] = {'d', 'a', 't', 'a', 0};
const Utf16String kTestApp = ToUtf16(FLUTTER_STANDIN_TEST_APP);

FlutterStandinCounters Counters() {
  FlutterStandinCounters counters{};
  FlutterStandinGetCounters(&counters);
  return counters;
}

FlutterDesktopEngineRef CreateEngine() {
  FlutterDesktopEngineProperties properties = {};
  properties.assets_path = kPath;
  properties.icu_data_path = kPath;
  properties.aot_library_path = kTestApp.c_str();
  properties.entrypoint = "";
  return FlutterDesktopEngineCreate(&properties);
}

struct Received {
  std::vector<const FlutterDesktopMessageResponseHandle*> handles;
};

void KeepHandle(FlutterDesktopMessengerRef, const FlutterDesktopMessage* message, void* user_data) {
  static_cast<Received*>(user_data)->handles.push_back(message->response_handle);
}

class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FlutterStandinReset();
    engine_ = CreateEngine();
    ASSERT_NE(engine_, nullptr);
    controller_ = FlutterDesktopViewControllerCreate(10, 20, engine_);
    ASSERT_NE(controller_, nullptr);
    messenger_ = FlutterDesktopEngineGetMessenger(engine_);
  }
  void TearDown() override {
    if (controller_ != nullptr) FlutterDesktopViewControllerDestroy(controller_);
    EXPECT_EQ(Counters().live_messengers, 0);
  }

  FlutterDesktopEngineRef engine_ = nullptr;
  FlutterDesktopViewControllerRef controller_ = nullptr;
  FlutterDesktopMessengerRef messenger_ = nullptr;
};

TEST_F(StandinTest, EngineOwnedByAControllerIsNotDestroyedDirectly) {
  EXPECT_FALSE(FlutterDesktopEngineDestroy(engine_));
  EXPECT_EQ(Counters().engine_destroy_refusals, 1);
  EXPECT_TRUE(FlutterStandinEngineIsRunning(engine_));
  EXPECT_EQ(FlutterStandinViewControllerEngine(controller_), engine_);
  int width = 0;
  int height = 0;
  FlutterStandinViewControllerSize(controller_, &width, &height);
  EXPECT_EQ(width, 10);
  EXPECT_EQ(height, 20);
}

TEST_F(StandinTest, ResponseHandleWorksOnce) {
  Received received;
  FlutterDesktopMessengerSetCallback(messenger_, "c", KeepHandle, &received);
  FlutterStandinUiCallRef call = FlutterStandinUiSend(engine_, "c", nullptr, 0);
  ASSERT_EQ(received.handles.size(), 1u);
  const uint8_t first[] = {1};
  const uint8_t second[] = {2};
  FlutterDesktopMessengerSendResponse(messenger_, received.handles[0], first, 1);
  FlutterDesktopMessengerSendResponse(messenger_, received.handles[0], second, 1);
  EXPECT_EQ(Counters().rejected_responses, 1);
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(FlutterStandinUiCallResponse(
      call,
      [](const uint8_t* data, size_t size, void* into) {
        static_cast<std::vector<uint8_t>*>(into)->assign(data, data + size);
      },
      &bytes));
  EXPECT_EQ(bytes, std::vector<uint8_t>{1});
  FlutterStandinUiCallRelease(call);
}

TEST_F(StandinTest, ShutdownMakesTheMessengerUnavailableButKeepsTheHandle) {
  Received received;
  FlutterDesktopMessengerSetCallback(messenger_, "c", KeepHandle, &received);
  FlutterStandinUiCallRef call = FlutterStandinUiSend(engine_, "c", nullptr, 0);
  FlutterDesktopMessengerRef kept = FlutterDesktopMessengerAddRef(messenger_);
  EXPECT_EQ(FlutterStandinMessengerReferenceCount(messenger_), 2);

  FlutterStandinUiShutdownEngine(engine_);
  EXPECT_FALSE(FlutterStandinEngineIsRunning(engine_));
  EXPECT_FALSE(FlutterDesktopMessengerIsAvailable(kept));
  EXPECT_TRUE(FlutterStandinUiCallAbandoned(call));
  EXPECT_FALSE(FlutterStandinUiCallWait(call));
  EXPECT_EQ(FlutterStandinUiSend(engine_, "c", nullptr, 0), nullptr);
  EXPECT_FALSE(FlutterStandinUiDrawFrame(engine_));
  EXPECT_FALSE(FlutterDesktopMessengerSend(kept, "c", nullptr, 0));

  // A response sent without first asking for availability is dropped.
  FlutterDesktopMessengerSendResponse(kept, received.handles[0], nullptr, 0);
  EXPECT_EQ(Counters().dropped_responses, 1);

  FlutterDesktopViewControllerDestroy(controller_);
  controller_ = nullptr;
  EXPECT_EQ(Counters().live_messengers, 1);
  EXPECT_EQ(FlutterStandinMessengerReferenceCount(kept), 1);
  FlutterDesktopMessengerRef token = FlutterDesktopMessengerLock(kept);
  EXPECT_EQ(token, kept);
  FlutterDesktopMessengerUnlock(token);
  FlutterDesktopMessengerRelease(kept);
  FlutterStandinUiCallRelease(call);
}

TEST_F(StandinTest, HostMessagesAreTakenPerChannelInOrder) {
  const uint8_t a[] = {'a'};
  const uint8_t b[] = {'b'};
  EXPECT_TRUE(FlutterDesktopMessengerSend(messenger_, "one", a, 1));
  EXPECT_TRUE(FlutterDesktopMessengerSend(messenger_, "two", b, 1));
  EXPECT_TRUE(FlutterDesktopMessengerSend(messenger_, "one", b, 1));
  EXPECT_EQ(FlutterStandinUiHostMessageCount(engine_, nullptr), 3u);
  EXPECT_EQ(FlutterStandinUiHostMessageCount(engine_, "one"), 2u);

  std::string taken;
  auto append = [](const uint8_t* data, size_t size, void* into) {
    static_cast<std::string*>(into)->append(reinterpret_cast<const char*>(data), size);
  };
  uint64_t first_sequence = 0;
  uint64_t second_sequence = 0;
  EXPECT_TRUE(
      FlutterStandinUiTakeHostMessage(engine_, "one", append, &taken, nullptr, &first_sequence));
  EXPECT_TRUE(
      FlutterStandinUiTakeHostMessage(engine_, "one", append, &taken, nullptr, &second_sequence));
  EXPECT_FALSE(FlutterStandinUiTakeHostMessage(engine_, "one", append, &taken, nullptr, nullptr));
  EXPECT_EQ(taken, "ab");
  EXPECT_LT(first_sequence, second_sequence);
  EXPECT_EQ(FlutterStandinUiHostMessageCount(engine_, "two"), 1u);
}

TEST(StandinCreationTest, FailuresAndBadPropertiesGiveNoHandles) {
  FlutterStandinReset();
  EXPECT_EQ(FlutterDesktopEngineCreate(nullptr), nullptr);
  FlutterDesktopEngineProperties missing_argv = {};
  missing_argv.assets_path = kPath;
  missing_argv.icu_data_path = kPath;
  missing_argv.aot_library_path = kPath;
  missing_argv.entrypoint_argc = 2;
  EXPECT_EQ(FlutterDesktopEngineCreate(&missing_argv), nullptr);

  FlutterStandinFailEngineCreation(true);
  EXPECT_EQ(CreateEngine(), nullptr);
  FlutterStandinFailEngineCreation(false);

  FlutterDesktopEngineRef engine = CreateEngine();
  ASSERT_NE(engine, nullptr);
  FlutterStandinFailViewControllerCreation(true);
  EXPECT_EQ(FlutterDesktopViewControllerCreate(1, 1, engine), nullptr);
  EXPECT_EQ(Counters().engines_ended, 1);
  EXPECT_EQ(Counters().live_messengers, 0);
  EXPECT_EQ(Counters().engine_create_calls, 4);
  FlutterStandinReset();
}

TEST(StandinCreationTest, NullHandlesAreHarmless) {
  EXPECT_EQ(FlutterDesktopEngineGetMessenger(nullptr), nullptr);
  EXPECT_EQ(FlutterDesktopEngineGetPluginRegistrar(nullptr, "x"), nullptr);
  EXPECT_FALSE(FlutterDesktopMessengerSend(nullptr, "c", nullptr, 0));
  EXPECT_FALSE(FlutterDesktopMessengerIsAvailable(nullptr));
  EXPECT_EQ(FlutterDesktopMessengerLock(nullptr), nullptr);
  EXPECT_EQ(FlutterDesktopMessengerAddRef(nullptr), nullptr);
  FlutterDesktopMessengerRelease(nullptr);
  FlutterDesktopMessengerSetCallback(nullptr, "c", nullptr, nullptr);
  FlutterDesktopMessengerSendResponse(nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(FlutterDesktopViewControllerCreate(1, 1, nullptr), nullptr);
#if !defined(_WIN32)
  EXPECT_EQ(FlutterDesktopGetDpiForMonitor(nullptr), 96u);
#else
  EXPECT_GT(FlutterDesktopGetDpiForMonitor(nullptr), 0u);
#endif
}

}  // namespace
