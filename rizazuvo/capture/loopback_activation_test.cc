#include "rizazuvo/capture/loopback_activation.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rizazuvo/capture/capture_platform.h"

namespace {

using std::chrono::milliseconds;

constexpr Hresult kFileNotFound = static_cast<Hresult>(0x80070002u);
constexpr Hresult kNoInterface = static_cast<Hresult>(0x80004002u);
constexpr milliseconds kLongWait{60000};  // only a fault waits it out

// Live references on the one fake audio client.
struct ClientReferences {
  std::atomic<int> live{0};
};

class FakeClient : public AudioClientReference {
 public:
  explicit FakeClient(ClientReferences& refs) : refs_(refs) { ++refs_.live; }
  ~FakeClient() override { --refs_.live; }
  std::unique_ptr<AudioClientReference> AddReference() const override {
    return std::make_unique<FakeClient>(refs_);
  }

 private:
  ClientReferences& refs_;
};

// What the system's side of one activation does, and what it was asked.
struct Script {
  Hresult begin = kSOk;
  Hresult get_result = kSOk;         // GetActivateResult's own status
  Hresult activation = kSOk;         // the activation's result
  bool activated_object = true;      // whether an object comes with it
  Hresult query = kSOk;              // its query for the audio client
  bool query_hands_out = true;       // a successful query gives the client

  ClientReferences clients;
  std::atomic<int> live_operations{0};
  std::atomic<int> live_objects{0};
  std::vector<std::u16string> paths;
  std::vector<ProcessLoopbackParams> params;
};

class FakeObject : public ActivatedObject {
 public:
  explicit FakeObject(Script& script) : script_(script) { ++script_.live_objects; }
  ~FakeObject() override { --script_.live_objects; }
  Hresult QueryAudioClient(std::unique_ptr<AudioClientReference>* client) override {
    if (Succeeded(script_.query) && script_.query_hands_out) {
      *client = std::make_unique<FakeClient>(script_.clients);
    }
    return script_.query;
  }

 private:
  Script& script_;
};

class FakeOperation : public ActivationOperation {
 public:
  // `counted`: the one handed to the waiting side, which must release it.
  FakeOperation(Script& script, bool counted) : script_(script), counted_(counted) {
    if (counted_) ++script_.live_operations;
  }
  ~FakeOperation() override {
    if (counted_) --script_.live_operations;
  }
  Hresult GetActivateResult(Hresult* activate_result,
                            std::unique_ptr<ActivatedObject>* activated) override {
    if (Failed(script_.get_result)) return script_.get_result;
    *activate_result = script_.activation;
    if (script_.activated_object) *activated = std::make_unique<FakeObject>(script_);
    return script_.get_result;
  }

 private:
  Script& script_;
  const bool counted_;
};

enum class When { kAtOnce, kLate, kNever };

// Completes on a thread of its own, as the system does, at the chosen time.
class FakeStarter : public ActivationStarter {
 public:
  FakeStarter(Script& script, ActivationCompletion& completion, When when,
              milliseconds delay = milliseconds(0))
      : script_(script), completion_(completion), when_(when), delay_(delay) {}
  ~FakeStarter() override { Join(); }

  Hresult BeginActivation(const Utf16Char* device_path, const ProcessLoopbackParams& params,
                          std::unique_ptr<ActivationOperation>* operation) override {
    std::u16string path;
    for (const Utf16Char* c = device_path; *c != 0; ++c) path.push_back(static_cast<char16_t>(*c));
    script_.paths.push_back(path);
    script_.params.push_back(params);
    if (Failed(script_.begin)) return script_.begin;
    *operation = std::make_unique<FakeOperation>(script_, true);
    if (when_ == When::kAtOnce) {
      // Before ActivateAudioInterfaceAsync has even returned.
      FakeOperation own(script_, false);
      completion_.Complete(own);
    } else if (when_ == When::kLate) {
      thread_ = std::thread([this] {
        std::this_thread::sleep_for(delay_);
        FakeOperation own(script_, false);
        completion_.Complete(own);
      });
    }
    return kSOk;
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  Script& script_;
  ActivationCompletion& completion_;
  const When when_;
  const milliseconds delay_;
  std::thread thread_;
};

std::unique_ptr<ActivationCompletion> NewCompletion() {
  std::unique_ptr<WaitableEvent> event;
  const Hresult hr = WaitableEvent::Create(WaitableEvent::ResetPolicy::kAutomatic, &event);
  return std::make_unique<ActivationCompletion>(std::move(event), hr);
}

TEST(LoopbackActivationTest, AsksForTheProcessLoopbackDeviceWithTheProcessTreeParameters) {
  Script script;
  auto completion = NewCompletion();
  FakeStarter starter(script, *completion, When::kAtOnce);
  std::unique_ptr<AudioClientReference> client;
  ASSERT_EQ(completion->ActivateAndWait(starter, 4242, kLongWait, &client), kSOk);
  ASSERT_EQ(script.paths.size(), 1u);
  EXPECT_EQ(script.paths[0], u"VAD\\Process_Loopback");
  EXPECT_EQ(script.params[0], (ProcessLoopbackParams{1, 4242, 0}));
}

TEST(LoopbackActivationTest, CompletionAtOnceOrLateHandsOutAReferenceOfItsOwn) {
  for (const When when : {When::kAtOnce, When::kLate}) {
    SCOPED_TRACE(when == When::kAtOnce ? "at once" : "late");
    Script script;
    auto completion = NewCompletion();
    FakeStarter starter(script, *completion, when, milliseconds(50));
    std::unique_ptr<AudioClientReference> client;
    EXPECT_EQ(completion->ActivateAndWait(starter, 7, kLongWait, &client), kSOk);
    ASSERT_NE(client, nullptr);
    starter.Join();
    // The caller's reference and the completion's own; the operation and
    // the activated object are released.
    EXPECT_EQ(script.clients.live.load(), 2);
    EXPECT_EQ(script.live_operations.load(), 0);
    EXPECT_EQ(script.live_objects.load(), 0);
    completion.reset();
    EXPECT_EQ(script.clients.live.load(), 1);
    client.reset();
    EXPECT_EQ(script.clients.live.load(), 0);
  }
}

TEST(LoopbackActivationTest, NoCompletionWithinTheWaitIsATimeoutAndALateOneStaysHarmless) {
  Script script;
  auto completion = NewCompletion();
  FakeStarter starter(script, *completion, When::kLate, milliseconds(300));
  std::unique_ptr<AudioClientReference> client;
  EXPECT_EQ(completion->ActivateAndWait(starter, 7, milliseconds(20), &client),
            static_cast<Hresult>(0x80070102u));
  EXPECT_EQ(client, nullptr);
  EXPECT_EQ(script.live_operations.load(), 0);  // ours released at once
  // The system completes afterwards into the object it still holds.
  starter.Join();
  EXPECT_EQ(script.clients.live.load(), 1);
  completion.reset();
  EXPECT_EQ(script.clients.live.load(), 0);
}

TEST(LoopbackActivationTest, NeverCompletingIsATimeout) {
  Script script;
  auto completion = NewCompletion();
  FakeStarter starter(script, *completion, When::kNever);
  std::unique_ptr<AudioClientReference> client;
  EXPECT_EQ(completion->ActivateAndWait(starter, 7, milliseconds(20), &client),
            kWaitTimeoutStatus);
  EXPECT_EQ(client, nullptr);
  EXPECT_EQ(script.live_operations.load(), 0);
}

// Each failure of the activation reaches the waiting side unchanged, and
// the completion signals it after a failure too (so no failure is a time-out).
TEST(LoopbackActivationTest, EachFailureIsTheResult) {
  struct Case {
    const char* name;
    void (*inject)(Script&);
    Hresult expected;
  };
  const Case cases[] = {
      {"start", [](Script& s) { s.begin = kEInvalidArg; }, kEInvalidArg},
      {"result query", [](Script& s) { s.get_result = kEFail; }, kEFail},
      {"activation", [](Script& s) { s.activation = kFileNotFound; }, kFileNotFound},
      {"client query", [](Script& s) { s.query = kNoInterface; }, kNoInterface},
      {"no object", [](Script& s) { s.activated_object = false; }, kEPointer},
      {"query without client", [](Script& s) { s.query_hands_out = false; }, kEPointer},
  };
  for (const Case& c : cases) {
    for (const When when : {When::kAtOnce, When::kLate}) {
      SCOPED_TRACE(c.name);
      Script script;
      c.inject(script);
      auto completion = NewCompletion();
      FakeStarter starter(script, *completion, when, milliseconds(20));
      std::unique_ptr<AudioClientReference> client;
      EXPECT_EQ(completion->ActivateAndWait(starter, 7, kLongWait, &client), c.expected);
      EXPECT_EQ(client, nullptr);
      starter.Join();
      completion.reset();
      EXPECT_EQ(script.clients.live.load(), 0);
      EXPECT_EQ(script.live_operations.load(), 0);
      EXPECT_EQ(script.live_objects.load(), 0);
    }
  }
}

TEST(LoopbackActivationTest, MissingEventIsReportedWithoutStartingAnActivation) {
  Script script;
  for (const Hresult creation : {kEOutOfMemory, kSOk}) {
    ActivationCompletion completion(nullptr, creation);
    FakeStarter starter(script, completion, When::kAtOnce);
    std::unique_ptr<AudioClientReference> client;
    // A creation that claimed success without an event is still a failure.
    EXPECT_EQ(completion.ActivateAndWait(starter, 7, kLongWait, &client),
              creation == kSOk ? kEFail : creation);
  }
  EXPECT_TRUE(script.paths.empty());
}

TEST(LoopbackActivationTest, WaitStatusMapping) {
  const Hresult kAccessDenied = static_cast<Hresult>(0x80070005u);
  struct Case {
    WaitOutcome wait;
    Hresult stored;
    bool has_client;
    Hresult expected;
  };
  const Case cases[] = {
      {WaitOutcome::TimedOut(), kSOk, true, static_cast<Hresult>(0x80070102u)},
      {WaitOutcome::FailedWith(static_cast<Hresult>(0x80070006u)), kSOk, true,
       static_cast<Hresult>(0x80070006u)},
      {WaitOutcome::FailedWith(kSOk), kSOk, true, kEFail},  // never a success
      {WaitOutcome::Signalled(), kAccessDenied, false, kAccessDenied},
      {WaitOutcome::Signalled(), kSOk, false, kEPointer},
      {WaitOutcome::Signalled(), kSOk, true, kSOk},
      {WaitOutcome::Signalled(), kSFalse, true, kSOk},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ActivationWaitStatus(c.wait, c.stored, c.has_client), c.expected)
        << static_cast<int>(c.wait.kind) << " " << c.stored;
  }
}

// Each attempt's settings and the scripted outcome, in order.
TEST(LoopbackActivationTest, RefusedConverterQualityIsRetriedOnceWithoutIt) {
  const Hresult kInvalidArg = static_cast<Hresult>(0x80070057u);
  const Hresult kUnsupportedFormat = static_cast<Hresult>(0x88890008u);
  const std::uint32_t with_flag = kAppLoopbackClientSettings.stream_flags;
  const std::uint32_t without_flag = with_flag & ~kStreamFlagsSrcDefaultQuality;
  ASSERT_NE(with_flag, without_flag);
  struct Case {
    const char* name;
    std::uint32_t requested_flags;
    std::vector<LoopbackAttempt> outcomes;  // one per attempt the case allows
    std::vector<std::uint32_t> tried_flags;
    Hresult expected;
  };
  const Case cases[] = {
      {"accepted at once", with_flag, {{kSOk, false}}, {with_flag}, kSOk},
      {"refused, then accepted without the flag",
       with_flag,
       {{kInvalidArg, true}, {kSOk, false}},
       {with_flag, without_flag},
       kSOk},
      {"refused both times: the second status",
       with_flag,
       {{kInvalidArg, true}, {kUnsupportedFormat, true}},
       {with_flag, without_flag},
       kUnsupportedFormat},
      // The activation itself failing says nothing about the flag, and a
      // second one would only double a wait that may have taken seconds.
      {"activation failed", with_flag, {{kFileNotFound, false}}, {with_flag}, kFileNotFound},
      {"activation timed out",
       with_flag,
       {{kWaitTimeoutStatus, false}},
       {with_flag},
       kWaitTimeoutStatus},
      {"refused without the flag: nothing to leave out",
       without_flag,
       {{kInvalidArg, true}},
       {without_flag},
       kInvalidArg},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioClientSettings requested = kAppLoopbackClientSettings;
    requested.stream_flags = c.requested_flags;
    std::vector<AudioClientSettings> tried;
    const Hresult result =
        OpenLoopbackWithFallback(requested, [&](const AudioClientSettings& settings) {
          tried.push_back(settings);
          return tried.size() <= c.outcomes.size() ? c.outcomes[tried.size() - 1]
                                                   : LoopbackAttempt{kEUnexpected, false};
        });
    EXPECT_EQ(result, c.expected);
    ASSERT_EQ(tried.size(), c.tried_flags.size());
    for (std::size_t i = 0; i < tried.size(); ++i) {
      EXPECT_EQ(tried[i].stream_flags, c.tried_flags[i]) << i;
      // Only the flag changes between the attempts.
      AudioClientSettings same = tried[i];
      same.stream_flags = requested.stream_flags;
      EXPECT_EQ(same, requested) << i;
    }
  }
}

}  // namespace
