#include "messaging/encodable_value.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "messaging/codec_test_support.h"

namespace flutter {
namespace {

using V = EncodableValue;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One value of every alternative, in index order: each sorts before every
// later one whatever the contents.
std::vector<V> OnePerAlternative() {
  return {V(),
          V(true),
          V(std::numeric_limits<std::int32_t>::max()),
          V(std::numeric_limits<std::int64_t>::min()),
          V(-1e300),
          V(""),
          V(std::vector<std::uint8_t>{}),
          V(std::vector<std::int32_t>{}),
          V(std::vector<std::int64_t>{}),
          V(std::vector<double>{}),
          V(ValueList{}),
          V(ValueMap{}),
          V(CustomValue(0)),
          V(std::vector<float>{})};
}

TEST(EncodableValueTest, AlternativesOrderByIndex) {
  const std::vector<V> values = OnePerAlternative();
  ASSERT_EQ(values.size(), std::variant_size_v<EncodableVariant>);
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(values[i].index(), i);
    for (std::size_t j = 0; j < values.size(); ++j) {
      EXPECT_EQ(values[i] < values[j], i < j) << i << " vs " << j;
    }
  }
}

struct OrderCase {
  const char* name;
  V lower;
  V higher;
};

TEST(EncodableValueTest, OrdersWithinAnAlternative) {
  const OrderCase cases[] = {
      {"false before true", V(false), V(true)},
      {"int32 by value", V(-1), V(1)},
      {"int64 by value", V(std::int64_t{-5}), V(std::int64_t{3})},
      {"float by value", V(-0.5), V(0.25)},
      {"empty string first", V(""), V("a")},
      {"proper prefix first", V("ab"), V("abc")},
      {"first differing byte", V("abz"), V("ac")},
      {"strings by unsigned byte", V("\x7F"), V("\x80")},
      {"bytes by unsigned value", V(std::vector<std::uint8_t>{0x7F}),
       V(std::vector<std::uint8_t>{0x80})},
      {"bytes prefix first", V(std::vector<std::uint8_t>{1}), V(std::vector<std::uint8_t>{1, 0})},
      {"int32 vector by signed element", V(std::vector<std::int32_t>{-1, 9}),
       V(std::vector<std::int32_t>{0})},
      {"int32 vector prefix first", V(std::vector<std::int32_t>{1}),
       V(std::vector<std::int32_t>{1, 0})},
      {"int64 vector", V(std::vector<std::int64_t>{1, 2}), V(std::vector<std::int64_t>{1, 3})},
      {"float vector", V(std::vector<double>{1.0, -1.0}), V(std::vector<double>{1.0, 0.0})},
      {"NaN elements compare as neither, the next decides", V(std::vector<double>{kNaN, 1.0}),
       V(std::vector<double>{kNaN, 2.0})},
      {"float32 vector", V(std::vector<float>{0.5f}), V(std::vector<float>{0.75f})},
      {"empty list first", V(ValueList{}), V(ValueList{V()})},
      {"list elements by the value order", V(ValueList{V(1), V(5)}), V(ValueList{V(1), V("a")})},
      {"list element of a lower alternative", V(ValueList{V(5)}),
       V(ValueList{V(std::int64_t{1})})},
      {"map key decides first", V(ValueMap{{V(1), V("z")}}), V(ValueMap{{V(2), V("a")}})},
      {"map value decides on equal keys", V(ValueMap{{V(1), V("a")}}),
       V(ValueMap{{V(1), V("b")}})},
      {"map prefix first", V(ValueMap{{V(1), V("a")}}),
       V(ValueMap{{V(1), V("a")}, {V(2), V()}})},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.lower < c.higher);
    EXPECT_FALSE(c.higher < c.lower);
    EXPECT_TRUE((c.lower <=> c.higher) < 0);
    EXPECT_FALSE(c.lower < c.lower);
  }
}

TEST(EncodableValueTest, EquivalentValues) {
  const OrderCase cases[] = {
      {"none", V(), V()},
      {"NaN and a number", V(kNaN), V(1.0)},
      {"NaN and NaN", V(kNaN), V(kNaN)},
      {"NaN elements", V(std::vector<double>{kNaN}), V(std::vector<double>{0.0})},
      {"equal lists", V(ValueList{V("x"), V(2)}), V(ValueList{V("x"), V(2)})},
      {"zero and minus zero", V(0.0), V(-0.0)},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.lower < c.higher);
    EXPECT_FALSE(c.higher < c.lower);
    EXPECT_TRUE((c.lower <=> c.higher) == 0);
  }
}

// Every level is compared once, however deep equivalent values nest.
TEST(EncodableValueTest, DeepEquivalentValuesCompare) {
  V map_key;
  V list;
  for (int i = 0; i < 200; ++i) {
    map_key = V(ValueMap{{map_key, V()}});
    list = V(ValueList{list, V(i)});
  }
  const V map_copy = map_key;
  const V list_copy = list;
  EXPECT_FALSE(map_key < map_copy);
  EXPECT_FALSE(list < list_copy);
  EXPECT_TRUE((list <=> list_copy) == 0);
}

TEST(EncodableValueTest, CustomValuesOrderByHolder) {
  const ValueList list = {V(CustomValue(1)), V(CustomValue(1))};
  const auto& a = std::get<CustomValue>(list[0]);
  const auto& b = std::get<CustomValue>(list[1]);
  // The second element lies at the higher address.
  EXPECT_TRUE(a < b);
  EXPECT_FALSE(b < a);
  EXPECT_TRUE(list[0] < list[1]);
  EXPECT_FALSE(list[0] < list[0]);
}

TEST(EncodableValueTest, MapKeysFollowTheOrder) {
  ValueMap map;
  map[V(2)] = V(1);
  map[V("a")] = V(2);
  map[V()] = V(3);
  map[V(false)] = V(4);
  map[V(std::int64_t{2})] = V(5);  // a different key from the int32 2
  std::vector<V> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<V>{V(), V(false), V(2), V(std::int64_t{2}), V("a")}));
  EXPECT_EQ(map.at(V(2)), V(1));
}

TEST(EncodableValueTest, TextIsAStringAndTheWrongAlternativeThrows) {
  V value("on");
  EXPECT_TRUE(std::holds_alternative<std::string>(value));
  value = "off";
  EXPECT_EQ(std::get<std::string>(value), "off");
  EXPECT_TRUE(V().IsNull());
  EXPECT_THROW(std::get<bool>(value), std::bad_variant_access);
}

}  // namespace
}  // namespace flutter
