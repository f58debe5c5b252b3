#include "app_channel/app_integration.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app_channel/fake_host_shell.h"
#include "base/utf.h"
#include "messaging/binary_messenger.h"
#include "standin/standin_ui.h"

namespace {

using namespace std::string_literals;
using Bytes = std::vector<std::uint8_t>;
using ShellCall = FakeHostShell::Call;

// The standard message format, written out by hand so that the bytes the
// host puts on the wire are checked independently of its codec. Every
// length here is below 254 and fits the one-byte size form.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
Bytes Str(std::string_view text) {
  Bytes out{7, static_cast<std::uint8_t>(text.size())};
  out.insert(out.end(), text.begin(), text.end());
  return out;
}
const Bytes kNull{0};
Bytes Int32(std::uint8_t value) { return {3, value, 0, 0, 0}; }
Bytes List(std::initializer_list<Bytes> items) {
  Bytes out{12, static_cast<std::uint8_t>(items.size())};
  for (const Bytes& item : items) out.insert(out.end(), item.begin(), item.end());
  return out;
}
Bytes Map(std::initializer_list<std::pair<Bytes, Bytes>> entries) {
  Bytes out{13, static_cast<std::uint8_t>(entries.size())};
  for (const auto& [key, value] : entries) {
    out.insert(out.end(), key.begin(), key.end());
    out.insert(out.end(), value.begin(), value.end());
  }
  return out;
}
Bytes Call(std::string_view method, const Bytes& arguments = kNull) {
  return Cat({Str(method), arguments});
}
Bytes Success(const Bytes& value = kNull) { return Cat({{0}, value}); }
Bytes Error(std::string_view code, std::string_view message) {
  return Cat({{1}, Str(code), Str(message), kNull});
}
Bytes AuthEvent(std::string_view link) {
  return Success(Map({{Str("type"), Str("auth_callback")}, {Str("url"), Str(link)}}));
}

void CopyBytes(const std::uint8_t* bytes, std::size_t size, void* user_data) {
  auto* out = static_cast<Bytes*>(user_data);
  out->assign(bytes, bytes + size);
}

HWND FakeWindow() { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x1234)); }

constexpr char kLink[] = "fernhollow-recorder://auth/callback?code=abc&state=1";
constexpr char kOtherLink[] = "fernhollow-recorder://auth/callback?code=xyz&state=2";

// One running engine of the stand-in with the app channels on its messenger;
// the test plays the UI.
class AppIntegrationTest : public ::testing::Test {
 protected:
  struct Response {
    bool answered = false;
    Bytes bytes;
    std::uint64_t sequence = 0;
  };
  struct Event {
    Bytes bytes;
    std::uint64_t sequence = 0;
  };

  void Start(PendingDeepLink initial_link = std::nullopt) {
    const FlutterDesktopPathChar no_path[] = {0};
    const Utf16String app = ToUtf16(FLUTTER_STANDIN_TEST_APP);
    const FlutterDesktopEngineProperties properties{no_path, no_path, app.c_str(), "",
                                                    0,       nullptr, 0,           0};
    engine_ = FlutterDesktopEngineCreate(&properties);
    ASSERT_NE(engine_, nullptr);
    controller_ = FlutterDesktopViewControllerCreate(640, 480, engine_);
    // A failed creation has ended the engine: nothing may reach it after.
    if (controller_ == nullptr) engine_ = nullptr;
    ASSERT_NE(controller_, nullptr);
    messenger_ =
        std::make_unique<flutter::BinaryMessengerImpl>(FlutterDesktopEngineGetMessenger(engine_));
    auto shell = std::make_unique<FakeHostShell>();
    shell_ = shell.get();
    app_ = std::make_unique<AppIntegration>(std::move(shell), std::move(initial_link));
    app_->CreateChannels(messenger_.get(), FakeWindow());
  }

  // As the engine host window does: the engine goes before the channels.
  void TearDown() override {
    if (controller_ != nullptr) FlutterDesktopViewControllerDestroy(controller_);
    messenger_.reset();
    app_.reset();
  }

  Response Send(const char* channel, const Bytes& message) {
    Response response;
    FlutterStandinUiCallRef call =
        FlutterStandinUiSend(engine_, channel, message.data(), message.size());
    EXPECT_NE(call, nullptr);
    if (call == nullptr) return response;
    response.answered = FlutterStandinUiCallResponse(call, CopyBytes, &response.bytes);
    response.sequence = FlutterStandinUiCallSequence(call);
    FlutterStandinUiCallRelease(call);
    return response;
  }
  Response CallApp(const Bytes& message) { return Send(kAppChannelName, message); }
  Response Listen() { return Send(kAppEventsChannelName, Call("listen")); }
  Response Cancel() { return Send(kAppEventsChannelName, Call("cancel")); }

  // Every event the host sent since the last look, oldest first.
  std::vector<Event> TakeEvents() {
    std::vector<Event> events;
    Event event;
    std::uint64_t reply_id = 1;
    while (FlutterStandinUiTakeHostMessage(engine_, kAppEventsChannelName, CopyBytes, &event.bytes,
                                           &reply_id, &event.sequence)) {
      EXPECT_EQ(reply_id, 0u) << "events expect no reply";
      events.push_back(event);
    }
    EXPECT_EQ(FlutterStandinUiHostMessageCount(engine_, nullptr), 0u)
        << "no message on another channel";
    return events;
  }
  std::vector<Bytes> TakeEventBytes() {
    std::vector<Bytes> bytes;
    for (Event& event : TakeEvents()) bytes.push_back(std::move(event.bytes));
    return bytes;
  }

  Bytes Consume() {
    Response response = CallApp(Call("consumePendingAuthCallback"));
    EXPECT_TRUE(response.answered);
    return response.bytes;
  }

  FlutterDesktopEngineRef engine_ = nullptr;
  FlutterDesktopViewControllerRef controller_ = nullptr;
  std::unique_ptr<flutter::BinaryMessengerImpl> messenger_;
  FakeHostShell* shell_ = nullptr;
  std::unique_ptr<AppIntegration> app_;
};

// --- "fernhollow/app" --------------------------------------------------------

TEST_F(AppIntegrationTest, OpenExternalUrlRejectsArgumentsWithoutAUrl) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const Bytes https = Str("https://example.com/");
  const struct {
    const char* name;
    Bytes arguments;
    Bytes reply;
  } kCases[] = {
      {"null", kNull, Error("bad_args", "Expected a url argument.")},
      {"list", List({https}), Error("bad_args", "Expected a url argument.")},
      {"string", https, Error("bad_args", "Expected a url argument.")},
      {"empty map", Map({}), Error("bad_args", "Expected a url argument.")},
      {"other key", Map({{Str("link"), https}}), Error("bad_args", "Expected a url argument.")},
      {"key in capitals", Map({{Str("URL"), https}}),
       Error("bad_args", "Expected a url argument.")},
      {"key as bytes", Map({{Bytes{8, 3, 'u', 'r', 'l'}, https}}),
       Error("bad_args", "Expected a url argument.")},
      {"url 42", Map({{Str("url"), Int32(42)}}),
       Error("bad_args", "Expected a non-empty url argument.")},
      {"url null", Map({{Str("url"), kNull}}),
       Error("bad_args", "Expected a non-empty url argument.")},
      {"url empty", Map({{Str("url"), Str("")}}),
       Error("bad_args", "Expected a non-empty url argument.")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Response response = CallApp(Call("openExternalUrl", c.arguments));
    EXPECT_TRUE(response.answered);
    EXPECT_EQ(response.bytes, c.reply);
  }
  EXPECT_TRUE(shell_->calls.empty());
}

TEST_F(AppIntegrationTest, OpenExternalUrlOpensTheTargetAsGiven) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string url = "https://example.com/s\xC3\xB8k?q=\xE2\x82\xAC";
  const Response response =
      CallApp(Call("openExternalUrl", Map({{Str("url"), Str(url)}, {Str("extra"), Int32(1)}})));
  EXPECT_EQ(response.bytes, Success());
  EXPECT_EQ(shell_->calls, std::vector<ShellCall>({{ShellCall::Kind::kOpenTarget, ToUtf16(url)}}));
}

TEST_F(AppIntegrationTest, OpenExternalUrlReportsATargetThatCannotBeOpened) {
  ASSERT_NO_FATAL_FAILURE(Start());
  shell_->fail_open = true;
  const Response response =
      CallApp(Call("openExternalUrl", Map({{Str("url"), Str("nosuchscheme:nothing")}})));
  EXPECT_EQ(response.bytes, Error("open_failed", "Unable to open external URL."));
  EXPECT_EQ(shell_->calls.size(), 1u);
}

TEST_F(AppIntegrationTest, OpenExternalUrlNeverHandsTheShellAnAlteredTarget) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Invalid UTF-8 would reach the shell as an empty target, and a NUL would
  // cut the target short.
  const std::string kTargets[] = {"https://example.com/\xC0\xAF", "https://a.example\0.b"s};
  for (const std::string& target : kTargets) {
    const Response response = CallApp(Call("openExternalUrl", Map({{Str("url"), Str(target)}})));
    EXPECT_EQ(response.bytes, Error("open_failed", "Unable to open external URL."));
  }
  EXPECT_TRUE(shell_->calls.empty());
}

TEST_F(AppIntegrationTest, RestartAppStartsTheExecutableThenPostsTheClose) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const Response response = CallApp(Call("restartApp", List({Str("ignored")})));
  EXPECT_EQ(response.bytes, Success());
  EXPECT_EQ(shell_->calls, std::vector<ShellCall>({
                               {ShellCall::Kind::kExecutablePath, {}},
                               {ShellCall::Kind::kStartExecutable, shell_->executable_path},
                               {ShellCall::Kind::kPostClose, {}, FakeWindow()},
                           }));
}

TEST_F(AppIntegrationTest, RestartAppFailuresKeepTheAppRunning) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const struct {
    const char* name;
    bool fail_executable_path;
    bool fail_start;
    Bytes reply;
    std::size_t shell_calls;
  } kCases[] = {
      {"no executable path", true, false, Error("restart_failed", "Unable to locate executable."),
       1},
      {"start refused", false, true, Error("restart_failed", "Unable to relaunch the app."), 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    shell_->calls.clear();
    shell_->fail_executable_path = c.fail_executable_path;
    shell_->fail_start = c.fail_start;
    EXPECT_EQ(CallApp(Call("restartApp")).bytes, c.reply);
    EXPECT_EQ(shell_->calls.size(), c.shell_calls);
    for (const ShellCall& call : shell_->calls) {
      EXPECT_NE(call.kind, ShellCall::Kind::kPostClose);
    }
  }
}

TEST_F(AppIntegrationTest, ConsumePendingAuthCallbackHandsTheLinkOutOnce) {
  ASSERT_NO_FATAL_FAILURE(Start(kLink));
  EXPECT_EQ(Consume(), Success(Str(kLink)));
  EXPECT_EQ(Consume(), Success(kNull));
  EXPECT_FALSE(app_->pending_link.has_value());
  EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(AppIntegrationTest, OtherMethodNamesAreNotImplemented) {
  ASSERT_NO_FATAL_FAILURE(Start(kLink));
  for (const char* method :
       {"OpenExternalUrl", "restartapp", "consumePendingAuthCallbacks", "listen", ""}) {
    SCOPED_TRACE(method);
    const Response response = CallApp(Call(method));
    EXPECT_TRUE(response.answered);
    EXPECT_EQ(response.bytes, Bytes());
  }
  EXPECT_TRUE(shell_->calls.empty());
  EXPECT_EQ(app_->pending_link, kLink);
}

// --- "fernhollow/app/events" -------------------------------------------------

TEST_F(AppIntegrationTest, ColdStartLinkIsSentBeforeTheReplyToListen) {
  ASSERT_NO_FATAL_FAILURE(Start(kLink));
  const Response listen = Listen();
  EXPECT_EQ(listen.bytes, Success());
  const std::vector<Event> events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].bytes, AuthEvent(kLink));
  EXPECT_LT(events[0].sequence, listen.sequence);
  EXPECT_EQ(Consume(), Success(kNull));
}

TEST_F(AppIntegrationTest, ColdStartLinkConsumedFirstIsNotSentAtListen) {
  ASSERT_NO_FATAL_FAILURE(Start(kLink));
  EXPECT_EQ(Consume(), Success(Str(kLink)));
  EXPECT_EQ(Listen().bytes, Success());
  EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(AppIntegrationTest, HandOffWhileListeningIsSentAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Listen().bytes, Success());
  EXPECT_TRUE(TakeEvents().empty());
  // Any path after the prefix is still an auth callback.
  const std::string link = "fernhollow-recorder://settings/open";
  app_->AcceptDeepLink(link);
  EXPECT_EQ(TakeEventBytes(), std::vector<Bytes>({AuthEvent(link)}));
  EXPECT_EQ(Consume(), Success(kNull));
}

TEST_F(AppIntegrationTest, SameLinkHandedOffTwiceWhileListeningGivesTwoEvents) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Listen();
  app_->AcceptDeepLink(kLink);
  app_->AcceptDeepLink(kLink);
  EXPECT_EQ(TakeEventBytes(), std::vector<Bytes>({AuthEvent(kLink), AuthEvent(kLink)}));
}

TEST_F(AppIntegrationTest, HandOffsWithoutListenerKeepOnlyTheLatest) {
  ASSERT_NO_FATAL_FAILURE(Start(kLink));
  app_->AcceptDeepLink(kOtherLink);
  app_->AcceptDeepLink(kLink);
  app_->AcceptDeepLink(kOtherLink);
  EXPECT_TRUE(TakeEvents().empty());
  EXPECT_EQ(Listen().bytes, Success());
  EXPECT_EQ(TakeEventBytes(), std::vector<Bytes>({AuthEvent(kOtherLink)}));
  EXPECT_EQ(Consume(), Success(kNull));
}

TEST_F(AppIntegrationTest, ListenTwiceSendsEachLinkOnce) {
  ASSERT_NO_FATAL_FAILURE(Start(kLink));
  EXPECT_EQ(Listen().bytes, Success());
  EXPECT_EQ(Listen().bytes, Success());
  EXPECT_EQ(TakeEventBytes(), std::vector<Bytes>({AuthEvent(kLink)}));
  app_->AcceptDeepLink(kOtherLink);
  EXPECT_EQ(TakeEventBytes(), std::vector<Bytes>({AuthEvent(kOtherLink)}));
}

TEST_F(AppIntegrationTest, LinkAfterCancelWaitsForTheNextListen) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Listen().bytes, Success());
  EXPECT_EQ(Cancel().bytes, Success());
  app_->AcceptDeepLink(kLink);
  EXPECT_TRUE(TakeEvents().empty());
  EXPECT_EQ(app_->pending_link, kLink);
  const Response listen = Listen();
  EXPECT_EQ(listen.bytes, Success());
  const std::vector<Event> events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].bytes, AuthEvent(kLink));
  EXPECT_LT(events[0].sequence, listen.sequence);
  EXPECT_FALSE(app_->pending_link.has_value());
}

TEST_F(AppIntegrationTest, NewChannelsDropTheSinkOfTheEarlierOnes) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Listen();
  app_->CreateChannels(messenger_.get(), FakeWindow());
  EXPECT_EQ(app_->event_sink, nullptr);
  app_->AcceptDeepLink(kLink);
  EXPECT_TRUE(TakeEvents().empty());
  EXPECT_EQ(Consume(), Success(Str(kLink)));
}

}  // namespace
