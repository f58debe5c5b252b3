#include "rizazuvo/capture/capture_session.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/test_allocation_hooks.h"
#include "rizazuvo/capture/fake_capture_platform.h"

namespace {

using std::chrono::milliseconds;
using flutter::EncodableValue;
using flutter::ValueMap;

constexpr CaptureTimeouts kPatientTimeouts{milliseconds(60000), milliseconds(10000)};

// The one reply a handler gave.
struct Reply {
  int count = 0;
  bool success = false;
  std::optional<EncodableValue> value;  // success value or error details
  std::string code;
  std::string message;
};

class RecordingResult : public flutter::MethodResult {
 public:
  explicit RecordingResult(Reply& reply) : reply_(reply) {}
  void Success(const EncodableValue* result) override {
    ++reply_.count;
    reply_.success = true;
    if (result != nullptr) reply_.value = *result;
  }
  void Error(const std::string& code, const std::string& message,
             const EncodableValue* details) override {
    ++reply_.count;
    reply_.code = code;
    reply_.message = message;
    if (details != nullptr) reply_.value = *details;
  }
  void NotImplemented() override { ++reply_.count; }
  using flutter::MethodResult::Error;
  using flutter::MethodResult::Success;

 private:
  Reply& reply_;
};

class StartRecordingTest : public ::testing::Test {
 protected:
  Reply Call(const ValueMap* arguments) {
    Reply reply;
    HandleStartRecording(arguments, session, platform, kPatientTimeouts,
                         std::make_unique<RecordingResult>(reply));
    EXPECT_EQ(reply.count, 1);
    return reply;
  }
  Reply Call(const ValueMap& arguments) { return Call(&arguments); }

  FakeCapturePlatform platform;
  std::unique_ptr<CaptureSession> session;
};

TEST_F(StartRecordingTest, RejectsMissingOrUnusableArguments) {
  const std::string kNoSource = "Missing desktop app audio source.";
  const std::string kNoPath = "Missing outputPath.";
  struct Case {
    const char* name;
    std::optional<ValueMap> arguments;  // none: the call had no map
    std::string message;
  };
  const Case cases[] = {
      {"no arguments", std::nullopt, kNoSource},
      {"both missing", ValueMap{}, kNoSource},
      {"id as integer", ValueMap{{"sourceId", 42}, {"outputPath", "a.m4a"}}, kNoSource},
      {"id zero", ValueMap{{"sourceId", "0"}, {"outputPath", "a.m4a"}}, kNoSource},
      {"id trailing text", ValueMap{{"sourceId", "12ab"}, {"outputPath", "a.m4a"}}, kNoSource},
      {"id not a number", ValueMap{{"sourceId", "abc"}, {"outputPath", "a.m4a"}}, kNoSource},
      {"id empty", ValueMap{{"sourceId", ""}, {"outputPath", "a.m4a"}}, kNoSource},
      {"id with bad path", ValueMap{{"sourceId", "x"}, {"outputPath", ""}}, kNoSource},
      {"path missing", ValueMap{{"sourceId", "42"}}, kNoPath},
      {"path empty", ValueMap{{"sourceId", "42"}, {"outputPath", ""}}, kNoPath},
      {"path not a string", ValueMap{{"sourceId", "42"}, {"outputPath", 7}}, kNoPath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = Call(c.arguments ? &*c.arguments : nullptr);
    EXPECT_EQ(reply.code, "bad_args");
    EXPECT_EQ(reply.message, c.message);
    EXPECT_FALSE(reply.value.has_value());
    EXPECT_EQ(session, nullptr);
  }
  EXPECT_TRUE(platform.journal.entries().empty());
}

TEST_F(StartRecordingTest, AcceptsWhatStrtoulAcceptsAndStartsWithThatProcess) {
  struct Case {
    const char* text;
    std::uint32_t process_id;
  };
  const Case cases[] = {
      {"42", 42}, {" 42", 42}, {"+42", 42}, {"-1", 4294967295u}, {"99999999999", 4294967295u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Reply reply = Call(ValueMap{{"sourceId", c.text}, {"outputPath", "C:\\a\\b.m4a"}});
    EXPECT_TRUE(reply.success);
    EXPECT_FALSE(reply.value.has_value());
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(session->running.load());
    EXPECT_EQ(platform.last_process_id(), c.process_id);
    EXPECT_EQ(platform.last_output_path(), ToUtf16("C:\\a\\b.m4a"));
    session.reset();
  }
}

TEST_F(StartRecordingTest, RefusesASecondRecordingWhileRunningOrPaused) {
  const ValueMap arguments{{"sourceId", "42"}, {"outputPath", "a.m4a"}};
  ASSERT_TRUE(Call(arguments).success);
  CaptureSession* const running = session.get();
  for (bool paused : {false, true}) {
    SCOPED_TRACE(paused);
    session->paused.exchange(paused);
    const Reply reply = Call(ValueMap{{"sourceId", "7"}, {"outputPath", "b.m4a"}});
    EXPECT_EQ(reply.code, "already_recording");
    EXPECT_EQ(reply.message, "Windows mic + app audio capture is already recording.");
    EXPECT_FALSE(reply.value.has_value());
    EXPECT_EQ(session.get(), running);
    EXPECT_TRUE(session->running.load());
    EXPECT_EQ(session->paused.load(), paused);
  }
  EXPECT_EQ(platform.journal.Count("InitializeCom"), 1);
  EXPECT_EQ(platform.last_process_id(), 42u);
}

TEST_F(StartRecordingTest, AStoppedSessionIsReplacedByTheNewRecording) {
  const ValueMap arguments{{"sourceId", "42"}, {"outputPath", "a.m4a"}};
  ASSERT_TRUE(Call(arguments).success);
  session->Stop();
  ASSERT_FALSE(session->running.load());
  EXPECT_TRUE(Call(arguments).success);
  EXPECT_TRUE(session->running.load());
  session.reset();
  EXPECT_EQ(platform.journal.Count("writer.Finalize"), 2);
  EXPECT_EQ(platform.journal.Count("writer.Release"), 2);
}

TEST_F(StartRecordingTest, EventCreationFailureIsReportedWithoutStartingAWorker) {
  const Hresult kFailure = static_cast<Hresult>(0x80070008u);  // not enough memory
  for (int nth = 1; nth <= 3; ++nth) {
    SCOPED_TRACE(nth);
    FakeCapturePlatform platform;
    platform.FailEventCreation(nth, kFailure);
    std::unique_ptr<CaptureSession> session;
    Reply reply;
    const ValueMap arguments{{"sourceId", "42"}, {"outputPath", "a.m4a"}};
    HandleStartRecording(&arguments, session, platform, kPatientTimeouts,
                         std::make_unique<RecordingResult>(reply));
    EXPECT_EQ(reply.code, "start_failed");
    EXPECT_EQ(reply.message, "Failed to start Windows mic + app audio capture.");
    EXPECT_EQ(reply.value, EncodableValue("0x80070008"));
    EXPECT_EQ(session, nullptr);
    EXPECT_TRUE(platform.journal.entries().empty());
  }
}

// Whatever the platform says, a failed event creation never starts a
// recording that has no events.
TEST_F(StartRecordingTest, EventCreationReportingSuccessWithoutAnEventStillFails) {
  platform.FailEventCreation(2, kSOk);
  const Reply reply = Call(ValueMap{{"sourceId", "42"}, {"outputPath", "a.m4a"}});
  EXPECT_EQ(reply.code, "start_failed");
  EXPECT_EQ(reply.value, EncodableValue("0x80004005"));
  EXPECT_TRUE(platform.journal.entries().empty());
}

TEST_F(StartRecordingTest, MalformedUtf8PathBecomesEmptyAndTheWriterRefusesIt) {
  const Reply reply =
      Call(ValueMap{{"sourceId", "42"}, {"outputPath", std::string("a\xC3(.m4a")}});
  EXPECT_EQ(reply.code, "start_failed");
  EXPECT_EQ(reply.value, EncodableValue("0x80070057"));
  EXPECT_TRUE(platform.last_output_path().empty());
  EXPECT_EQ(session, nullptr);
}

// Whichever allocation of the start runs out of memory (the session, its
// events, the hand-shake, the thread), the handler still answers exactly
// once: "start_failed" with E_OUTOFMEMORY, and no session is left behind.
TEST_F(StartRecordingTest, RunningOutOfMemoryWhileStartingIsAStartFailure) {
  namespace hooks = test_allocation_hooks;
  if (!hooks::kAllocationHooks) GTEST_SKIP() << "the sanitizer runtime owns operator new";
  // The reply disarms first, so that only the start itself runs short.
  class DisarmingResult : public RecordingResult {
   public:
    using RecordingResult::RecordingResult;
    void Success(const EncodableValue* result) override {
      hooks::fail_countdown = 0;
      RecordingResult::Success(result);
    }
    void Error(const std::string& code, const std::string& message,
               const EncodableValue* details) override {
      hooks::fail_countdown = 0;
      RecordingResult::Error(code, message, details);
    }
  };
  // Short strings: reading the arguments allocates nothing.
  const ValueMap arguments{{"sourceId", "42"}, {"outputPath", "a.m4a"}};
  int failures = 0;
  for (int nth = 1; nth < 1000; ++nth) {
    SCOPED_TRACE(testing::Message() << "allocation " << nth << " fails");
    Reply reply;
    auto result = std::make_unique<DisarmingResult>(reply);
    hooks::failure_triggered = false;
    hooks::fail_countdown = nth;
    EXPECT_NO_THROW(
        HandleStartRecording(&arguments, session, platform, kPatientTimeouts, std::move(result)));
    hooks::fail_countdown = 0;
    ASSERT_EQ(reply.count, 1);
    if (!hooks::failure_triggered) {
      EXPECT_TRUE(reply.success);  // every allocation made: the recording runs
      session.reset();
      break;
    }
    ++failures;
    EXPECT_EQ(reply.code, "start_failed");
    EXPECT_EQ(reply.message, "Failed to start Windows mic + app audio capture.");
    EXPECT_EQ(reply.value, EncodableValue("0x8007000E"));
    EXPECT_EQ(session, nullptr);
  }
  EXPECT_GE(failures, 3);  // at least the session, the hand-shake and the thread
}

TEST(CaptureSessionTest, StartOnARunningSessionIsBusyAndChangesNothing) {
  FakeCapturePlatform platform;
  CaptureSession session(platform, kPatientTimeouts);
  ASSERT_EQ(session.Start(42, ToUtf16("a.m4a")), kSOk);
  session.paused.exchange(true);
  EXPECT_EQ(session.Start(7, ToUtf16("b.m4a")), static_cast<Hresult>(0x800700AAu));
  EXPECT_TRUE(session.paused.load());
  EXPECT_EQ(platform.last_process_id(), 42u);
  EXPECT_EQ(platform.journal.Count("InitializeCom"), 1);
}

TEST(CaptureSessionTest, StopWithoutStartAndRepeatedStopAreHarmless) {
  FakeCapturePlatform platform;
  CaptureSession session(platform, kPatientTimeouts);
  EXPECT_EQ(session.Stop(), kSOk);
  EXPECT_EQ(session.Stop(), kSOk);
  session.ReleaseResources();
  EXPECT_TRUE(session.stop_requested.load());
  EXPECT_TRUE(platform.journal.entries().empty());
}

TEST(CaptureSessionTest, StartResetsTheSharedFlags) {
  FakeCapturePlatform platform;
  CaptureSession session(platform, kPatientTimeouts);
  session.stop_requested.exchange(true);
  session.paused.exchange(true);
  session.level.exchange(0.75);
  ASSERT_EQ(session.Start(42, ToUtf16("a.m4a")), kSOk);
  EXPECT_FALSE(session.stop_requested.load());
  EXPECT_FALSE(session.paused.load());
  EXPECT_EQ(session.level.load(), 0.0);
}

}  // namespace
