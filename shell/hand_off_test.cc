#include "shell/hand_off.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;

TEST(HandOffPayloadTest, IsTheLinkAndOneNul) {
  const std::string link = "fernhollow-recorder://auth/callback?code=abc";
  const std::string payload = BuildHandOffPayload(link);
  ASSERT_EQ(payload.size(), link.size() + 1);
  EXPECT_EQ(payload.substr(0, link.size()), link);
  EXPECT_EQ(payload.back(), '\0');
  // What the sender builds, the receiver takes back unchanged.
  EXPECT_EQ(TakeHandOffLink(kHandOffTag, payload.data(), payload.size()), link);
}

TEST(HandOffPayloadTest, TagSpellsFnhw) {
  EXPECT_EQ(kHandOffTag, (std::uintptr_t{'F'} << 24) | ('N' << 16) | ('H' << 8) | 'W');
}

struct IntakeCase {
  const char* name;
  std::uintptr_t tag;
  std::string data;  // bytes sent; cbData is their count
  std::optional<std::string> link;
};

TEST(HandOffIntakeTest, TakesOnlyTaggedLinksAndDropsOneTrailingNul) {
  using std::string;
  const string link = "fernhollow-recorder://auth/callback?code=abc";
  const IntakeCase cases[] = {
      {"link and NUL", kHandOffTag, link + string(1, '\0'), link},
      {"link without NUL", kHandOffTag, link, link},
      {"two NULs keep one", kHandOffTag, link + string(2, '\0'), link + string(1, '\0')},
      {"interior NUL stays", kHandOffTag, string("fernhollow-recorder://a\0b\0", 26),
       string("fernhollow-recorder://a\0b", 25)},
      {"prefix alone", kHandOffTag, "fernhollow-recorder://", "fernhollow-recorder://"},
      {"NUL inside the prefix", kHandOffTag, string("fernhollow-recorder:/\0/x", 24), std::nullopt},
      {"web address", kHandOffTag, string("https://example.com/\0", 21), std::nullopt},
      {"prefix in capitals", kHandOffTag, "FERNHOLLOW-RECORDER://x", std::nullopt},
      {"shorter than the prefix", kHandOffTag, "fernhollow", std::nullopt},
      {"a single NUL", kHandOffTag, string(1, '\0'), std::nullopt},
      {"other tag", kHandOffTag + 1, link, std::nullopt},
      {"tag in the upper half of the field", kHandOffTag | (std::uintptr_t{1} << 63), link,
       std::nullopt},
      {"tag byte-swapped", 0x57484E46, link, std::nullopt},
  };
  for (const IntakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TakeHandOffLink(c.tag, c.data.data(), c.data.size()), c.link);
  }
}

TEST(HandOffIntakeTest, NoDataOrZeroLengthIsNotAHandOff) {
  const std::string link = "fernhollow-recorder://x";
  EXPECT_EQ(TakeHandOffLink(kHandOffTag, nullptr, link.size()), std::nullopt);
  EXPECT_EQ(TakeHandOffLink(kHandOffTag, link.data(), 0), std::nullopt);
}

TEST(HandOffIntakeTest, ReadsExactlyTheGivenLength) {
  // A link that is followed in memory by more text: only size bytes count.
  const std::string buffer = "fernhollow-recorder://abc-and-more";
  EXPECT_EQ(TakeHandOffLink(kHandOffTag, buffer.data(), 25), "fernhollow-recorder://abc");
  const std::string large = "fernhollow-recorder://" + std::string(1 << 20, 'x');
  EXPECT_EQ(TakeHandOffLink(kHandOffTag, large.data(), large.size()), large);
}

// Records every platform step; windows appear after a number of searches.
class FakeHandOffTarget : public HandOffTarget {
 public:
  HWND FindRunningWindow() override {
    ++searches;
    journal.push_back("find");
    return searches > failed_searches_before_found ? window : nullptr;
  }
  void Pause(milliseconds duration) override {
    pauses.push_back(duration);
    journal.push_back("pause");
  }
  LRESULT SendHandOff(HWND to, const std::string& payload, milliseconds timeout) override {
    EXPECT_EQ(to, window);
    sent.push_back(payload);
    timeouts.push_back(timeout);
    journal.push_back("send");
    return answer;
  }
  void BringToFront(HWND to) override {
    EXPECT_EQ(to, window);
    journal.push_back("front");
  }

  HWND window = reinterpret_cast<HWND>(std::uintptr_t{0x1234});
  int failed_searches_before_found = 0;
  LRESULT answer = 1;
  int searches = 0;
  std::vector<milliseconds> pauses;
  std::vector<std::string> sent;
  std::vector<milliseconds> timeouts;
  std::vector<std::string> journal;
};

const std::string kLink = "fernhollow-recorder://auth/callback?code=abc";

TEST(HandOffSequenceTest, AnAcceptedLinkBringsTheWindowForward) {
  FakeHandOffTarget target;
  target.failed_searches_before_found = 3;
  EXPECT_TRUE(HandOffDeepLink(target, kLink));
  EXPECT_EQ(target.journal, (std::vector<std::string>{"find", "pause", "find", "pause", "find",
                                                      "pause", "find", "send", "front"}));
  EXPECT_EQ(target.pauses, std::vector<milliseconds>(3, milliseconds(50)));
  EXPECT_EQ(target.sent, std::vector<std::string>{BuildHandOffPayload(kLink)});
  // The answer is awaited for a bounded time only.
  ASSERT_EQ(target.timeouts.size(), 1u);
  EXPECT_GT(target.timeouts[0], milliseconds(0));
  EXPECT_LE(target.timeouts[0], milliseconds(10000));
}

TEST(HandOffSequenceTest, ARefusalOrNoAnswerStopsTheSearchAtOnce) {
  FakeHandOffTarget target;
  target.answer = 0;  // refused, timed out or hung: all arrive as 0
  EXPECT_FALSE(HandOffDeepLink(target, kLink));
  EXPECT_EQ(target.journal, (std::vector<std::string>{"find", "send"}));
}

TEST(HandOffSequenceTest, GivesUpAfterTwentySearchesEachFollowedByAPause) {
  FakeHandOffTarget target;
  target.failed_searches_before_found = 1000;
  EXPECT_FALSE(HandOffDeepLink(target, kLink));
  EXPECT_EQ(target.searches, 20);
  EXPECT_EQ(target.pauses, std::vector<milliseconds>(20, milliseconds(50)));
  EXPECT_TRUE(target.sent.empty());
}

TEST(HandOffSequenceTest, AWindowFoundAtTheLastSearchStillGetsTheLink) {
  FakeHandOffTarget target;
  target.failed_searches_before_found = 19;
  EXPECT_TRUE(HandOffDeepLink(target, kLink));
  EXPECT_EQ(target.searches, 20);
  EXPECT_EQ(target.pauses.size(), 19u);
  EXPECT_EQ(target.sent.size(), 1u);
}

}  // namespace
