// The shell operations the app channel needs from the platform: open a
// target with the user's default handler, find and start this executable
// again, and close the host window.
#pragma once

#include <memory>
#include <optional>

#include "base/utf.h"
#include "messaging/flutter_desktop.h"  // HWND in both builds

class HostShell {
 public:
  HostShell() = default;
  virtual ~HostShell() = default;

  HostShell(const HostShell&) = delete;
  HostShell& operator=(const HostShell&) = delete;

  // Opens the target with the handler the user chose for it (a web or mail
  // address, a file or folder). False when the shell refused.
  virtual bool OpenTarget(const Utf16String& target) = 0;
  // Full path of the running executable; none when it cannot be read whole.
  virtual std::optional<Utf16String> ExecutablePath() = 0;
  // Starts the executable at path without arguments. False when nothing
  // was started.
  virtual bool StartExecutable(const Utf16String& path) = 0;
  // Queues a close request to the window; it is handled after the current
  // message.
  virtual void PostClose(HWND window) = 0;
};

#if defined(_WIN32)
std::unique_ptr<HostShell> CreateHostShell();
#endif
