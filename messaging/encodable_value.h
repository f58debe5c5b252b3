// The value carried by every channel message: a tagged union of fourteen
// alternatives whose index order is the wire order and the sort order.
#pragma once

#include <any>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace flutter {

class EncodableValue;

using ValueList = std::vector<EncodableValue>;
using ValueMap = std::map<EncodableValue, EncodableValue>;

// A copyable, type-erased holder of any application object. The standard
// format cannot carry it: it is written as none (see StandardCodecSerializer).
// Custom values order by the identity of the holder.
class CustomValue {
 public:
  template <typename T>
  explicit CustomValue(T value) : value_(std::move(value)) {}

  const std::any& value() const { return value_; }

  friend bool operator<(const CustomValue& a, const CustomValue& b);
  friend bool operator==(const CustomValue& a, const CustomValue& b) { return &a == &b; }

 private:
  std::any value_;
};

using EncodableVariant =
    std::variant<std::monostate,            // 0 none
                 bool,                      // 1
                 std::int32_t,              // 2
                 std::int64_t,              // 3
                 double,                    // 4
                 std::string,               // 5 UTF-8
                 std::vector<std::uint8_t>, // 6
                 std::vector<std::int32_t>, // 7
                 std::vector<std::int64_t>, // 8
                 std::vector<double>,       // 9
                 ValueList,                 // 10
                 ValueMap,                  // 11
                 CustomValue,               // 12
                 std::vector<float>>;       // 13

class EncodableValue : public EncodableVariant {
 public:
  using EncodableVariant::EncodableVariant;
  using EncodableVariant::operator=;

  EncodableValue() = default;
  // A text literal is a string, never a boolean.
  EncodableValue(const char* text) : EncodableVariant(std::string(text)) {}
  EncodableValue& operator=(const char* text) {
    EncodableVariant::operator=(std::string(text));
    return *this;
  }

  bool IsNull() const { return std::holds_alternative<std::monostate>(*this); }

  // The ordering map keys rely on: alternative index first, then content
  // (numbers by their <, strings and byte vectors by unsigned byte, a proper
  // prefix first; lists and maps lexicographically; custom values by address).
  friend bool operator<(const EncodableValue& a, const EncodableValue& b);
  // The same ordering, equivalent when neither sorts first. Declared so that
  // comparisons never fall back on std::variant's own <=>, whose constraints
  // cannot be satisfied for a type that contains itself.
  friend std::weak_ordering operator<=>(const EncodableValue& a, const EncodableValue& b);
  friend bool operator==(const EncodableValue& a, const EncodableValue& b) {
    return static_cast<const EncodableVariant&>(a) == static_cast<const EncodableVariant&>(b);
  }
};

}  // namespace flutter
