// What the stand-in asks of the platform it runs on: the monitor's DPI, the
// view window, and loading the application library. Windows has real ones
// (*_win.cc); the host build has windowless ones (*_posix.cc) so that the
// engine's logic runs and is tested natively.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/utf.h"
#include "messaging/flutter_desktop.h"
#include "standin/standin_app.h"

// Dots per inch of the monitor; 96 where there is no monitor to ask.
UINT StandinDpiForMonitor(HMONITOR monitor);

namespace standin {

// Pixels the view shows: BGRA, rows top first, 4 * width bytes apart.
struct FramePixels {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> bgra;
};

// The plain background of the view where no frame covers it (0x00RRGGBB).
inline constexpr uint32_t kViewBackground = 0x00F2F2F2;

// What the view reports; called on the main thread.
class ViewDelegate {
 public:
  virtual ~ViewDelegate() = default;
  // The main thread was woken (View::WakeMainThread) and may run its tasks.
  virtual void RunMainThreadTasks() = 0;
  virtual void ViewResized(int32_t width, int32_t height) = 0;
  virtual void ViewDpiChanged(uint32_t dpi) = 0;
  virtual void ViewPointer(const StandinAppPointerEvent& event) = 0;
  virtual void ViewKey(const StandinAppKeyEvent& event) = 0;
  virtual void ViewCharacter(uint32_t code_point) = 0;
  virtual void ViewFocus(bool focused) = 0;
  virtual void ViewPainted() = 0;
};

// The engine's view: a child window on Windows. Created, used and
// destroyed on the main thread unless said otherwise.
class View {
 public:
  virtual ~View() = default;
  // The window the host embeds.
  virtual HWND window() = 0;
  virtual uint32_t dpi() = 0;
  // Any thread: have the main thread call RunMainThreadTasks through its
  // message loop soon.
  virtual void WakeMainThread() = 0;
  // Shows the frame, taken over (a frame is megabytes: no copy on the way
  // to the first paint), or the one shown before when there is none, over
  // the plain background; paints at once when the view is visible.
  virtual void ShowFrame(std::optional<FramePixels> frame) = 0;
  // The colour shown at (x, y) of the view, 0x00RRGGBB; 0xFFFFFFFF outside.
  virtual uint32_t ShownPixel(int32_t x, int32_t y) = 0;
  // Any thread: posts WM_CLOSE to the view's root window; false when there
  // is none.
  virtual bool RequestClose() = 0;
  // Re-reads the system's fonts; the number of font families found.
  virtual int32_t ReloadFonts() = 0;
};

// Null when the platform cannot make the window.
std::unique_ptr<View> CreateView(ViewDelegate* delegate, int32_t width, int32_t height);

// A loaded application library.
class AppLibrary {
 public:
  virtual ~AppLibrary() = default;
  virtual StandinAppMainFunction main_function() const = 0;
};

// The folder of the running executable, without a trailing separator.
Utf16String ExecutableFolder();

// Loads the library at an absolute path and finds its main function; null,
// with a reason, when either fails.
std::unique_ptr<AppLibrary> LoadAppLibrary(const Utf16String& path, std::string* error);

// Portable: a relative path is taken from `folder`; an absolute one (a
// drive, a leading separator, a UNC name) stays as it is. An empty path is
// left empty.
Utf16String ResolveLibraryPath(const Utf16String& path, const Utf16String& folder);

}  // namespace standin
