#include "standin/task_queue.h"

namespace standin {

bool TaskQueue::Post(Task task, std::chrono::milliseconds delay) {
  if (!task) return false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (closed_) return false;
    const Clock::time_point due = Clock::now() + std::max(delay, std::chrono::milliseconds(0));
    tasks_.emplace(std::make_pair(due, next_order_++), std::move(task));
  }
  changed_.notify_all();
  return true;
}

std::optional<Task> TaskQueue::WaitNext(Clock::time_point deadline) {
  std::unique_lock<std::mutex> guard(mutex_);
  while (!closed_) {
    const Clock::time_point now = Clock::now();
    if (!tasks_.empty() && tasks_.begin()->first.first <= now) {
      Task task = std::move(tasks_.begin()->second);
      tasks_.erase(tasks_.begin());
      return task;
    }
    if (now >= deadline) return std::nullopt;
    Clock::time_point wake = deadline;
    if (!tasks_.empty()) wake = std::min(wake, tasks_.begin()->first.first);
    if (wake == Clock::time_point::max()) {
      changed_.wait(guard);
    } else {
      changed_.wait_until(guard, wake);
    }
  }
  return std::nullopt;
}

void TaskQueue::Close() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

std::vector<Task> TaskQueue::TakeAll() {
  std::vector<Task> all;
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto& entry : tasks_) all.push_back(std::move(entry.second));
  tasks_.clear();
  return all;
}

bool TaskQueue::closed() {
  std::lock_guard<std::mutex> guard(mutex_);
  return closed_;
}

TaskThread::TaskThread() : thread_([this] { Run(); }) {}

TaskThread::~TaskThread() { Stop(); }

void TaskThread::Stop(std::function<void()> last) {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> guard(last_mutex_);
    last_ = std::move(last);
  }
  queue_.Close();
  thread_.join();
}

void TaskThread::Run() {
  while (std::optional<Task> task = queue_.WaitNext()) (*task)(true);
  // Closed: what is left is dropped here, on this thread, before `last`.
  for (Task& task : queue_.TakeAll()) task(false);
  std::function<void()> last;
  {
    std::lock_guard<std::mutex> guard(last_mutex_);
    last = std::move(last_);
  }
  if (last) last();
}

}  // namespace standin
