#include <windows.h>

#include <algorithm>
#include <chrono>

#include "base/scoped_win.h"
#include "base/waitable_event.h"

static_assert(WaitableEvent::kMaxWaitEvents == MAXIMUM_WAIT_OBJECTS);
static_assert(WaitableEvent::kWaitTimeout == WAIT_TIMEOUT);
static_assert(WaitableEvent::kWaitFailed == WAIT_FAILED);

namespace {

DWORD ToWaitMilliseconds(std::chrono::milliseconds timeout) {
  // INFINITE is reserved for Wait(); longer time-outs are clipped below it.
  const auto count = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INFINITE - 1);
  return static_cast<DWORD>(count);
}

}  // namespace

Hresult WaitableEvent::Create(ResetPolicy policy, std::unique_ptr<WaitableEvent>* event) {
  event->reset();
  HANDLE handle =
      CreateEventW(nullptr, policy == ResetPolicy::kManual ? TRUE : FALSE, FALSE, nullptr);
  if (handle == nullptr) return StatusFromLastError();
  event->reset(new WaitableEvent(handle));
  return kSOk;
}

WaitableEvent::~WaitableEvent() { CloseHandle(handle_); }

void WaitableEvent::Signal() { SetEvent(handle_); }

void WaitableEvent::Reset() { ResetEvent(handle_); }

WaitOutcome WaitableEvent::TimedWait(std::chrono::milliseconds timeout) {
  switch (WaitForSingleObject(handle_, ToWaitMilliseconds(timeout))) {
    case WAIT_OBJECT_0:
      return WaitOutcome::Signalled();
    case WAIT_TIMEOUT:
      return WaitOutcome::TimedOut();
    default:
      return WaitOutcome::FailedWith(StatusFromLastError());
  }
}

void WaitableEvent::Wait() { WaitForSingleObject(handle_, INFINITE); }

std::uint32_t WaitableEvent::WaitForAny(std::span<WaitableEvent* const> events,
                                        std::chrono::milliseconds timeout) {
  if (events.empty() || events.size() > kMaxWaitEvents) return kWaitFailed;
  HANDLE handles[kMaxWaitEvents];
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i] == nullptr) return kWaitFailed;
    handles[i] = events[i]->handle_;
  }
  const DWORD result = WaitForMultipleObjects(static_cast<DWORD>(events.size()), handles, FALSE,
                                              ToWaitMilliseconds(timeout));
  if (result < WAIT_OBJECT_0 + events.size()) return result - WAIT_OBJECT_0;
  if (result == WAIT_TIMEOUT) return kWaitTimeout;
  return kWaitFailed;
}
