#include "shell/theme.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

class FakeThemeAccess : public ThemeAccess {
 public:
  std::optional<std::uint32_t> ReadAppsUseLightTheme() override {
    ++reads;
    return setting;
  }
  void SetDarkModeAttribute(HWND window, std::int32_t use_dark_mode) override {
    writes.emplace_back(window, use_dark_mode);
  }

  std::optional<std::uint32_t> setting;
  int reads = 0;
  std::vector<std::pair<HWND, std::int32_t>> writes;
};

TEST(ThemeTest, TheSettingDecidesTheTitleBar) {
  HWND window = reinterpret_cast<HWND>(std::uintptr_t{0x77});
  struct Case {
    std::optional<std::uint32_t> setting;
    std::optional<std::int32_t> attribute;
  };
  const Case cases[] = {
      {0u, 1},  // apps use the dark theme: dark title bar
      {1u, 0},  // light theme: the attribute is still written
      {2u, 0},
      {0xFFFFFFFFu, 0},
      {std::nullopt, std::nullopt},  // missing or not a 32-bit value: no call
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting ? static_cast<long long>(*c.setting) : -1);
    EXPECT_EQ(DarkModeAttributeFor(c.setting), c.attribute);
    FakeThemeAccess access;
    access.setting = c.setting;
    ApplyTheme(window, access);
    EXPECT_EQ(access.reads, 1);
    if (c.attribute) {
      EXPECT_EQ(access.writes,
                (std::vector<std::pair<HWND, std::int32_t>>{{window, *c.attribute}}));
    } else {
      EXPECT_TRUE(access.writes.empty());
    }
  }
}

}  // namespace
