#include "messaging/binary_messenger.h"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "messaging/event_channel.h"
#include "messaging/method_channel.h"
#include "messaging/standard_method_codec.h"
#include "standin/testing_ui_side.h"

namespace flutter {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_ui::Bytes;
using testing_ui::CapturedStderrLines;
using testing_ui::SendFromUi;
using testing_ui::Counters;
using testing_ui::StartCapturingStderr;
using testing_ui::TakeHostMessages;

constexpr char kDuplicateResponse[] =
    "Error: Response can be set only once. Ignoring duplicate response.";

class BinaryMessengerTest : public testing_ui::RunningEngineTest {
 protected:
  // Installs a handler on "c" that keeps the reply of each message for the
  // test to use.
  void KeepReplies() {
    messenger()->SetChannelHandler(
        "c", [this](const std::uint8_t* bytes, std::size_t size, ReplyFunction reply) {
          received_.emplace_back(bytes, bytes + size);
          replies_.push_back(std::move(reply));
        });
  }

  std::vector<Bytes> received_;
  std::vector<ReplyFunction> replies_;
};

TEST_F(BinaryMessengerTest, HandlerGetsTheBytesAndItsReplyReachesTheUi) {
  KeepReplies();
  testing_ui::UiCall call = SendFromUi(engine_, "c", {9, 8, 7});
  ASSERT_TRUE(call.delivered());
  EXPECT_THAT(received_, ElementsAre(Bytes{9, 8, 7}));
  EXPECT_EQ(call.response(), std::nullopt);

  const Bytes answer{1, 2, 3};
  replies_[0](answer.data(), answer.size());
  EXPECT_EQ(call.response(), answer);
}

TEST_F(BinaryMessengerTest, EmptyResponseReachesTheUiAsAResponse) {
  KeepReplies();
  testing_ui::UiCall call = SendFromUi(engine_, "c", {1});
  replies_[0](nullptr, 0);
  EXPECT_EQ(call.response(), Bytes{});
}

TEST_F(BinaryMessengerTest, SecondResponseIsRefusedWithOneDiagnosticPerAttempt) {
  KeepReplies();
  testing_ui::UiCall call = SendFromUi(engine_, "c", {1});
  ReplyFunction copy = replies_[0];
  const Bytes first{0xAA};
  const Bytes second{0xBB};

  StartCapturingStderr();
  replies_[0](first.data(), first.size());
  replies_[0](second.data(), second.size());
  copy(second.data(), second.size());  // copies share the one response handle
  EXPECT_THAT(CapturedStderrLines(), ElementsAre(kDuplicateResponse, kDuplicateResponse));
  EXPECT_EQ(call.response(), first);
  EXPECT_EQ(Counters().rejected_responses, 0);
}

TEST_F(BinaryMessengerTest, ResponseAfterShutdownIsDroppedSilently) {
  KeepReplies();
  testing_ui::UiCall call = SendFromUi(engine_, "c", {1});
  FlutterStandinUiShutdownEngine(engine_);
  EXPECT_FALSE(FlutterDesktopMessengerIsAvailable(messenger()->messenger()));

  StartCapturingStderr();
  const Bytes answer{1};
  replies_[0](answer.data(), answer.size());
  EXPECT_THAT(CapturedStderrLines(), IsEmpty());
  EXPECT_TRUE(call.abandoned());
  EXPECT_EQ(call.response(), std::nullopt);
  EXPECT_EQ(Counters().dropped_responses, 0);
}

TEST_F(BinaryMessengerTest, ReplyKeepsTheMessengerAliveAfterTheEngineIsDestroyed) {
  KeepReplies();
  testing_ui::UiCall call = SendFromUi(engine_, "c", {1});
  const std::int32_t live_before = Counters().live_messengers;
  controller_.reset();
  EXPECT_EQ(Counters().engines_ended, 1);
  EXPECT_EQ(Counters().live_messengers, live_before);

  StartCapturingStderr();
  const Bytes answer{1};
  replies_[0](answer.data(), answer.size());
  EXPECT_THAT(CapturedStderrLines(), IsEmpty());
  EXPECT_TRUE(call.abandoned());

  replies_.clear();
  EXPECT_EQ(Counters().live_messengers, live_before - 1);
}

TEST_F(BinaryMessengerTest, EachReceivedMessageHoldsOneMessengerReferenceWhileItsReplyLives) {
  KeepReplies();
  FlutterDesktopMessengerRef handle = messenger()->messenger();
  ASSERT_EQ(FlutterStandinMessengerReferenceCount(handle), 1);

  testing_ui::UiCall first = SendFromUi(engine_, "c", {1});
  testing_ui::UiCall second = SendFromUi(engine_, "c", {2});
  EXPECT_EQ(FlutterStandinMessengerReferenceCount(handle), 3);
  ReplyFunction copy = replies_[0];
  EXPECT_EQ(FlutterStandinMessengerReferenceCount(handle), 3);

  replies_[0](nullptr, 0);  // answering does not release; dropping the last copy does
  EXPECT_EQ(FlutterStandinMessengerReferenceCount(handle), 3);
  replies_.erase(replies_.begin());
  EXPECT_EQ(FlutterStandinMessengerReferenceCount(handle), 3);
  copy = nullptr;
  EXPECT_EQ(FlutterStandinMessengerReferenceCount(handle), 2);
  replies_.clear();
  EXPECT_EQ(FlutterStandinMessengerReferenceCount(handle), 1);
}

TEST_F(BinaryMessengerTest, ReplyFromAnotherThreadReachesTheUi) {
  KeepReplies();
  testing_ui::UiCall call = SendFromUi(engine_, "c", {1});
  std::thread worker([reply = replies_[0]] {
    const Bytes answer{4, 2};
    reply(answer.data(), answer.size());
  });
  EXPECT_TRUE(call.Wait());
  worker.join();
  EXPECT_EQ(call.response(), (Bytes{4, 2}));
}

// The messenger's lock keeps a reply on another thread and the engine's end
// apart: whichever comes first, the UI sees a response or an abandoned call,
// and nothing touches the ended engine.
TEST_F(BinaryMessengerTest, ReplyFromAnotherThreadRacingTheEngineEnd) {
  KeepReplies();
  testing_ui::UiCall call = SendFromUi(engine_, "c", {1});
  std::thread worker([reply = std::move(replies_[0])] {
    const Bytes answer{7};
    reply(answer.data(), answer.size());
  });
  replies_.clear();
  controller_.reset();
  worker.join();
  EXPECT_NE(call.response().has_value(), call.abandoned());
  EXPECT_EQ(Counters().dropped_responses, 0);
  EXPECT_EQ(Counters().rejected_responses, 0);
}

TEST_F(BinaryMessengerTest, SendWithoutReplyReachesTheUiAndAsksForNothing) {
  const Bytes message{3, 1, 4};
  messenger()->Send("out", message.data(), message.size());
  messenger()->Send("out", nullptr, 0);
  std::vector<testing_ui::HostMessage> sent = TakeHostMessages(engine_, "out");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].bytes, message);
  EXPECT_EQ(sent[0].reply_id, 0u);
  EXPECT_EQ(sent[1].bytes, Bytes{});
}

TEST_F(BinaryMessengerTest, SendWithReplyGetsTheUiAnswerOnce) {
  std::vector<Bytes> answers;
  const Bytes message{5};
  messenger()->Send("out", message.data(), message.size(),
                    [&answers](const std::uint8_t* bytes, std::size_t size) {
                      answers.emplace_back(bytes, bytes + size);
                    });
  std::vector<testing_ui::HostMessage> sent = TakeHostMessages(engine_, "out");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, message);
  ASSERT_NE(sent[0].reply_id, 0u);

  const Bytes answer{6, 6};
  EXPECT_TRUE(FlutterStandinUiReplyToHost(engine_, sent[0].reply_id, answer.data(), answer.size()));
  EXPECT_FALSE(FlutterStandinUiReplyToHost(engine_, sent[0].reply_id, answer.data(), answer.size()));
  EXPECT_THAT(answers, ElementsAre(answer));
}

// The reply's captures show whether the copy the messenger made was freed.
TEST_F(BinaryMessengerTest, RefusedSendWithReplyNeverCallsTheReplyAndFreesIt) {
  auto token = std::make_shared<int>(0);
  bool called = false;
  FlutterStandinUiShutdownEngine(engine_);
  const Bytes message{1};
  messenger()->Send("out", message.data(), message.size(),
                    [token, &called](const std::uint8_t*, std::size_t) { called = true; });
  EXPECT_FALSE(called);
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_EQ(FlutterStandinUiHostMessageCount(engine_, nullptr), 0u);
}

TEST_F(BinaryMessengerTest, SendWithReplyLeftUnansweredAtEngineEndGetsAnEmptyReply) {
  auto token = std::make_shared<int>(0);
  std::vector<Bytes> answers;
  const Bytes message{1};
  messenger()->Send("out", message.data(), message.size(),
                    [token, &answers](const std::uint8_t* bytes, std::size_t size) {
                      answers.emplace_back(bytes, bytes + size);
                    });
  EXPECT_EQ(token.use_count(), 2);
  controller_.reset();
  EXPECT_THAT(answers, ElementsAre(Bytes{}));
  EXPECT_EQ(token.use_count(), 1);
}

struct HandlerStep {
  const char* action;          // "a", "b": install that handler; "-": remove
  const char* expect_receiver; // who gets the next message; "" for nobody
};

void PrintTo(const HandlerStep& step, std::ostream* os) { *os << step.action; }

class HandlerTableTest : public BinaryMessengerTest,
                         public ::testing::WithParamInterface<std::vector<HandlerStep>> {};

TEST_P(HandlerTableTest, TheLatestHandlerOfAChannelReceives) {
  std::string receiver;
  auto handler = [&receiver](std::string name) -> ChannelHandler {
    return [&receiver, name](const std::uint8_t*, std::size_t, ReplyFunction reply) {
      receiver = name;
      reply(nullptr, 0);
    };
  };
  for (const HandlerStep& step : GetParam()) {
    const std::string action = step.action;
    messenger()->SetChannelHandler("c", action == "-" ? ChannelHandler() : handler(action));
    receiver.clear();
    testing_ui::UiCall call = SendFromUi(engine_, "c", {1});
    EXPECT_EQ(receiver, step.expect_receiver) << "after " << action;
    EXPECT_EQ(call.delivered(), !receiver.empty());
    EXPECT_EQ(call.response(), Bytes{});  // either answers with an empty response
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, HandlerTableTest,
    ::testing::Values(std::vector<HandlerStep>{{"a", "a"}, {"b", "b"}},
                      std::vector<HandlerStep>{{"a", "a"}, {"-", ""}, {"b", "b"}},
                      std::vector<HandlerStep>{{"-", ""}, {"-", ""}},
                      std::vector<HandlerStep>{{"a", "a"}, {"a", "a"}, {"-", ""}}));

TEST_F(BinaryMessengerTest, ChannelNamesCompareByExactBytes) {
  bool lower_called = false;
  messenger()->SetChannelHandler(
      "fernhollow/app", [&](const std::uint8_t*, std::size_t, ReplyFunction reply) {
        lower_called = true;
        reply(nullptr, 0);
      });
  testing_ui::UiCall other = SendFromUi(engine_, "Fernhollow/app", {1});
  EXPECT_FALSE(other.delivered());
  EXPECT_FALSE(lower_called);
  testing_ui::UiCall same = SendFromUi(engine_, "fernhollow/app", {1});
  EXPECT_TRUE(same.delivered());
  EXPECT_TRUE(lower_called);
}

// Nothing thrown by a handler may reach the library: the UI gets the empty
// response of a method nobody implements (unless the handler answered before
// it threw), one diagnostic names the channel, and the reply's messenger
// reference is given back.
TEST_F(BinaryMessengerTest, HandlerThatThrowsIsAnsweredWithAnEmptyResponse) {
  struct Case {
    const char* name;
    bool answer_first;
    std::function<void()> fail;
    const char* diagnostic;
  };
  const Case cases[] = {
      {"wrong kind", false, [] { static_cast<void>(std::get<std::string>(EncodableValue(1))); },
       "Exception in the handler of channel c: "},
      {"not a std::exception", false, [] { throw 42; },
       "Exception in the handler of channel c: unknown exception"},
      {"after answering", true, [] { throw std::runtime_error("late"); },
       "Exception in the handler of channel c: late"},
  };
  const std::int32_t references = FlutterStandinMessengerReferenceCount(messenger()->messenger());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    messenger()->SetChannelHandler("c",
                                   [&c](const std::uint8_t*, std::size_t, ReplyFunction reply) {
                                     const Bytes answer{7};
                                     if (c.answer_first) reply(answer.data(), answer.size());
                                     c.fail();
                                   });
    StartCapturingStderr();
    std::optional<testing_ui::UiCall> call;
    EXPECT_NO_THROW(call.emplace(SendFromUi(engine_, "c", {1})));
    const std::vector<std::string> lines = CapturedStderrLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::StartsWith(c.diagnostic));
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->response(), c.answer_first ? Bytes{7} : Bytes{});
    EXPECT_EQ(Counters().rejected_responses, 0);
    EXPECT_EQ(FlutterStandinMessengerReferenceCount(messenger()->messenger()), references);
  }
}

TEST_F(BinaryMessengerTest, ReplyCallbackThatThrowsIsReportedAndDropped) {
  auto token = std::make_shared<int>(0);
  const Bytes message{5};
  messenger()->Send(
      "out", message.data(), message.size(),
      [token](const std::uint8_t*, std::size_t) { throw std::runtime_error("reply broke"); });
  std::vector<testing_ui::HostMessage> sent = TakeHostMessages(engine_, "out");
  ASSERT_EQ(sent.size(), 1u);
  StartCapturingStderr();
  const Bytes answer{6};
  bool delivered = false;
  EXPECT_NO_THROW(delivered = FlutterStandinUiReplyToHost(engine_, sent[0].reply_id, answer.data(),
                                                          answer.size()));
  EXPECT_TRUE(delivered);
  EXPECT_THAT(CapturedStderrLines(),
              ElementsAre("Exception in the reply to a sent message: reply broke"));
  EXPECT_EQ(token.use_count(), 1);
}

#if !defined(NDEBUG) && GTEST_HAS_DEATH_TEST && !defined(_WIN32)
// Debug builds stop at once when the messenger, a channel or a sink is used
// off the thread that made it; the reply of a message may go from anywhere.
TEST_F(BinaryMessengerTest, UseFromAnotherThreadStopsTheProcessInDebugBuilds) {
  // Forked where it stands: a child cloned to start afresh does not survive
  // AddressSanitizer's detection of stack use after return. The fixture's
  // engine has an idle thread of its own, which holds no lock the child
  // needs, so GoogleTest's warning about forking with threads is harmless.
  GTEST_FLAG_SET(death_test_style, "fast");
  MethodChannel method_channel(messenger(), "m", &StandardMethodCodec::SharedInstance());
  EventChannel event_channel(messenger(), "e", &StandardMethodCodec::SharedInstance());
  EventChannel::EventSinkImplementation sink(messenger(), "e",
                                             &StandardMethodCodec::SharedInstance());
  auto on_other_thread = [](const std::function<void()>& use) {
    std::thread([&use] { use(); }).join();
  };
  const std::pair<const char*, std::function<void()>> uses[] = {
      {"BinaryMessengerImpl::Send", [&] { messenger()->Send("out", nullptr, 0); }},
      {"BinaryMessengerImpl::SetChannelHandler",
       [&] { messenger()->SetChannelHandler("c", nullptr); }},
      {"MethodChannel::SetMethodHandler", [&] { method_channel.SetMethodHandler(nullptr); }},
      {"EventChannel::AttachStreamHandler", [&] { event_channel.AttachStreamHandler(nullptr); }},
      {"EventSink::Success", [&] { sink.Success(); }},
      {"EventSink::Error", [&] { sink.Error("e", "E.", nullptr); }},
      {"EventSink::CloseStream", [&] { sink.CloseStream(); }},
  };
  for (const auto& [what, use] : uses) {
    EXPECT_DEATH(on_other_thread(use), std::string(what) + " called on another thread") << what;
    use();  // on this thread: fine
  }

  // A reply may be given from any thread.
  KeepReplies();
  testing_ui::UiCall call = SendFromUi(engine_, "c", {1});
  ASSERT_EQ(replies_.size(), 1u);
  std::thread([this] { replies_[0](nullptr, 0); }).join();
  EXPECT_EQ(call.response(), Bytes{});
}
#endif

}  // namespace
}  // namespace flutter
