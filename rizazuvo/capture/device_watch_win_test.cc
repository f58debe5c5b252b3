// The default-microphone watch on Wine's real device enumerator. Wine never
// changes the default microphone by itself, so the notification client's
// rule is checked by calling it as the system would.
#include "rizazuvo/capture/device_watch_win.h"

#include <memory>

#include <gtest/gtest.h>

#include "base/test_com_win.h"
#include "base/waitable_event.h"
#include "rizazuvo/channel/windows_platform.h"

namespace {

using test_support::ComScope;

TEST(DefaultMicrophoneWatchWinTest, RegistersAndUnregistersWithTheRealEnumerator) {
  ComScope com;
  std::unique_ptr<WaitableEvent> changed;
  ASSERT_EQ(WaitableEvent::Create(WaitableEvent::ResetPolicy::kAutomatic, &changed), kSOk);
  auto platform = CreateWin32CapturePlatform();
  for (int i = 0; i < 3; ++i) {
    std::unique_ptr<PlatformRegistration> watch;
    ASSERT_EQ(platform->WatchDefaultMicrophone(*changed, &watch), kSOk);
    ASSERT_NE(watch, nullptr);
    watch.reset();  // unregisters, then releases
  }
  EXPECT_FALSE(changed->TimedWait(std::chrono::milliseconds(0)).signalled());
}

TEST(DefaultMicrophoneWatchWinTest, OnlyANewDefaultConsoleMicrophoneSignals) {
  std::unique_ptr<WaitableEvent> changed;
  ASSERT_EQ(WaitableEvent::Create(WaitableEvent::ResetPolicy::kAutomatic, &changed), kSOk);
  auto* notifier = new DefaultMicrophoneNotifier(static_cast<HANDLE>(changed->native_handle()));
  struct Case {
    EDataFlow flow;
    ERole role;
    const wchar_t* id;
    bool signals;
  };
  for (const Case& c : {Case{eCapture, eConsole, L"{0.0.1.00000000}.{mic}", true},
                        Case{eCapture, eConsole, nullptr, true},  // none left
                        Case{eCapture, eCommunications, L"{mic}", false},
                        Case{eCapture, eMultimedia, L"{mic}", false},
                        Case{eRender, eConsole, L"{speakers}", false}}) {
    EXPECT_EQ(notifier->OnDefaultDeviceChanged(c.flow, c.role, c.id), S_OK);
    EXPECT_EQ(changed->TimedWait(std::chrono::milliseconds(0)).signalled(), c.signals)
        << c.flow << " " << c.role;
  }
  EXPECT_EQ(notifier->OnDeviceRemoved(L"{mic}"), S_OK);
  EXPECT_EQ(notifier->OnDeviceStateChanged(L"{mic}", DEVICE_STATE_UNPLUGGED), S_OK);
  EXPECT_FALSE(changed->TimedWait(std::chrono::milliseconds(0)).signalled());

  IUnknown* unknown = nullptr;
  ASSERT_EQ(notifier->QueryInterface(__uuidof(IUnknown), reinterpret_cast<void**>(&unknown)), S_OK);
  EXPECT_EQ(unknown->Release(), 1u);
  void* other = reinterpret_cast<void*>(1);
  EXPECT_EQ(notifier->QueryInterface(__uuidof(IAudioClient), &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(notifier->Release(), 0u);
}

}  // namespace
