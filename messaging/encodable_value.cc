#include "messaging/encodable_value.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace flutter {

namespace {

// The ordering is computed three-way so that each level of a nested value is
// visited once: asking a < b and then b < a at every level would take time
// exponential in the depth for equivalent nested values.
int Compare(const EncodableValue& a, const EncodableValue& b);

// By the type's <, so a NaN is neither less nor greater than anything.
template <typename T>
int CompareNumbers(const T& a, const T& b) {
  if (a < b) return -1;
  if (b < a) return 1;
  return 0;
}

int CompareSizes(std::size_t a, std::size_t b) { return CompareNumbers(a, b); }

// Unsigned byte order with a proper prefix first; memcmp compares as
// unsigned char whatever the signedness of the element type.
template <typename Bytes>
int CompareBytes(const Bytes& a, const Bytes& b) {
  const std::size_t common = std::min(a.size(), b.size());
  const auto* x = reinterpret_cast<const unsigned char*>(a.data());
  const auto* y = reinterpret_cast<const unsigned char*>(b.data());
  // Map keys are mostly short names that differ early; a loop beats the
  // call for those.
  std::size_t i = 0;
  for (const std::size_t head = std::min<std::size_t>(common, 16); i < head; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  if (i < common) {
    const int order = std::memcmp(x + i, y + i, common - i);
    if (order != 0) return order < 0 ? -1 : 1;
  }
  return CompareSizes(a.size(), b.size());
}

// Element by element, a proper prefix first.
template <typename Sequence, typename ElementCompare>
int CompareSequences(const Sequence& a, const Sequence& b, ElementCompare compare) {
  auto ai = a.begin();
  auto bi = b.begin();
  for (; ai != a.end() && bi != b.end(); ++ai, ++bi) {
    const int order = compare(*ai, *bi);
    if (order != 0) return order;
  }
  return CompareSizes(a.size(), b.size());
}

template <typename Numbers>
int CompareNumberSequences(const Numbers& a, const Numbers& b) {
  return CompareSequences(a, b, [](const auto& x, const auto& y) { return CompareNumbers(x, y); });
}

// Entries in key order, the key first and the value second.
int CompareMaps(const ValueMap& a, const ValueMap& b) {
  return CompareSequences(a, b, [](const auto& x, const auto& y) {
    const int order = Compare(x.first, y.first);
    return order != 0 ? order : Compare(x.second, y.second);
  });
}

template <std::size_t I>
const std::variant_alternative_t<I, EncodableVariant>& Get(const EncodableValue& v) {
  return *std::get_if<I>(&v);
}

int Compare(const EncodableValue& a, const EncodableValue& b) {
  // A value left empty by a throwing assignment sorts first, as in std::variant.
  if (a.valueless_by_exception() || b.valueless_by_exception()) {
    return CompareNumbers(!a.valueless_by_exception(), !b.valueless_by_exception());
  }
  if (a.index() != b.index()) return CompareSizes(a.index(), b.index());
  switch (a.index()) {
    case 0:
      return 0;
    case 1:
      return CompareNumbers(Get<1>(a), Get<1>(b));
    case 2:
      return CompareNumbers(Get<2>(a), Get<2>(b));
    case 3:
      return CompareNumbers(Get<3>(a), Get<3>(b));
    case 4:
      return CompareNumbers(Get<4>(a), Get<4>(b));
    case 5:
      return CompareBytes(Get<5>(a), Get<5>(b));
    case 6:
      return CompareBytes(Get<6>(a), Get<6>(b));
    case 7:
      return CompareNumberSequences(Get<7>(a), Get<7>(b));
    case 8:
      return CompareNumberSequences(Get<8>(a), Get<8>(b));
    case 9:
      return CompareNumberSequences(Get<9>(a), Get<9>(b));
    case 10:
      return CompareSequences(Get<10>(a), Get<10>(b), Compare);
    case 11:
      return CompareMaps(Get<11>(a), Get<11>(b));
    case 12: {
      const auto& x = Get<12>(a);
      const auto& y = Get<12>(b);
      return x < y ? -1 : (y < x ? 1 : 0);
    }
    case 13:
      return CompareNumberSequences(Get<13>(a), Get<13>(b));
  }
  return 0;
}

}  // namespace

bool operator<(const CustomValue& a, const CustomValue& b) {
  return std::less<const CustomValue*>()(&a, &b);
}

bool operator<(const EncodableValue& a, const EncodableValue& b) { return Compare(a, b) < 0; }

std::weak_ordering operator<=>(const EncodableValue& a, const EncodableValue& b) {
  const int order = Compare(a, b);
  if (order < 0) return std::weak_ordering::less;
  if (order > 0) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

}  // namespace flutter
