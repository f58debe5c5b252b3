#include "shell/deep_link.h"

bool IsDeepLink(std::string_view text) { return text.starts_with(kDeepLinkPrefix); }

std::optional<std::string> FindDeepLink(const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    if (IsDeepLink(argument)) return argument;
  }
  return std::nullopt;
}
