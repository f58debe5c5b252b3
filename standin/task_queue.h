// A queue of tasks for one consuming thread (the engine's own thread, or the
// main thread through its message loop), fed from any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace standin {

// Called once: with true when its turn comes, with false when the queue is
// closed first (so a task that holds a promise can still keep it).
using Task = std::function<void(bool run)>;

class TaskQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // False when the queue is closed; the task is then destroyed uncalled.
  bool Post(Task task, std::chrono::milliseconds delay = std::chrono::milliseconds(0));

  // The next due task, waiting for it until the deadline (a past one: no
  // waiting); none when the deadline passes or the queue is closed. Tasks
  // due at the same time come in the order posted.
  std::optional<Task> WaitNext(Clock::time_point deadline = Clock::time_point::max());

  // From here on Post fails and WaitNext returns none at once; the tasks
  // held stay until taken.
  void Close();
  bool closed();
  // Every task held, due or not, in order (also after Close).
  std::vector<Task> TakeAll();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  uint64_t next_order_ = 0;
  // (due time, order posted) -> task.
  std::map<std::pair<Clock::time_point, uint64_t>, Task> tasks_;
};

// A thread of its own that runs the tasks of a queue until stopped.
class TaskThread {
 public:
  TaskThread();
  ~TaskThread();  // stops, if Stop was not called
  TaskThread(const TaskThread&) = delete;
  TaskThread& operator=(const TaskThread&) = delete;

  bool Post(Task task, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    return queue_.Post(std::move(task), delay);
  }
  bool IsCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Closes the queue; on the thread, the tasks it still held are called with
  // false, then `last` runs; returns once the thread has ended. Not from
  // the thread itself; a second call does nothing.
  void Stop(std::function<void()> last = nullptr);

 private:
  void Run();

  TaskQueue queue_;
  std::mutex last_mutex_;
  std::function<void()> last_;
  std::thread thread_;
};

}  // namespace standin
