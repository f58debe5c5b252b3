// Sign-in deep links on the command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Every deep link begins with these bytes (exact, case-sensitive).
inline constexpr std::string_view kDeepLinkPrefix = "fernhollow-recorder://";

bool IsDeepLink(std::string_view text);

// The first argument that is a deep link, whole; later ones are not looked at.
std::optional<std::string> FindDeepLink(const std::vector<std::string>& arguments);
