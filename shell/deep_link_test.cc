#include "shell/deep_link.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct ScanCase {
  const char* name;
  std::vector<std::string> arguments;
  std::optional<std::string> link;
};

TEST(DeepLinkTest, TheFirstArgumentWithTheExactPrefixIsTheLink) {
  const std::string callback = "fernhollow-recorder://auth/callback?code=abc&state=1";
  const ScanCase cases[] = {
      {"no arguments", {}, std::nullopt},
      {"only the link", {callback}, callback},
      {"link after other arguments", {"--verbose", "", callback}, callback},
      {"first of two links", {callback, "fernhollow-recorder://second"}, callback},
      {"prefix alone", {"fernhollow-recorder://"}, "fernhollow-recorder://"},
      {"prefix in capitals", {"FERNHOLLOW-RECORDER://auth"}, std::nullopt},
      {"one capital letter", {"Fernhollow-recorder://auth"}, std::nullopt},
      {"blank before the prefix", {" fernhollow-recorder://auth"}, std::nullopt},
      {"quote before the prefix", {"\"fernhollow-recorder://auth\""}, std::nullopt},
      {"prefix without the second slash", {"fernhollow-recorder:/auth"}, std::nullopt},
      {"prefix cut short", {"fernhollow-recorder:"}, std::nullopt},
      {"another scheme", {"https://fernhollow.example/auth"}, std::nullopt},
      {"argument that failed to convert", {"", callback}, callback},
      {"link with interior NUL kept whole",
       {std::string("fernhollow-recorder://a\0b", 25)},
       std::string("fernhollow-recorder://a\0b", 25)},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindDeepLink(c.arguments), c.link);
  }
}

}  // namespace
