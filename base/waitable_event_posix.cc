#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

#include "base/waitable_event.h"

namespace {

// One thread inside WaitForAny. Signal reaches it through every event it is
// registered with; the event's lock is always taken before the waiter's.
struct Waiter {
  std::mutex mutex;
  std::condition_variable wake;
  bool notified = false;
};

// Far enough to mean "no time-out" without overflowing the clock.
constexpr std::chrono::milliseconds kLongestTimeout = std::chrono::hours(24 * 365);

std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::milliseconds timeout) {
  return std::chrono::steady_clock::now() +
         std::clamp(timeout, std::chrono::milliseconds(0), kLongestTimeout);
}

}  // namespace

struct WaitableEvent::State {
  explicit State(ResetPolicy reset_policy) : policy(reset_policy) {}

  // Under `mutex`: consumes the signal of an automatic event.
  bool TakeSignalLocked() {
    if (!signalled) return false;
    if (policy == ResetPolicy::kAutomatic) signalled = false;
    return true;
  }

  const ResetPolicy policy;
  std::mutex mutex;
  std::condition_variable signalled_changed;
  bool signalled = false;
  std::vector<Waiter*> waiters;
};

Hresult WaitableEvent::Create(ResetPolicy policy, std::unique_ptr<WaitableEvent>* event) {
  event->reset();
  auto state = std::unique_ptr<State>(new (std::nothrow) State(policy));
  if (!state) return kEOutOfMemory;
  auto created = std::unique_ptr<WaitableEvent>(new (std::nothrow) WaitableEvent(std::move(state)));
  if (!created) return kEOutOfMemory;
  *event = std::move(created);
  return kSOk;
}

WaitableEvent::WaitableEvent(std::unique_ptr<State> state) : state_(std::move(state)) {}

WaitableEvent::~WaitableEvent() = default;

void WaitableEvent::Signal() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->signalled = true;
  state_->signalled_changed.notify_all();
  for (Waiter* waiter : state_->waiters) {
    std::lock_guard<std::mutex> waiter_lock(waiter->mutex);
    waiter->notified = true;
    waiter->wake.notify_one();
  }
}

void WaitableEvent::Reset() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->signalled = false;
}

WaitOutcome WaitableEvent::TimedWait(std::chrono::milliseconds timeout) {
  const auto deadline = DeadlineAfter(timeout);
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->signalled_changed.wait_until(lock, deadline, [this] { return state_->signalled; });
  return state_->TakeSignalLocked() ? WaitOutcome::Signalled() : WaitOutcome::TimedOut();
}

void WaitableEvent::Wait() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->signalled_changed.wait(lock, [this] { return state_->signalled; });
  state_->TakeSignalLocked();
}

std::uint32_t WaitableEvent::WaitForAny(std::span<WaitableEvent* const> events,
                                        std::chrono::milliseconds timeout) {
  if (events.empty() || events.size() > kMaxWaitEvents) return kWaitFailed;
  for (WaitableEvent* event : events) {
    if (event == nullptr) return kWaitFailed;
  }
  const auto deadline = DeadlineAfter(timeout);
  Waiter waiter;
  const auto unregister = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      State& state = *events[i]->state_;
      std::lock_guard<std::mutex> lock(state.mutex);
      std::erase(state.waiters, &waiter);
    }
  };
  for (;;) {
    // Checking and registering under each event's lock leaves no gap in
    // which a signal could go unnoticed.
    for (std::size_t i = 0; i < events.size(); ++i) {
      State& state = *events[i]->state_;
      bool taken = false;
      {
        std::lock_guard<std::mutex> lock(state.mutex);
        taken = state.TakeSignalLocked();
        if (!taken) state.waiters.push_back(&waiter);
      }
      if (taken) {
        unregister(i);
        return static_cast<std::uint32_t>(i);
      }
    }
    bool notified = false;
    {
      std::unique_lock<std::mutex> lock(waiter.mutex);
      notified = waiter.wake.wait_until(lock, deadline, [&] { return waiter.notified; });
      waiter.notified = false;
    }
    unregister(events.size());
    if (!notified) {
      // A signal that raced the time-out still counts, as in one last check.
      for (std::size_t i = 0; i < events.size(); ++i) {
        State& state = *events[i]->state_;
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.TakeSignalLocked()) return static_cast<std::uint32_t>(i);
      }
      return kWaitTimeout;
    }
    // Another waiter may have taken an automatic signal first: look again.
  }
}
