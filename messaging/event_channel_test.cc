#include "messaging/event_channel.h"

#include <memory>
#include <optional>
#include <string>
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
using testing_ui::TakeHostMessages;

constexpr char kChannel[] = "fernhollow/test/events";

const Bytes kSuccessEnvelope{0x00, 0x00};
const Bytes kNoActiveStream = Concat(
    {{0x01, 0x07, 0x05, 'e', 'r', 'r', 'o', 'r', 0x07, 0x1A}, Bytes{'N', 'o', ' ', 'a', 'c', 't', 'i',
                                                              'v', 'e', ' ', 's', 't', 'r', 'e',
                                                              'a', 'm', ' ', 't', 'o', ' ', 'c',
                                                              'a', 'n', 'c', 'e', 'l'},
     {0x00}});

std::string Describe(const EncodableValue* arguments) {
  if (arguments == nullptr) return "null";
  if (const auto* text = std::get_if<std::string>(arguments)) return *text;
  return arguments->IsNull() ? "none" : "other";
}

// Logs its calls, keeps the sink it was given, and answers as told.
class RecordingStreamHandler : public StreamHandler {
 public:
  struct Shared {
    std::vector<std::string> log;
    std::unique_ptr<EventSink> sink;
    std::vector<std::string> events_on_listen;
    std::unique_ptr<StreamError> listen_error;
    std::unique_ptr<StreamError> cancel_error;
  };

  explicit RecordingStreamHandler(Shared* shared) : shared_(shared) {}

  std::unique_ptr<StreamError> Listen(const EncodableValue* arguments,
                                      std::unique_ptr<EventSink> events) override {
    shared_->log.push_back("listen " + Describe(arguments));
    for (const std::string& event : shared_->events_on_listen) events->Success(EncodableValue(event));
    shared_->sink = std::move(events);
    return std::move(shared_->listen_error);
  }

  std::unique_ptr<StreamError> Cancel(const EncodableValue* arguments) override {
    shared_->log.push_back("cancel " + Describe(arguments));
    return std::move(shared_->cancel_error);
  }

 private:
  Shared* shared_;
};

class EventChannelTest : public testing_ui::RunningEngineTest {
 protected:
  void SetUp() override {
    RunningEngineTest::SetUp();
    channel_ = std::make_unique<EventChannel>(messenger(), kChannel,
                                              &StandardMethodCodec::SharedInstance());
    channel_->AttachStreamHandler(std::make_unique<RecordingStreamHandler>(&shared_));
  }

  void TearDown() override {
    shared_.sink.reset();
    channel_.reset();
    RunningEngineTest::TearDown();
  }

  std::optional<Bytes> Call(const std::string& method, const Bytes& arguments = {0x00}) {
    return SendFromUi(engine_, kChannel, CallBytes(method, arguments)).response();
  }

  RecordingStreamHandler::Shared shared_;
  std::unique_ptr<EventChannel> channel_;
};

struct ProtocolStep {
  std::string method;
  Bytes arguments;
  Bytes response;
};

struct ProtocolCase {
  const char* name;
  std::vector<ProtocolStep> steps;
  std::vector<std::string> handler_log;
};

void PrintTo(const ProtocolCase& c, std::ostream* os) { *os << c.name; }

class EventProtocolTest : public EventChannelTest,
                          public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(EventProtocolTest, RepliesAndHandlerCalls) {
  for (const ProtocolStep& step : GetParam().steps) {
    EXPECT_EQ(Call(step.method, step.arguments), step.response) << step.method;
  }
  EXPECT_THAT(shared_.log, ElementsAreArray(GetParam().handler_log));
}

const Bytes kNone{0x00};
const Bytes kArgA = StringValue("a");
const Bytes kArgB = StringValue("b");

INSTANTIATE_TEST_SUITE_P(
    Cases, EventProtocolTest,
    ::testing::Values(
        ProtocolCase{"CancelWithoutListen", {{"cancel", kNone, kNoActiveStream}}, {}},
        ProtocolCase{"ListenTwiceCancelsFirst",
                     {{"listen", kArgA, kSuccessEnvelope}, {"listen", kArgB, kSuccessEnvelope}},
                     {"listen a", "cancel null", "listen b"}},
        ProtocolCase{"CancelGetsItsArgumentsThenNoStreamIsLeft",
                     {{"listen", kArgA, kSuccessEnvelope},
                      {"cancel", kArgB, kSuccessEnvelope},
                      {"cancel", kArgB, kNoActiveStream}},
                     {"listen a", "cancel b"}},
        ProtocolCase{"ListenWithoutArgumentsValue",
                     {{"listen", kNone, kSuccessEnvelope}, {"cancel", kNone, kSuccessEnvelope}},
                     {"listen none", "cancel none"}},
        ProtocolCase{"ListenAgainAfterCancel",
                     {{"listen", kArgA, kSuccessEnvelope},
                      {"cancel", kNone, kSuccessEnvelope},
                      {"listen", kArgB, kSuccessEnvelope}},
                     {"listen a", "cancel none", "listen b"}},
        ProtocolCase{"MethodNamesDifferingInCaseAreNotImplemented",
                     {{"Listen", kNone, Bytes{}},
                      {"LISTEN", kNone, Bytes{}},
                      {"Cancel", kNone, Bytes{}},
                      {"listen ", kNone, Bytes{}},
                      {"pause", kNone, Bytes{}}},
                     {}}),
    [](const ::testing::TestParamInfo<ProtocolCase>& info) { return info.param.name; });

TEST_F(EventChannelTest, EventsSentInListenGoOutBeforeTheListenReply) {
  shared_.events_on_listen = {"one", "two"};
  testing_ui::UiCall listen = SendFromUi(engine_, kChannel, CallBytes("listen"));
  std::vector<testing_ui::HostMessage> events = TakeHostMessages(engine_, kChannel);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].bytes, Concat({{0x00}, StringValue("one")}));
  EXPECT_EQ(events[1].bytes, Concat({{0x00}, StringValue("two")}));
  EXPECT_EQ(events[0].reply_id, 0u);
  EXPECT_LT(events[0].sequence, events[1].sequence);
  EXPECT_LT(events[1].sequence, listen.sequence());
  EXPECT_EQ(listen.response(), kSuccessEnvelope);
}

TEST_F(EventChannelTest, SinkSendsEventsErrorsAndTheEndOfTheStream) {
  ASSERT_EQ(Call("listen"), kSuccessEnvelope);
  ASSERT_NE(shared_.sink, nullptr);
  shared_.sink->Success(EncodableValue(ValueMap{{EncodableValue("type"), EncodableValue("x")}}));
  shared_.sink->Success();
  shared_.sink->Error("code", "Message.", nullptr);
  shared_.sink->CloseStream();

  std::vector<Bytes> sent;
  for (const testing_ui::HostMessage& m : TakeHostMessages(engine_, kChannel)) sent.push_back(m.bytes);
  EXPECT_THAT(sent,
              ElementsAre(Concat({{0x00, 0x0D, 0x01}, StringValue("type"), StringValue("x")}),
                          kSuccessEnvelope,
                          Concat({{0x01}, StringValue("code"), StringValue("Message."), {0x00}}),
                          Bytes{}));
}

TEST_F(EventChannelTest, SinkSendsEvenAfterCancel) {
  ASSERT_EQ(Call("listen"), kSuccessEnvelope);
  ASSERT_EQ(Call("cancel"), kSuccessEnvelope);
  shared_.sink->Success(EncodableValue(std::int32_t{7}));
  EXPECT_EQ(TakeHostMessages(engine_, kChannel).size(), 1u);
}

TEST_F(EventChannelTest, ListenErrorIsRepliedAndTheStreamCountsAsListened) {
  shared_.listen_error = std::make_unique<StreamError>("busy", "Busy.");
  EXPECT_EQ(Call("listen"), Concat({{0x01}, StringValue("busy"), StringValue("Busy."), {0x00}}));
  EXPECT_EQ(Call("cancel"), kSuccessEnvelope);
  EXPECT_THAT(shared_.log, ElementsAre("listen none", "cancel none"));
}

TEST_F(EventChannelTest, CancelErrorIsRepliedAndTheStreamEnds) {
  ASSERT_EQ(Call("listen"), kSuccessEnvelope);
  shared_.cancel_error =
      std::make_unique<StreamError>("stuck", "", std::make_unique<EncodableValue>("why"));
  EXPECT_EQ(Call("cancel"), Concat({{0x01}, StringValue("stuck"), {0x00}, StringValue("why")}));
  EXPECT_EQ(Call("cancel"), kNoActiveStream);
}

TEST_F(EventChannelTest, FailedCancelOfTheOldStreamIsReportedAndListenGoesOn) {
  ASSERT_EQ(Call("listen"), kSuccessEnvelope);
  shared_.cancel_error =
      std::make_unique<StreamError>("stuck", "Cannot stop.", std::make_unique<EncodableValue>("why"));
  StartCapturingStderr();
  EXPECT_EQ(Call("listen"), kSuccessEnvelope);
  EXPECT_THAT(CapturedStderrLines(),
              ElementsAre("Failed to cancel existing stream: stuck, Cannot stop., why"));
  EXPECT_THAT(shared_.log, ElementsAre("listen none", "cancel null", "listen none"));
}

TEST_F(EventChannelTest, UndecodableMessageGetsAnEmptyReply) {
  StartCapturingStderr();
  testing_ui::UiCall call = SendFromUi(engine_, kChannel, {0x03, 0x01, 0x00, 0x00, 0x00});
  EXPECT_THAT(CapturedStderrLines(),
              ElementsAre("Invalid method call; method name is not a string.",
                          "Unable to construct method call from message on channel: "
                          "fernhollow/test/events"));
  EXPECT_EQ(call.response(), Bytes{});
  EXPECT_THAT(shared_.log, IsEmpty());
}

TEST_F(EventChannelTest, NullHandlerRemovesTheChannel) {
  channel_->AttachStreamHandler(nullptr);
  testing_ui::UiCall call = SendFromUi(engine_, kChannel, CallBytes("listen"));
  EXPECT_FALSE(call.delivered());
  EXPECT_THAT(shared_.log, IsEmpty());
}

TEST_F(EventChannelTest, NewHandlerStartsNotListening) {
  ASSERT_EQ(Call("listen"), kSuccessEnvelope);
  RecordingStreamHandler::Shared second;
  channel_->AttachStreamHandler(std::make_unique<RecordingStreamHandler>(&second));
  EXPECT_EQ(Call("cancel"), kNoActiveStream);
  EXPECT_THAT(second.log, IsEmpty());
}

// A handler whose Listen removes it from the channel: it and everything the
// channel's dispatch uses stay alive until the reply has gone out, and the
// channel has no handler from the next message on.
TEST_F(EventChannelTest, HandlerDetachedDuringItsOwnListenRunsToTheEnd) {
  class SelfDetaching : public StreamHandler {
   public:
    SelfDetaching(EventChannel* channel, std::vector<std::string>* log)
        : channel_(channel), log_(log) {}
    std::unique_ptr<StreamError> Listen(const EncodableValue*,
                                        std::unique_ptr<EventSink> events) override {
      channel_->AttachStreamHandler(nullptr);
      log_->push_back(greeting_);
      events->Success(EncodableValue(greeting_));
      return nullptr;
    }
    std::unique_ptr<StreamError> Cancel(const EncodableValue*) override {
      log_->push_back("cancel");
      return nullptr;
    }

   private:
    EventChannel* channel_;
    std::vector<std::string>* log_;
    const std::string greeting_ = "listening, and long enough to live on the heap";
  };
  std::vector<std::string> log;
  channel_->AttachStreamHandler(std::make_unique<SelfDetaching>(channel_.get(), &log));

  EXPECT_EQ(Call("listen"), kSuccessEnvelope);
  EXPECT_THAT(log, ElementsAre("listening, and long enough to live on the heap"));
  const std::vector<testing_ui::HostMessage> events = TakeHostMessages(engine_, kChannel);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].bytes,
            Concat({{0x00}, StringValue("listening, and long enough to live on the heap")}));

  testing_ui::UiCall cancel = SendFromUi(engine_, kChannel, CallBytes("cancel"));
  EXPECT_FALSE(cancel.delivered());
  EXPECT_EQ(log.size(), 1u);
}

}  // namespace
}  // namespace flutter
