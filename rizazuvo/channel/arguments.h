// Helpers shared by the preflight and the start of a recording.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "messaging/encodable_value.h"

// Copies the string under `key` into *value. False, leaving *value alone,
// when there are no arguments, no such key, or the entry is not a string.
bool GetStringArgument(const flutter::ValueMap* arguments, std::string_view key,
                       std::string* value);

// The decimal "sourceId" text as a process id: strtoul's rules with base 10,
// the whole text consumed, a 32-bit result that is not 0.
std::optional<std::uint32_t> ParseSourceId(const std::string& text);

// "0x" and the status's 32 bits in upper-case hexadecimal, no leading zeros.
std::string FormatHresult(Hresult status);
