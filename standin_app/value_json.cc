#include "standin_app/value_json.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <variant>

namespace standin_app {
namespace {

using flutter::EncodableValue;
using nlohmann::json;

json Tagged(const char* tag, json content) {
  json object = json::object();
  object[tag] = std::move(content);
  return object;
}

// Finite numbers are plain JSON numbers (printed so that they read back
// exactly, -0.0 included); the rest are named, a NaN with anything but the
// usual quiet-NaN bits by its bits.
json DoubleToJson(double value) {
  if (std::isfinite(value)) return value;
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  const auto bits = std::bit_cast<std::uint64_t>(value);
  if (bits == std::bit_cast<std::uint64_t>(std::numeric_limits<double>::quiet_NaN())) return "NaN";
  char text[24];
  std::snprintf(text, sizeof text, "0x%016llX", static_cast<unsigned long long>(bits));
  return text;
}

json FloatToJson(float value) {
  if (std::isfinite(value)) return static_cast<double>(value);
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  const auto bits = std::bit_cast<std::uint32_t>(value);
  if (bits == std::bit_cast<std::uint32_t>(std::numeric_limits<float>::quiet_NaN())) return "NaN";
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(bits));
  return text;
}

json StringToJson(const std::string& text) {
  if (IsValidUtf8(text)) return text;
  return Tagged("$string", ToHex(text));
}

bool PlainObjectFits(const flutter::ValueMap& map) {
  for (const auto& [key, unused] : map) {
    const auto* text = std::get_if<std::string>(&key);
    if (text == nullptr || !IsValidUtf8(*text)) return false;
    if (!text->empty() && (*text)[0] == '$') return false;
  }
  return true;
}

struct ToJson {
  json operator()(std::monostate) const { return nullptr; }
  json operator()(bool value) const { return value; }
  json operator()(std::int32_t value) const { return value; }
  json operator()(std::int64_t value) const {
    if (value >= std::numeric_limits<std::int32_t>::min() &&
        value <= std::numeric_limits<std::int32_t>::max()) {
      return Tagged("$int64", value);
    }
    return value;
  }
  json operator()(double value) const {
    json number = DoubleToJson(value);
    return number.is_string() ? Tagged("$float64", std::move(number)) : number;
  }
  json operator()(const std::string& value) const { return StringToJson(value); }
  json operator()(const std::vector<std::uint8_t>& value) const {
    return Tagged("$bytes", ToHex(value.data(), value.size()));
  }
  json operator()(const std::vector<std::int32_t>& value) const { return Tagged("$int32s", value); }
  json operator()(const std::vector<std::int64_t>& value) const { return Tagged("$int64s", value); }
  json operator()(const std::vector<double>& value) const {
    json list = json::array();
    for (double element : value) list.push_back(DoubleToJson(element));
    return Tagged("$float64s", std::move(list));
  }
  json operator()(const std::vector<float>& value) const {
    json list = json::array();
    for (float element : value) list.push_back(FloatToJson(element));
    return Tagged("$float32s", std::move(list));
  }
  json operator()(const flutter::ValueList& value) const {
    json list = json::array();
    for (const EncodableValue& element : value) list.push_back(ValueToJson(element));
    return list;
  }
  json operator()(const flutter::ValueMap& value) const {
    if (PlainObjectFits(value)) {
      json object = json::object();
      for (const auto& [key, element] : value)
        object[std::get<std::string>(key)] = ValueToJson(element);
      return object;
    }
    json pairs = json::array();
    for (const auto& [key, element] : value) {
      pairs.push_back(json::array({ValueToJson(key), ValueToJson(element)}));
    }
    return Tagged("$map", std::move(pairs));
  }
  json operator()(const flutter::CustomValue&) const { return Tagged("$custom", nullptr); }
};

class Reader {
 public:
  explicit Reader(std::string* error) : error_(error) {}

  std::optional<EncodableValue> Read(const json& value, int depth) {
    if (depth > kMaxJsonNesting)
      return Fail("nested deeper than " + std::to_string(kMaxJsonNesting));
    switch (value.type()) {
      case json::value_t::null:
        return EncodableValue();
      case json::value_t::boolean:
        return EncodableValue(value.get<bool>());
      case json::value_t::number_integer:
      case json::value_t::number_unsigned:
        return Integer(value);
      case json::value_t::number_float:
        return EncodableValue(value.get<double>());
      case json::value_t::string:
        return EncodableValue(value.get<std::string>());
      case json::value_t::array: {
        flutter::ValueList list;
        list.reserve(value.size());
        for (const json& element : value) {
          auto read = Read(element, depth + 1);
          if (!read) return std::nullopt;
          list.push_back(std::move(*read));
        }
        return EncodableValue(std::move(list));
      }
      case json::value_t::object:
        if (value.size() == 1 && !value.begin().key().empty() && value.begin().key()[0] == '$') {
          return TaggedValue(value.begin().key(), value.begin().value(), depth);
        }
        return PlainMap(value, depth);
      default:
        return Fail("not a value: " + value.dump());
    }
  }

 private:
  std::nullopt_t Fail(std::string text) {
    if (error_ != nullptr && error_->empty()) *error_ = std::move(text);
    return std::nullopt;
  }

  std::optional<EncodableValue> Integer(const json& value) {
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Fail("integer beyond the 64-bit range: " + value.dump());
    }
    const auto number = value.get<std::int64_t>();
    if (number >= std::numeric_limits<std::int32_t>::min() &&
        number <= std::numeric_limits<std::int32_t>::max()) {
      return EncodableValue(static_cast<std::int32_t>(number));
    }
    return EncodableValue(number);
  }

  std::optional<std::int64_t> Int64(const json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() <=
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return value.get<std::int64_t>();
    }
    if (value.is_string()) {
      const std::string text = value.get<std::string>();
      std::size_t used = 0;
      try {
        const long long number = std::stoll(text, &used, 10);
        if (used == text.size() && !text.empty() && text[0] != ' ') return number;
      } catch (const std::exception&) {
      }
    }
    Fail("not a 64-bit integer: " + value.dump());
    return std::nullopt;
  }

  std::optional<double> Double(const json& value) {
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) {
      const std::string text = value.get<std::string>();
      if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
      if (text == "Infinity") return std::numeric_limits<double>::infinity();
      if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
      if (auto bits = HexBits(text, 16)) return std::bit_cast<double>(*bits);
    }
    Fail("not a float64: " + value.dump());
    return std::nullopt;
  }

  std::optional<float> Float(const json& value) {
    if (value.is_number()) return static_cast<float>(value.get<double>());
    if (value.is_string()) {
      const std::string text = value.get<std::string>();
      if (text == "NaN") return std::numeric_limits<float>::quiet_NaN();
      if (text == "Infinity") return std::numeric_limits<float>::infinity();
      if (text == "-Infinity") return -std::numeric_limits<float>::infinity();
      if (auto bits = HexBits(text, 8)) {
        return std::bit_cast<float>(static_cast<std::uint32_t>(*bits));
      }
    }
    Fail("not a float32: " + value.dump());
    return std::nullopt;
  }

  // "0x" and exactly `digits` hex digits.
  static std::optional<std::uint64_t> HexBits(const std::string& text, std::size_t digits) {
    if (text.size() != digits + 2 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
      return std::nullopt;
    }
    auto bytes = FromHex(text.substr(2));
    if (!bytes) return std::nullopt;
    std::uint64_t bits = 0;
    for (unsigned char byte : *bytes) bits = (bits << 8) | byte;
    return bits;
  }

  template <typename T, typename Convert>
  std::optional<EncodableValue> Vector(const char* tag, const json& content, Convert convert) {
    if (!content.is_array()) return Fail(std::string(tag) + " takes an array");
    std::vector<T> out;
    out.reserve(content.size());
    for (const json& element : content) {
      auto converted = convert(element);
      if (!converted) return std::nullopt;
      out.push_back(*converted);
    }
    return EncodableValue(std::move(out));
  }

  std::optional<EncodableValue> TaggedValue(const std::string& tag, const json& content,
                                            int depth) {
    if (tag == "$int32") {
      auto number = Int64(content);
      if (!number || *number < std::numeric_limits<std::int32_t>::min() ||
          *number > std::numeric_limits<std::int32_t>::max()) {
        return Fail("not a 32-bit integer: " + content.dump());
      }
      return EncodableValue(static_cast<std::int32_t>(*number));
    }
    if (tag == "$int64") {
      auto number = Int64(content);
      if (!number) return std::nullopt;
      return EncodableValue(*number);
    }
    if (tag == "$float64") {
      auto number = Double(content);
      if (!number) return std::nullopt;
      return EncodableValue(*number);
    }
    if (tag == "$string" || tag == "$bytes") {
      std::optional<std::string> bytes;
      if (content.is_string()) bytes = FromHex(content.get<std::string>());
      if (!bytes) return Fail(tag + " takes a string of hex digit pairs");
      if (tag == "$string") return EncodableValue(std::move(*bytes));
      return EncodableValue(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
    }
    if (tag == "$int32s") {
      return Vector<std::int32_t>(
          "$int32s", content, [this](const json& e) -> std::optional<std::int32_t> {
            auto number = Int64(e);
            if (!number || *number < std::numeric_limits<std::int32_t>::min() ||
                *number > std::numeric_limits<std::int32_t>::max()) {
              Fail("not a 32-bit integer: " + e.dump());
              return std::nullopt;
            }
            return static_cast<std::int32_t>(*number);
          });
    }
    if (tag == "$int64s") {
      return Vector<std::int64_t>("$int64s", content, [this](const json& e) { return Int64(e); });
    }
    if (tag == "$float64s") {
      return Vector<double>("$float64s", content, [this](const json& e) { return Double(e); });
    }
    if (tag == "$float32s") {
      return Vector<float>("$float32s", content, [this](const json& e) { return Float(e); });
    }
    if (tag == "$map") {
      if (!content.is_array()) return Fail("$map takes an array of [key, value] pairs");
      flutter::ValueMap map;
      for (const json& pair : content) {
        if (!pair.is_array() || pair.size() != 2)
          return Fail("$map takes an array of [key, value] pairs");
        auto key = Read(pair[0], depth + 1);
        if (!key) return std::nullopt;
        auto element = Read(pair[1], depth + 1);
        if (!element) return std::nullopt;
        // As the wire format decodes maps: the first of equivalent keys wins.
        map.emplace(std::move(*key), std::move(*element));
      }
      return EncodableValue(std::move(map));
    }
    return Fail("unknown tag " + tag);
  }

  std::optional<EncodableValue> PlainMap(const json& value, int depth) {
    flutter::ValueMap map;
    for (auto it = value.begin(); it != value.end(); ++it) {
      auto element = Read(it.value(), depth + 1);
      if (!element) return std::nullopt;
      map.emplace(EncodableValue(it.key()), std::move(*element));
    }
    return EncodableValue(std::move(map));
  }

  std::string* error_;
};

}  // namespace

json ValueToJson(const EncodableValue& value) {
  return std::visit(ToJson{}, static_cast<const flutter::EncodableVariant&>(value));
}

std::optional<EncodableValue> ValueFromJson(const json& json_value, std::string* error) {
  if (error != nullptr) error->clear();
  return Reader(error).Read(json_value, 0);
}

std::string DumpJson(const json& json_value) {
  // Strings are valid UTF-8 by construction; replacing stays a safety net.
  return json_value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string ToHex(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    hex.push_back(kDigits[bytes[i] >> 4]);
    hex.push_back(kDigits[bytes[i] & 15]);
  }
  return hex;
}

std::string ToHex(const std::string& bytes) {
  return ToHex(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::optional<std::string> FromHex(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]);
    const int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

bool IsValidUtf8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    int length = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (end - p < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (int i = 2; i < length; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += length;
  }
  return true;
}

}  // namespace standin_app
