// The worker thread's registration with Wine's real multimedia class
// scheduler.
#include "rizazuvo/capture/audio_thread_registration_win.h"

#include <memory>

#include <gtest/gtest.h>

#include "rizazuvo/channel/windows_platform.h"

namespace {

TEST(AudioThreadWinTest, TheWorkerThreadJoinsTheAudioTasksAndLeavesThem) {
  auto registration = AudioThreadRegistration::Register();
  ASSERT_NE(registration, nullptr) << GetLastError();
  EXPECT_EQ(registration->Revert(), kSOk);
  EXPECT_EQ(registration->Revert(), kSOk);  // once only; the second does nothing
  // Through the platform, as the worker does it: reverted on destruction.
  auto platform = CreateWin32CapturePlatform();
  EXPECT_NE(platform->RegisterAudioThread(), nullptr);
}

}  // namespace
