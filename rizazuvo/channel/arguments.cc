#include "rizazuvo/channel/arguments.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

bool GetStringArgument(const flutter::ValueMap* arguments, std::string_view key,
                       std::string* value) {
  if (arguments == nullptr) return false;
  const auto entry = arguments->find(flutter::EncodableValue(std::string(key)));
  if (entry == arguments->end()) return false;
  const auto* text = std::get_if<std::string>(&entry->second);
  if (text == nullptr) return false;
  *value = *text;
  return true;
}

namespace {

// The C locale's white space, which is all strtoul skips.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// Written out rather than calling strtoul: unsigned long is 64 bits wide on
// Linux and 32 on Windows, and both builds must give the same process id.
std::optional<std::uint32_t> ParseSourceId(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const std::size_t first_digit = i;
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (!overflow) {
      magnitude = magnitude * 10 + static_cast<std::uint64_t>(text[i] - '0');
      overflow = magnitude > UINT32_MAX;
    }
  }
  // No digits means nothing was converted; anything after them (a NUL
  // included) means the conversion did not reach the end of the text.
  if (i == first_digit || i != text.size()) return std::nullopt;
  std::uint32_t value;
  if (overflow) {
    value = UINT32_MAX;
  } else {
    value = static_cast<std::uint32_t>(magnitude);
    if (negative) value = static_cast<std::uint32_t>(0u - value);
  }
  if (value == 0) return std::nullopt;
  return value;
}

std::string FormatHresult(Hresult status) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  auto bits = static_cast<std::uint32_t>(status);
  char reversed[8];
  int count = 0;
  do {
    reversed[count++] = kDigits[bits & 0xF];
    bits >>= 4;
  } while (bits != 0);
  std::string text = "0x";
  while (count > 0) text.push_back(reversed[--count]);
  return text;
}
