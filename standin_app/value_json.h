// The JSON form of channel values, used by the scripted UI for the arguments
// it sends and for everything it writes into its transcript.
//
// Plain JSON where it is exact: null, true/false, integers of the 32-bit
// range (int32), other integers (int64), numbers with a fraction or an
// exponent (float64), valid UTF-8 strings, arrays (lists), objects (maps with
// string keys). Everything else is an object with exactly one key beginning
// with '$' (see README.md): "$int32", "$int64", "$float64", "$string",
// "$bytes", "$int32s", "$int64s", "$float64s", "$float32s", "$map",
// "$custom". Writing a value and reading it back gives the same value, bit
// for bit (NaN payloads and -0.0 included).
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "messaging/encodable_value.h"

namespace standin_app {

nlohmann::json ValueToJson(const flutter::EncodableValue& value);

// Null, with *error set, for JSON that names no value (an unknown "$" key, a
// number out of range, malformed hex, ...). Nesting deeper than
// kMaxJsonNesting is refused too.
std::optional<flutter::EncodableValue> ValueFromJson(const nlohmann::json& json,
                                                     std::string* error);

inline constexpr int kMaxJsonNesting = 512;

// One line of text: the dump used for transcripts (UTF-8, no pretty printing).
std::string DumpJson(const nlohmann::json& json);

// Lower-case hex of bytes, and back (null for an odd count or a non-hex digit).
std::string ToHex(const std::uint8_t* bytes, std::size_t size);
std::string ToHex(const std::string& bytes);
std::optional<std::string> FromHex(const std::string& hex);

bool IsValidUtf8(const std::string& text);

}  // namespace standin_app
