#include "standin_app/engine_port.h"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace standin_app {
namespace {

// An engine that answers each message on its own "engine thread", echoing
// the bytes back, or holds the reply until told.
class FakeEngine {
 public:
  FakeEngine() {
    host.struct_size = sizeof host;
    host.abi_version = STANDIN_APP_ABI_VERSION;
    host.engine = reinterpret_cast<StandinAppEngineRef>(this);
    host.send = [](StandinAppEngineRef engine, const char* channel, const uint8_t* message,
                   size_t size, StandinAppReplyCallback reply, void* user_data) {
      auto* self = reinterpret_cast<FakeEngine*>(engine);
      if (self->refuse) return false;
      std::lock_guard<std::mutex> guard(self->mutex);
      self->channels.push_back(channel);
      std::vector<uint8_t> bytes(message, message + size);
      if (self->hold) {
        self->held.push_back({reply, user_data});
        return true;
      }
      self->threads.emplace_back([reply, user_data, bytes] {
        reply(kStandinAppReplyAnswered, bytes.data(), bytes.size(), user_data);
      });
      return true;
    };
    host.respond_to_host = [](StandinAppEngineRef engine, uint64_t id, const uint8_t*, size_t) {
      reinterpret_cast<FakeEngine*>(engine)->responses.push_back(id);
      return true;
    };
    host.get_view_metrics = [](StandinAppEngineRef, StandinAppViewMetrics* metrics) {
      metrics->width = 1280;
      metrics->height = 720;
      metrics->dpi = 96;
    };
    host.request_close = [](StandinAppEngineRef engine) {
      ++reinterpret_cast<FakeEngine*>(engine)->close_requests;
      return true;
    };
  }
  ~FakeEngine() {
    for (auto& t : threads) t.join();
  }
  void AbandonHeld() {
    std::vector<std::pair<StandinAppReplyCallback, void*>> taken;
    {
      std::lock_guard<std::mutex> guard(mutex);
      taken.swap(held);
    }
    for (auto& [reply, user_data] : taken) reply(kStandinAppReplyAbandoned, nullptr, 0, user_data);
  }
  std::size_t HeldCount() {
    std::lock_guard<std::mutex> guard(mutex);
    return held.size();
  }

  StandinAppHost host{};
  bool refuse = false;
  bool hold = false;
  int close_requests = 0;
  std::vector<std::string> channels;
  std::vector<uint64_t> responses;
  std::vector<std::pair<StandinAppReplyCallback, void*>> held;
  std::vector<std::thread> threads;
  std::mutex mutex;
};

class TestPort : public EnginePort {
 public:
  using EnginePort::EnginePort;
  std::string Screenshot(const std::string&) override { return ""; }
  bool FileExists(const std::string&) override { return false; }
};

TEST(EnginePort, RepliesComeBackFromTheEngineThreadInOrderWithHostMessages) {
  FakeEngine engine;
  TestPort port(&engine.host);
  EXPECT_EQ(port.ViewMetrics().width, 1280);

  StandinAppHostMessage message{sizeof message, "fernhollow/app/events", nullptr, 0, 7};
  port.OnHostMessage(message);

  Bytes response;
  std::uint64_t sequence = 0;
  EXPECT_EQ(
      port.Send("ch", {1, 2, 3}, Clock::now() + std::chrono::seconds(10), &response, &sequence),
      SendOutcome::kResponse);
  EXPECT_EQ(response, (Bytes{1, 2, 3}));
  EXPECT_EQ(engine.channels, std::vector<std::string>{"ch"});

  HostMessage taken;
  ASSERT_TRUE(port.NextHostMessage(Clock::time_point::min(), &taken));
  EXPECT_EQ(taken.channel, "fernhollow/app/events");
  EXPECT_TRUE(taken.bytes.empty());
  EXPECT_EQ(taken.reply_id, 7u);
  EXPECT_LT(taken.sequence, sequence);
  EXPECT_FALSE(port.NextHostMessage(Clock::now() + std::chrono::milliseconds(10), &taken));

  port.ReplyToHost(7);
  EXPECT_EQ(engine.responses, std::vector<uint64_t>{7});
  port.CloseWindow();
  EXPECT_EQ(engine.close_requests, 1);
}

TEST(EnginePort, RefusedTimedOutAndAbandonedSends) {
  FakeEngine engine;
  TestPort port(&engine.host);
  Bytes response;
  engine.refuse = true;
  EXPECT_EQ(port.Send("ch", {}, Clock::now() + std::chrono::seconds(1), &response, nullptr),
            SendOutcome::kNoResponse);
  engine.refuse = false;
  engine.hold = true;
  EXPECT_EQ(port.Send("ch", {1}, Clock::now() + std::chrono::milliseconds(20), &response, nullptr),
            SendOutcome::kTimeout);
  // The late reply still finds its holder.
  engine.AbandonHeld();

  std::thread sender([&] {
    Bytes late;
    EXPECT_EQ(port.Send("ch", {1}, Clock::now() + std::chrono::seconds(30), &late, nullptr),
              SendOutcome::kNoResponse);
  });
  while (engine.HeldCount() == 0) std::this_thread::yield();
  engine.AbandonHeld();
  sender.join();
}

TEST(EnginePort, StopEndsEveryWait) {
  FakeEngine engine;
  TestPort port(&engine.host);
  std::thread waiter([&] {
    InputEvent input;
    EXPECT_FALSE(port.WaitForInput(Clock::now() + std::chrono::hours(1), &input));
    HostMessage message;
    EXPECT_FALSE(port.NextHostMessage(Clock::now() + std::chrono::hours(1), &message));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  port.Stop();
  waiter.join();
  EXPECT_TRUE(port.EngineStopped());
  Bytes response;
  EXPECT_EQ(port.Send("ch", {1}, Clock::now() + std::chrono::seconds(1), &response, nullptr),
            SendOutcome::kNoResponse);
  EXPECT_TRUE(engine.channels.empty());
}

TEST(EnginePort, InputAndMetricsWakeTheUi) {
  FakeEngine engine;
  TestPort port(&engine.host);
  InputEvent key;
  key.kind = InputEvent::Kind::kCharacter;
  key.code_point = 'a';
  port.OnInput(key);
  InputEvent taken;
  ASSERT_TRUE(port.WaitForInput(Clock::now() + std::chrono::seconds(1), &taken));
  EXPECT_EQ(taken.code_point, static_cast<std::uint32_t>('a'));
  StandinAppViewMetrics metrics{sizeof metrics, 1600, 900, 120};
  port.OnViewMetrics(metrics);
  EXPECT_FALSE(
      port.WaitForInput(Clock::now() + std::chrono::seconds(5), &taken));  // woken, no input
  bool changed = false;
  EXPECT_EQ(port.ViewMetrics(&changed).dpi, 120u);
  EXPECT_TRUE(changed);
  port.ViewMetrics(&changed);
  EXPECT_FALSE(changed);
}

}  // namespace
}  // namespace standin_app
