#include "messaging/encodable_value.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace flutter {

namespace {

// Unsigned byte order with a proper prefix first; memcmp compares as
// unsigned char whatever the signedness of the element type.
template <typename Bytes>
bool BytesLess(const Bytes& a, const Bytes& b) {
  const std::size_t common = std::min(a.size(), b.size());
  if (common != 0) {
    const int order = std::memcmp(a.data(), b.data(), common);
    if (order != 0) return order < 0;
  }
  return a.size() < b.size();
}

// Element by element with the element's own <, a proper prefix first. A NaN
// is neither less nor greater, so it falls through to the next element.
template <typename Sequence>
bool SequenceLess(const Sequence& a, const Sequence& b) {
  auto ai = a.begin();
  auto bi = b.begin();
  for (; ai != a.end() && bi != b.end(); ++ai, ++bi) {
    if (*ai < *bi) return true;
    if (*bi < *ai) return false;
  }
  return ai == a.end() && bi != b.end();
}

bool EntryLess(const ValueMap::value_type& a, const ValueMap::value_type& b) {
  if (a.first < b.first) return true;
  if (b.first < a.first) return false;
  return a.second < b.second;
}

bool MapLess(const ValueMap& a, const ValueMap& b) {
  auto ai = a.begin();
  auto bi = b.begin();
  for (; ai != a.end() && bi != b.end(); ++ai, ++bi) {
    if (EntryLess(*ai, *bi)) return true;
    if (EntryLess(*bi, *ai)) return false;
  }
  return ai == a.end() && bi != b.end();
}

template <std::size_t I>
const std::variant_alternative_t<I, EncodableVariant>& Get(const EncodableValue& v) {
  return *std::get_if<I>(&v);
}

}  // namespace

bool operator<(const CustomValue& a, const CustomValue& b) {
  return std::less<const CustomValue*>()(&a, &b);
}

bool operator<(const EncodableValue& a, const EncodableValue& b) {
  // A value left empty by a throwing assignment sorts first, as in std::variant.
  if (a.valueless_by_exception() || b.valueless_by_exception()) {
    return !b.valueless_by_exception();
  }
  if (a.index() != b.index()) return a.index() < b.index();
  switch (a.index()) {
    case 0:
      return false;
    case 1:
      return Get<1>(a) < Get<1>(b);
    case 2:
      return Get<2>(a) < Get<2>(b);
    case 3:
      return Get<3>(a) < Get<3>(b);
    case 4:
      return Get<4>(a) < Get<4>(b);
    case 5:
      return BytesLess(Get<5>(a), Get<5>(b));
    case 6:
      return BytesLess(Get<6>(a), Get<6>(b));
    case 7:
      return SequenceLess(Get<7>(a), Get<7>(b));
    case 8:
      return SequenceLess(Get<8>(a), Get<8>(b));
    case 9:
      return SequenceLess(Get<9>(a), Get<9>(b));
    case 10:
      return SequenceLess(Get<10>(a), Get<10>(b));
    case 11:
      return MapLess(Get<11>(a), Get<11>(b));
    case 12:
      return Get<12>(a) < Get<12>(b);
    case 13:
      return SequenceLess(Get<13>(a), Get<13>(b));
  }
  return false;
}

std::weak_ordering operator<=>(const EncodableValue& a, const EncodableValue& b) {
  if (a < b) return std::weak_ordering::less;
  if (b < a) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

}  // namespace flutter
