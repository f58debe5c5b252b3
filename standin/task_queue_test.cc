#include "standin/task_queue.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace standin {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;

TEST(TaskQueueTest, TasksComeByDueTimeThenInTheOrderPosted) {
  TaskQueue queue;
  std::vector<std::string> ran;
  auto record = [&ran](std::string name) { return [&ran, name](bool) { ran.push_back(name); }; };
  ASSERT_TRUE(queue.Post(record("late"), milliseconds(30)));
  ASSERT_TRUE(queue.Post(record("first")));
  ASSERT_TRUE(queue.Post(record("second")));
  while (std::optional<Task> task = queue.WaitNext(TaskQueue::Clock::time_point::min())) {
    (*task)(true);
  }
  EXPECT_THAT(ran, ElementsAre("first", "second"));
  // Not due yet: a short wait gives nothing, a long one the task.
  EXPECT_FALSE(queue.WaitNext(TaskQueue::Clock::now() + milliseconds(1)).has_value());
  std::optional<Task> late = queue.WaitNext(TaskQueue::Clock::now() + milliseconds(5000));
  ASSERT_TRUE(late.has_value());
  (*late)(true);
  EXPECT_THAT(ran, ElementsAre("first", "second", "late"));
}

TEST(TaskQueueTest, ClosedQueueRefusesTasksAndStillHandsOverWhatItHeld) {
  TaskQueue queue;
  ASSERT_TRUE(queue.Post([](bool) {}, milliseconds(100000)));
  queue.Close();
  EXPECT_FALSE(queue.Post([](bool) {}));
  EXPECT_FALSE(queue.WaitNext().has_value());
  EXPECT_EQ(queue.TakeAll().size(), 1u);
}

TEST(TaskThreadTest, StopDropsWhatIsLeftOnTheThreadBeforeTheLastCall) {
  TaskThread thread;
  std::mutex mutex;
  std::vector<std::string> events;
  auto record = [&](const std::string& event) {
    std::lock_guard<std::mutex> guard(mutex);
    events.push_back(event);
  };
  std::atomic<bool> on_thread{true};
  ASSERT_TRUE(thread.Post([&](bool run) {
    on_thread = on_thread && thread.IsCurrent();
    record(run ? "ran" : "dropped early");
  }));
  ASSERT_TRUE(thread.Post(
      [&](bool run) {
        on_thread = on_thread && thread.IsCurrent();
        record(run ? "ran late" : "dropped");
      },
      milliseconds(100000)));
  // Wait for the first task, so the order below does not depend on timing.
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (!events.empty()) break;
    }
    std::this_thread::yield();
  }
  thread.Stop([&] {
    on_thread = on_thread && thread.IsCurrent();
    record("last");
  });
  EXPECT_THAT(events, ElementsAre("ran", "dropped", "last"));
  EXPECT_TRUE(on_thread);
  EXPECT_FALSE(thread.Post([](bool) {}));
}

}  // namespace
}  // namespace standin
