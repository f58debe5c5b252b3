#include <chrono>
#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "base/scoped_win.h"
#include "base/waitable_event.h"

namespace {

bool IsOpen(HANDLE handle) {
  DWORD flags = 0;
  return GetHandleInformation(handle, &flags) != FALSE;
}

TEST(ScopedHandleTest, ClosesOnceAndMovesOwnership) {
  HANDLE raw = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(raw, nullptr);
  {
    ScopedHandle first(raw);
    ScopedHandle second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_TRUE(IsOpen(raw));
    ScopedHandle third;
    third = std::move(second);
    EXPECT_EQ(third.get(), raw);
  }
  EXPECT_FALSE(IsOpen(raw));

  HANDLE kept = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  {
    ScopedHandle released(kept);
    EXPECT_EQ(released.release(), kept);
  }
  EXPECT_TRUE(IsOpen(kept));
  CloseHandle(kept);
  // Both failure values of Win32 calls count as "none" and are never closed.
  EXPECT_FALSE(ScopedHandle(INVALID_HANDLE_VALUE).valid());
}

TEST(StatusFromLastErrorTest, IsAlwaysAFailure) {
  SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(StatusFromLastError(), static_cast<Hresult>(0x80070005u));
  SetLastError(0);
  EXPECT_EQ(StatusFromLastError(), kEFail);
  SetLastError(0x88890008u);  // already an HRESULT
  EXPECT_EQ(StatusFromLastError(), static_cast<Hresult>(0x88890008u));
}

TEST(WaitableEventWinTest, TimedWaitTellsSignalledTimedOutAndFailedApart) {
  std::unique_ptr<WaitableEvent> event;
  ASSERT_EQ(WaitableEvent::Create(WaitableEvent::ResetPolicy::kAutomatic, &event), kSOk);
  EXPECT_EQ(event->TimedWait(std::chrono::milliseconds(1)).kind, WaitOutcome::Kind::kTimedOut);
  event->Signal();
  EXPECT_TRUE(event->TimedWait(std::chrono::milliseconds(0)).signalled());

  // A wait on a handle that is no longer open fails with the handle error.
  CloseHandle(static_cast<HANDLE>(event->native_handle()));
  const WaitOutcome failed = event->TimedWait(std::chrono::milliseconds(0));
  EXPECT_EQ(failed.kind, WaitOutcome::Kind::kFailed);
  EXPECT_EQ(failed.status, static_cast<Hresult>(0x80070006u));  // ERROR_INVALID_HANDLE
  // Its handle is gone already; the wrapper must not close it a second time.
  (void)event.release();
}

}  // namespace
