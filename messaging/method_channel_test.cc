#include "messaging/method_channel.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "messaging/standard_method_codec.h"
#include "standin/testing_ui_side.h"

namespace flutter {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing_ui::Bytes;
using testing_ui::CallBytes;
using testing_ui::CapturedStderrLines;
using testing_ui::Concat;
using testing_ui::SendFromUi;
using testing_ui::StartCapturingStderr;
using testing_ui::StringValue;

constexpr char kChannel[] = "fernhollow/test";
constexpr char kDuplicateResult[] =
    "Error: Only one of Success, Error, or NotImplemented can be called, and it can be called "
    "exactly once. Ignoring duplicate result.";
constexpr char kUnanswered[] = "Warning: Failed to respond to a message. This is a memory leak.";
constexpr char kNotAString[] = "Invalid method call; method name is not a string.";
constexpr char kInvalidRead[] = "Invalid read in StandardCodecByteStreamReader";
constexpr char kUndecodable[] =
    "Unable to construct method call from message on channel fernhollow/test";

using Answer = std::function<void(std::unique_ptr<MethodResult>)>;

struct DispatchCase {
  const char* name;
  Bytes message;
  Answer answer;
  bool handler_runs;
  std::optional<Bytes> response;  // nullopt: no response at all
  std::vector<std::string> diagnostics;
};

void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.name; }

class MethodChannelTest : public testing_ui::RunningEngineTest {
 protected:
  MethodChannel& channel() {
    if (!channel_) {
      channel_ = std::make_unique<MethodChannel>(messenger(), kChannel,
                                                 &StandardMethodCodec::SharedInstance());
    }
    return *channel_;
  }

  std::unique_ptr<MethodChannel> channel_;
};

class MethodDispatchTest : public MethodChannelTest,
                           public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(MethodDispatchTest, AnswersOnTheWire) {
  const DispatchCase& c = GetParam();
  bool ran = false;
  channel().SetMethodHandler([&](const MethodCall&, std::unique_ptr<MethodResult> result) {
    ran = true;
    c.answer(std::move(result));
  });
  StartCapturingStderr();
  testing_ui::UiCall call = SendFromUi(engine_, kChannel, c.message);
  EXPECT_THAT(CapturedStderrLines(), ElementsAreArray(c.diagnostics));
  EXPECT_EQ(ran, c.handler_runs);
  EXPECT_TRUE(call.delivered());
  EXPECT_EQ(call.response(), c.response);
}

const Bytes kGetLevel = CallBytes("getLevel");

INSTANTIATE_TEST_SUITE_P(
    Cases, MethodDispatchTest,
    ::testing::Values(
        DispatchCase{"SuccessWithoutValue", kGetLevel,
                     [](std::unique_ptr<MethodResult> r) { r->Success(); }, true,
                     Bytes{0x00, 0x00}, {}},
        DispatchCase{"SuccessWithString", kGetLevel,
                     [](std::unique_ptr<MethodResult> r) { r->Success(EncodableValue("ok")); },
                     true, Bytes{0x00, 0x07, 0x02, 'o', 'k'}, {}},
        DispatchCase{"ErrorWithEmptyMessage", kGetLevel,
                     [](std::unique_ptr<MethodResult> r) { r->Error("start_failed", ""); }, true,
                     Concat({{0x01}, StringValue("start_failed"), {0x00, 0x00}}), {}},
        DispatchCase{"ErrorWithMessageAndDetails", kGetLevel,
                     [](std::unique_ptr<MethodResult> r) {
                       r->Error("bad_args", "Bad.", EncodableValue("0x80004005"));
                     },
                     true,
                     Concat({{0x01}, StringValue("bad_args"), StringValue("Bad."),
                             StringValue("0x80004005")}),
                     {}},
        DispatchCase{"NotImplementedIsAnEmptyResponse", kGetLevel,
                     [](std::unique_ptr<MethodResult> r) { r->NotImplemented(); }, true, Bytes{},
                     {}},
        DispatchCase{"SuccessThenErrorSendsOnlyTheSuccess", kGetLevel,
                     [](std::unique_ptr<MethodResult> r) {
                       r->Success();
                       r->Error("late", "Too late.");
                     },
                     true, Bytes{0x00, 0x00}, {kDuplicateResult}},
        DispatchCase{"NotImplementedThenSuccessSendsOnlyTheEmptyResponse", kGetLevel,
                     [](std::unique_ptr<MethodResult> r) {
                       r->NotImplemented();
                       r->Success();
                       r->NotImplemented();
                     },
                     true, Bytes{}, {kDuplicateResult, kDuplicateResult}},
        DispatchCase{"UnansweredResultWarnsAndSendsNothing", kGetLevel,
                     [](std::unique_ptr<MethodResult>) {}, true, std::nullopt, {kUnanswered}},
        DispatchCase{"FirstValueNotAStringNeverReachesTheHandler",
                     Bytes{0x03, 0x01, 0x00, 0x00, 0x00}, [](std::unique_ptr<MethodResult>) {},
                     false, Bytes{}, {kNotAString, kUndecodable}},
        DispatchCase{"EmptyMessageNeverReachesTheHandler", Bytes{},
                     [](std::unique_ptr<MethodResult>) {}, false, Bytes{},
                     {kInvalidRead, kNotAString, kUndecodable}},
        DispatchCase{"NameWithoutArgumentsValueStillDispatches", StringValue("getLevel"),
                     [](std::unique_ptr<MethodResult> r) { r->Success(); }, true,
                     Bytes{0x00, 0x00}, {kInvalidRead}},
        DispatchCase{"TrailingBytesAfterTheArgumentsAreIgnored",
                     Concat({kGetLevel, {0x01, 0x02}}),
                     [](std::unique_ptr<MethodResult> r) { r->Success(); }, true,
                     Bytes{0x00, 0x00}, {}}),
    [](const ::testing::TestParamInfo<DispatchCase>& info) { return info.param.name; });

TEST_F(MethodChannelTest, HandlerSeesTheDecodedCall) {
  std::string method;
  std::optional<EncodableValue> arguments;
  channel().SetMethodHandler([&](const MethodCall& call, std::unique_ptr<MethodResult> result) {
    method = call.method_name();
    if (call.arguments() != nullptr) arguments = *call.arguments();
    result->Success();
  });
  // {"sourceId": "42"}
  const Bytes map_arguments = Concat({{0x0D, 0x01}, StringValue("sourceId"), StringValue("42")});
  testing_ui::UiCall call = SendFromUi(engine_, kChannel, CallBytes("runPreflight", map_arguments));
  EXPECT_EQ(method, "runPreflight");
  EXPECT_EQ(arguments, EncodableValue(ValueMap{{EncodableValue("sourceId"), EncodableValue("42")}}));
  EXPECT_EQ(call.response(), (Bytes{0x00, 0x00}));
}

TEST_F(MethodChannelTest, ResultKeptByTheHandlerAnswersLater) {
  std::unique_ptr<MethodResult> kept;
  channel().SetMethodHandler(
      [&](const MethodCall&, std::unique_ptr<MethodResult> result) { kept = std::move(result); });
  testing_ui::UiCall call = SendFromUi(engine_, kChannel, kGetLevel);
  EXPECT_EQ(call.response(), std::nullopt);

  StartCapturingStderr();
  kept->Success(EncodableValue(0.5));
  kept.reset();
  EXPECT_THAT(CapturedStderrLines(), IsEmpty());
  EXPECT_EQ(call.response(),
            (Bytes{0x00, 0x06, 0, 0, 0, 0, 0, 0,  // padding to 8
                   0, 0, 0, 0, 0, 0, 0xE0, 0x3F}));
}

TEST_F(MethodChannelTest, ResultAnsweredFromAnotherThread) {
  std::unique_ptr<MethodResult> kept;
  channel().SetMethodHandler(
      [&](const MethodCall&, std::unique_ptr<MethodResult> result) { kept = std::move(result); });
  testing_ui::UiCall call = SendFromUi(engine_, kChannel, kGetLevel);
  std::thread worker([result = std::move(kept)] { result->Success(EncodableValue(true)); });
  EXPECT_TRUE(call.Wait());
  worker.join();
  EXPECT_EQ(call.response(), (Bytes{0x00, 0x01}));
}

TEST_F(MethodChannelTest, ResultAnsweredAfterTheEngineIsGoneSendsNothing) {
  std::unique_ptr<MethodResult> kept;
  channel().SetMethodHandler(
      [&](const MethodCall&, std::unique_ptr<MethodResult> result) { kept = std::move(result); });
  testing_ui::UiCall call = SendFromUi(engine_, kChannel, kGetLevel);
  channel_.reset();
  controller_.reset();

  StartCapturingStderr();
  kept->Success();
  kept.reset();
  EXPECT_THAT(CapturedStderrLines(), IsEmpty());
  EXPECT_TRUE(call.abandoned());
  EXPECT_EQ(call.response(), std::nullopt);
}

TEST_F(MethodChannelTest, SecondHandlerReplacesTheFirstAndEmptyRemovesIt) {
  std::vector<std::string> log;
  channel().SetMethodHandler([&](const MethodCall&, std::unique_ptr<MethodResult> result) {
    log.push_back("first");
    result->Success();
  });
  channel().SetMethodHandler([&](const MethodCall&, std::unique_ptr<MethodResult> result) {
    log.push_back("second");
    result->Success();
  });
  testing_ui::UiCall replaced = SendFromUi(engine_, kChannel, kGetLevel);
  channel().SetMethodHandler(nullptr);
  testing_ui::UiCall removed = SendFromUi(engine_, kChannel, kGetLevel);

  EXPECT_THAT(log, ElementsAre("second"));
  EXPECT_EQ(replaced.response(), (Bytes{0x00, 0x00}));
  EXPECT_FALSE(removed.delivered());
  EXPECT_EQ(removed.response(), Bytes{});
}

TEST_F(MethodChannelTest, HandlerOutlivesTheChannelObject) {
  int calls = 0;
  channel().SetMethodHandler([&](const MethodCall&, std::unique_ptr<MethodResult> result) {
    ++calls;
    result->Success();
  });
  channel_.reset();
  testing_ui::UiCall call = SendFromUi(engine_, kChannel, kGetLevel);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(call.response(), (Bytes{0x00, 0x00}));
}

// The handler's captures are read after it removed or replaced itself: they
// must still be there while it runs, and the change holds from the next
// message on.
TEST_F(MethodChannelTest, HandlerRemovedOrReplacedDuringItsOwnCallRunsToTheEnd) {
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced" : "removed");
    std::vector<std::string> log;
    // Long enough to live outside the handler object, where a freed closure
    // would show.
    const std::string name = "the first handler, with a name too long for small storage";
    channel().SetMethodHandler(
        [this, &log, name, replace](const MethodCall&, std::unique_ptr<MethodResult> result) {
          if (replace) {
            channel().SetMethodHandler([&log](const MethodCall&, std::unique_ptr<MethodResult> r) {
              log.push_back("second");
              r->Success();
            });
          } else {
            channel().SetMethodHandler(nullptr);
          }
          log.push_back(name);
          result->Success(EncodableValue(name));
        });
    testing_ui::UiCall first = SendFromUi(engine_, kChannel, kGetLevel);
    testing_ui::UiCall next = SendFromUi(engine_, kChannel, kGetLevel);

    EXPECT_EQ(first.response(), Concat({{0x00}, StringValue(name)}));
    if (replace) {
      EXPECT_THAT(log, ElementsAre(name, "second"));
      EXPECT_EQ(next.response(), (Bytes{0x00, 0x00}));
    } else {
      EXPECT_THAT(log, ElementsAre(name));
      EXPECT_FALSE(next.delivered());
    }
  }
}

}  // namespace
}  // namespace flutter
