#include "base/waitable_event.h"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;
using Policy = WaitableEvent::ResetPolicy;

// Long enough never to expire on a loaded machine; only a fault waits it out.
constexpr milliseconds kNever{60000};

std::unique_ptr<WaitableEvent> MakeEvent(Policy policy) {
  std::unique_ptr<WaitableEvent> event;
  EXPECT_EQ(WaitableEvent::Create(policy, &event), kSOk);
  return event;
}

TEST(WaitableEventTest, StartsUnsignalled) {
  for (Policy policy : {Policy::kManual, Policy::kAutomatic}) {
    auto event = MakeEvent(policy);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->TimedWait(milliseconds(0)).kind, WaitOutcome::Kind::kTimedOut);
  }
}

TEST(WaitableEventTest, ManualStaysSignalledUntilReset) {
  auto event = MakeEvent(Policy::kManual);
  event->Signal();
  EXPECT_TRUE(event->TimedWait(milliseconds(0)).signalled());
  EXPECT_TRUE(event->TimedWait(milliseconds(0)).signalled());
  WaitableEvent* list[] = {event.get()};
  EXPECT_EQ(WaitableEvent::WaitForAny(list, milliseconds(0)), 0u);
  event->Reset();
  EXPECT_EQ(event->TimedWait(milliseconds(0)).kind, WaitOutcome::Kind::kTimedOut);
}

TEST(WaitableEventTest, AutomaticSatisfiesOneWait) {
  auto event = MakeEvent(Policy::kAutomatic);
  event->Signal();
  event->Signal();  // signals do not count up
  EXPECT_TRUE(event->TimedWait(milliseconds(0)).signalled());
  EXPECT_EQ(event->TimedWait(milliseconds(0)).kind, WaitOutcome::Kind::kTimedOut);
  event->Signal();
  WaitableEvent* list[] = {event.get()};
  EXPECT_EQ(WaitableEvent::WaitForAny(list, milliseconds(0)), 0u);
  EXPECT_EQ(WaitableEvent::WaitForAny(list, milliseconds(0)), WaitableEvent::kWaitTimeout);
}

TEST(WaitableEventTest, WaitForAnyPrefersLowestIndexAndClearsOnlyThatEvent) {
  auto manual = MakeEvent(Policy::kManual);
  auto first = MakeEvent(Policy::kAutomatic);
  auto second = MakeEvent(Policy::kAutomatic);
  WaitableEvent* list[] = {manual.get(), first.get(), second.get()};
  second->Signal();
  first->Signal();
  EXPECT_EQ(WaitableEvent::WaitForAny(list, milliseconds(0)), 1u);
  EXPECT_EQ(WaitableEvent::WaitForAny(list, milliseconds(0)), 2u);
  EXPECT_EQ(WaitableEvent::WaitForAny(list, milliseconds(0)), WaitableEvent::kWaitTimeout);
  manual->Signal();
  second->Signal();
  EXPECT_EQ(WaitableEvent::WaitForAny(list, milliseconds(0)), 0u);
  EXPECT_EQ(WaitableEvent::WaitForAny(list, milliseconds(0)), 0u);
  EXPECT_TRUE(second->TimedWait(milliseconds(0)).signalled());
}

TEST(WaitableEventTest, WaitForAnyRejectsBadLists) {
  auto event = MakeEvent(Policy::kManual);
  event->Signal();
  WaitableEvent* with_null[] = {event.get(), nullptr};
  EXPECT_EQ(WaitableEvent::WaitForAny({}, milliseconds(0)), WaitableEvent::kWaitFailed);
  EXPECT_EQ(WaitableEvent::WaitForAny(with_null, milliseconds(0)), WaitableEvent::kWaitFailed);
  std::vector<WaitableEvent*> too_many(WaitableEvent::kMaxWaitEvents + 1, event.get());
  EXPECT_EQ(WaitableEvent::WaitForAny(too_many, milliseconds(0)), WaitableEvent::kWaitFailed);
}

TEST(WaitableEventTest, WaitForAnyTimesOut) {
  auto a = MakeEvent(Policy::kAutomatic);
  auto b = MakeEvent(Policy::kManual);
  WaitableEvent* list[] = {a.get(), b.get()};
  EXPECT_EQ(WaitableEvent::WaitForAny(list, milliseconds(5)), WaitableEvent::kWaitTimeout);
}

TEST(WaitableEventTest, SignalFromAnotherThreadWakesEachKindOfWait) {
  auto stop = MakeEvent(Policy::kManual);
  auto data = MakeEvent(Policy::kAutomatic);
  WaitableEvent* list[] = {stop.get(), data.get()};
  std::uint32_t first_result = 0;
  std::uint32_t second_result = 0;
  bool single_wait_woke = false;
  std::thread waiter([&] {
    first_result = WaitableEvent::WaitForAny(list, kNever);
    second_result = WaitableEvent::WaitForAny(list, kNever);
    single_wait_woke = stop->TimedWait(kNever).signalled();
  });
  data->Signal();
  stop->Signal();
  waiter.join();
  // The order of arrival does not matter: each result is one of the two
  // signals, and the manual stop signal is still there for the last wait.
  EXPECT_TRUE((first_result == 1u && second_result == 0u) ||
              (first_result == 0u && second_result == 0u))
      << first_result << " " << second_result;
  EXPECT_TRUE(single_wait_woke);
}

}  // namespace
