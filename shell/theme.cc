#include "shell/theme.h"

std::optional<std::int32_t> DarkModeAttributeFor(
    std::optional<std::uint32_t> apps_use_light_theme) {
  if (!apps_use_light_theme) return std::nullopt;
  return *apps_use_light_theme == 0 ? 1 : 0;
}

void ApplyTheme(HWND window, ThemeAccess& access) {
  if (const auto attribute = DarkModeAttributeFor(access.ReadAppsUseLightTheme())) {
    access.SetDarkModeAttribute(window, *attribute);
  }
}
