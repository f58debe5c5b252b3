// The title-bar theme read from the real registry of the prefix; the window
// attribute is recorded, since Wine accepts it and draws nothing.
#include <windows.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "shell/theme.h"

namespace {

constexpr wchar_t kKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr wchar_t kValue[] = L"AppsUseLightTheme";

class RecordingThemeAccess : public SystemThemeAccess {
 public:
  void SetDarkModeAttribute(HWND window, std::int32_t use_dark_mode) override {
    calls.emplace_back(window, use_dark_mode);
  }
  std::vector<std::pair<HWND, std::int32_t>> calls;
};

// Saves the user's value and puts it back whatever the test did.
class ScopedThemeSetting {
 public:
  ScopedThemeSetting() {
    DWORD size = 0;
    DWORD type = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, kKey, kValue, RRF_RT_ANY, &type, nullptr, &size) ==
        ERROR_SUCCESS) {
      saved_.emplace(type, std::vector<BYTE>(size));
      RegGetValueW(HKEY_CURRENT_USER, kKey, kValue, RRF_RT_ANY, nullptr, saved_->second.data(),
                   &size);
    }
  }
  ~ScopedThemeSetting() {
    if (saved_) {
      RegSetKeyValueW(HKEY_CURRENT_USER, kKey, kValue, saved_->first, saved_->second.data(),
                      static_cast<DWORD>(saved_->second.size()));
    } else {
      RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, kValue);
    }
  }

 private:
  std::optional<std::pair<DWORD, std::vector<BYTE>>> saved_;
};

TEST(ThemeWinTest, TheRegistrySettingReachesTheWindowAttribute) {
  const ScopedThemeSetting restore;
  HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 10, 10, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(window, nullptr);
  using Calls = std::vector<std::pair<HWND, std::int32_t>>;

  for (const auto& [setting, attribute] : {std::pair<DWORD, std::int32_t>{0, 1}, {1, 0}}) {
    SCOPED_TRACE(setting);
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kKey, kValue, REG_DWORD, &setting, sizeof setting),
              ERROR_SUCCESS);
    RecordingThemeAccess access;
    ApplyTheme(window, access);
    EXPECT_EQ(access.calls, (Calls{{window, attribute}}));
  }

  // Not a 32-bit value, then absent: the title bar is left alone.
  const wchar_t text[] = L"0";
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kKey, kValue, REG_SZ, text, sizeof text),
            ERROR_SUCCESS);
  RecordingThemeAccess text_access;
  ApplyTheme(window, text_access);
  EXPECT_TRUE(text_access.calls.empty());

  RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, kValue);
  RecordingThemeAccess absent_access;
  ApplyTheme(window, absent_access);
  EXPECT_TRUE(absent_access.calls.empty());

  // The real attribute call is accepted (Wine draws nothing for it).
  const DWORD dark = 0;
  RegSetKeyValueW(HKEY_CURRENT_USER, kKey, kValue, REG_DWORD, &dark, sizeof dark);
  ApplyTheme(window);
  DestroyWindow(window);
}

}  // namespace
