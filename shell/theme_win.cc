#include <windows.h>

#include <dwmapi.h>

#include "shell/theme.h"

namespace {
constexpr wchar_t kPersonalizeKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr wchar_t kAppsUseLightTheme[] = L"AppsUseLightTheme";
}  // namespace

std::optional<std::uint32_t> SystemThemeAccess::ReadAppsUseLightTheme() {
  DWORD value = 0;
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_CURRENT_USER, kPersonalizeKey, kAppsUseLightTheme, RRF_RT_REG_DWORD,
                   nullptr, &value, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

void SystemThemeAccess::SetDarkModeAttribute(HWND window, std::int32_t use_dark_mode) {
  const BOOL value = use_dark_mode;
  // Systems without the attribute refuse it; the title bar then keeps its default.
  DwmSetWindowAttribute(window, kDarkModeWindowAttribute, &value, sizeof value);
}

void ApplyTheme(HWND window) {
  SystemThemeAccess access;
  ApplyTheme(window, access);
}
