// The title bar follows the user's app theme: dark when apps use the dark
// theme, light otherwise, the system's default when the setting is unknown.
#pragma once

#include <cstdint>
#include <optional>

#include "messaging/flutter_desktop.h"  // HWND in both builds

// DWMWA_USE_IMMERSIVE_DARK_MODE, a 32-bit boolean.
inline constexpr std::uint32_t kDarkModeWindowAttribute = 20;

class ThemeAccess {
 public:
  ThemeAccess() = default;
  virtual ~ThemeAccess() = default;

  ThemeAccess(const ThemeAccess&) = delete;
  ThemeAccess& operator=(const ThemeAccess&) = delete;

  // "AppsUseLightTheme" of the current user as a 32-bit value; none when it
  // is missing or of another type.
  virtual std::optional<std::uint32_t> ReadAppsUseLightTheme() = 0;
  // Writes the dark-mode window attribute (a 32-bit boolean).
  virtual void SetDarkModeAttribute(HWND window, std::int32_t use_dark_mode) = 0;
};

// The attribute for a setting: 1 for 0 (dark apps), 0 for any other value,
// none when the setting could not be read (then nothing is written).
std::optional<std::int32_t> DarkModeAttributeFor(std::optional<std::uint32_t> apps_use_light_theme);

void ApplyTheme(HWND window, ThemeAccess& access);

#if defined(_WIN32)
// The current user's registry and the desktop window manager.
class SystemThemeAccess : public ThemeAccess {
 public:
  std::optional<std::uint32_t> ReadAppsUseLightTheme() override;
  void SetDarkModeAttribute(HWND window, std::int32_t use_dark_mode) override;
};

// ApplyTheme with SystemThemeAccess.
void ApplyTheme(HWND window);
#endif
