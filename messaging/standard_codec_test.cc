#include "messaging/standard_codec.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_allocation_hooks.h"
#include "messaging/codec_test_support.h"

namespace flutter {
namespace {

using testing_support::Bytes;
using testing_support::Concat;
using testing_support::Decode;
using testing_support::Encode;
using testing_support::Hex;
using testing_support::kInvalidRead;
using testing_support::Route;
using testing_support::TextBytes;

const Bytes kZeros6(6, 0);
const Bytes kZeros7(7, 0);
const Bytes kOnePointFive = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F};

struct EncodeCase {
  const char* name;
  Bytes prefix;  // what the buffer holds before the value (e.g. an envelope byte)
  EncodableValue value;
  Bytes bytes;  // the whole buffer, prefix included
  std::string diagnostics = "";
  // What reading the bytes back gives, when not the value itself.
  std::optional<EncodableValue> read_back = std::nullopt;
  std::string read_back_diagnostics = "";
  std::optional<std::size_t> read_back_position = std::nullopt;
};

const std::vector<EncodeCase>& EncodeCases() {
  static const auto* cases = new std::vector<EncodeCase>{
      {"none", {}, EncodableValue(), {0x00}},
      {"true", {}, EncodableValue(true), {0x01}},
      {"false", {}, EncodableValue(false), {0x02}},
      {"empty string", {}, EncodableValue(""), {0x07, 0x00}},
      {"int32 needs no padding", {}, EncodableValue(1), {0x03, 0x01, 0x00, 0x00, 0x00}},
      {"negative int32", {0x00}, EncodableValue(-2), {0x00, 0x03, 0xFE, 0xFF, 0xFF, 0xFF}},
      {"int64",
       {},
       EncodableValue(std::int64_t{0x0102030405060708}),
       {0x04, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
      {"float64 first in buffer", {}, EncodableValue(1.5),
       Concat({{0x06}, kZeros7, kOnePointFive})},
      {"float64 after envelope", {0x00}, EncodableValue(1.5),
       Concat({{0x00, 0x06}, kZeros6, kOnePointFive})},
      {"string", {}, EncodableValue("abc"), {0x07, 0x03, 0x61, 0x62, 0x63}},
      {"multi-byte utf-8", {}, EncodableValue("\xC3\xA9"), {0x07, 0x02, 0xC3, 0xA9}},
      {"bytes are not padded", {0x00}, EncodableValue(std::vector<std::uint8_t>{1, 2, 0xFF}),
       {0x00, 0x08, 0x03, 0x01, 0x02, 0xFF}},
      {"empty bytes", {}, EncodableValue(std::vector<std::uint8_t>{}), {0x08, 0x00}},
      {"int32 vector first in buffer", {}, EncodableValue(std::vector<std::int32_t>{1, 2}),
       {0x09, 0x02, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}},
      {"int32 vector after envelope", {0x00}, EncodableValue(std::vector<std::int32_t>{-1}),
       {0x00, 0x09, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"int64 vector", {}, EncodableValue(std::vector<std::int64_t>{-2}),
       Concat({{0x0A, 0x01}, kZeros6, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}})},
      {"float64 vector", {}, EncodableValue(std::vector<double>{1.5}),
       Concat({{0x0B, 0x01}, kZeros6, kOnePointFive})},
      {"float32 vector", {}, EncodableValue(std::vector<float>{1.5f, -2.0f}),
       {0x0E, 0x02, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x3F, 0x00, 0x00, 0x00, 0xC0}},
      // The reader skips to the alignment even for a count of 0, so reading
      // this back past the end reports one invalid read.
      {"empty int32 vector after envelope", {0x00}, EncodableValue(std::vector<std::int32_t>{}),
       {0x00, 0x09, 0x00}, "", std::nullopt, kInvalidRead, 4},
      {"empty float64 vector", {}, EncodableValue(std::vector<double>{}), {0x0B, 0x00}, "",
       std::nullopt, kInvalidRead, 8},
      {"list", {}, EncodableValue(ValueList{EncodableValue(1), EncodableValue("a")}),
       {0x0C, 0x02, 0x03, 0x01, 0x00, 0x00, 0x00, 0x07, 0x01, 0x61}},
      {"nested float aligns to the whole buffer", {},
       EncodableValue(ValueList{EncodableValue(ValueList{EncodableValue(1.5)})}),
       Concat({{0x0C, 0x01, 0x0C, 0x01, 0x06, 0x00, 0x00, 0x00}, kOnePointFive})},
      {"map", {}, EncodableValue(ValueMap{{EncodableValue("a"), EncodableValue(1)}}),
       {0x0D, 0x01, 0x07, 0x01, 0x61, 0x03, 0x01, 0x00, 0x00, 0x00}},
      {"map entries go out in key order", {},
       EncodableValue(ValueMap{{EncodableValue(2), EncodableValue(3)},
                               {EncodableValue("a"), EncodableValue(4)},
                               {EncodableValue(), EncodableValue(1)},
                               {EncodableValue(false), EncodableValue(2)}}),
       {0x0D, 0x04,                                      //
        0x00, 0x03, 0x01, 0x00, 0x00, 0x00,              // none: 1
        0x02, 0x03, 0x02, 0x00, 0x00, 0x00,              // false: 2
        0x03, 0x02, 0x00, 0x00, 0x00, 0x03, 0x03, 0x00, 0x00, 0x00,  // 2: 3
        0x07, 0x01, 0x61, 0x03, 0x04, 0x00, 0x00, 0x00}},            // "a": 4
      {"custom value goes out as none", {},
       EncodableValue(ValueList{EncodableValue(1), EncodableValue(CustomValue(42)),
                                EncodableValue(2)}),
       {0x0C, 0x03, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x03, 0x02, 0x00, 0x00, 0x00},
       "Unhandled custom type in StandardCodecSerializer::WriteValue. "
       "Custom types require codec extensions.\n",
       EncodableValue(ValueList{EncodableValue(1), EncodableValue(), EncodableValue(2)})},
  };
  return *cases;
}

// Every test of the format runs over each route into the serializer.
class StandardCodecTest : public ::testing::TestWithParam<Route> {
 protected:
  Route route() const { return GetParam(); }
  Route write_route() const {
    return route() == Route::kOtherStreams ? Route::kOtherStreams : Route::kBufferStreams;
  }
};

INSTANTIATE_TEST_SUITE_P(Routes, StandardCodecTest,
                         ::testing::Values(Route::kBufferStreams, Route::kOddAddress,
                                           Route::kOtherStreams),
                         [](const auto& info) {
                           switch (info.param) {
                             case Route::kBufferStreams: return "BufferStreams";
                             case Route::kOddAddress: return "OddAddress";
                             case Route::kOtherStreams: return "OtherStreams";
                           }
                           return "";
                         });

TEST_P(StandardCodecTest, EncodesAndReadsBack) {
  for (const EncodeCase& c : EncodeCases()) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    const Bytes bytes = Encode(c.value, c.prefix, write_route());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.diagnostics);
    EXPECT_EQ(Hex(bytes), Hex(c.bytes));

    const auto decoded = Decode(c.bytes, c.prefix.size(), route());
    EXPECT_EQ(decoded.value, c.read_back.value_or(c.value));
    EXPECT_EQ(decoded.diagnostics, c.read_back_diagnostics);
    EXPECT_EQ(decoded.position, c.read_back_position.value_or(c.bytes.size()));
  }
}

struct DecodeCase {
  const char* name;
  Bytes bytes;
  EncodableValue value;
  std::size_t position;
  std::string diagnostics = "";
};

TEST_P(StandardCodecTest, DecodesMalformedAndUnusualInput) {
  const DecodeCase cases[] = {
      {"tag 5 reads as a string", {0x05, 0x03, 0x31, 0x32, 0x33}, EncodableValue("123"), 5},
      {"empty buffer", {}, EncodableValue(), 0, kInvalidRead},
      {"unknown tag", {0x0F, 0x01}, EncodableValue(), 1,
       "Unknown type in StandardCodecSerializer::ReadValueOfType: 15\n"},
      {"highest unknown tag", {0xFF}, EncodableValue(), 1,
       "Unknown type in StandardCodecSerializer::ReadValueOfType: 255\n"},
      {"truncated int32", {0x03, 0x01, 0x00}, EncodableValue(0), 1, kInvalidRead},
      {"truncated int64", {0x04, 0x01}, EncodableValue(std::int64_t{0}), 1, kInvalidRead},
      {"float64 whose alignment passes the end", {0x06, 0x00, 0x00}, EncodableValue(0.0), 8,
       kInvalidRead},
      {"first occurrence of a key wins",
       {0x0D, 0x02, 0x07, 0x01, 0x61, 0x03, 0x01, 0x00, 0x00, 0x00,  //
        0x07, 0x01, 0x61, 0x03, 0x02, 0x00, 0x00, 0x00},
       EncodableValue(ValueMap{{EncodableValue("a"), EncodableValue(1)}}), 18},
      {"truncated length prefix", {0x07, 0xFE, 0x01}, EncodableValue(""), 2, kInvalidRead},
      {"list one element short", {0x0C, 0x02, 0x03, 0x01, 0x00, 0x00, 0x00},
       EncodableValue(ValueList{EncodableValue(1), EncodableValue()}), 7, kInvalidRead},
      {"map value missing", {0x0D, 0x01, 0x07, 0x01, 0x61},
       EncodableValue(ValueMap{{EncodableValue("a"), EncodableValue()}}), 5, kInvalidRead},
      // The reader skips to alignment after a count of 0 that the writer did
      // not pad, so the next value's first bytes are passed over.
      {"misaligned empty int32 vector skips what follows",
       {0x0C, 0x02, 0x0C, 0x01, 0x09, 0x00, 0x03, 0x07, 0x00, 0x00, 0x00},
       EncodableValue(ValueList{
           EncodableValue(ValueList{EncodableValue(std::vector<std::int32_t>{})}),
           EncodableValue()}),
       9},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = Decode(c.bytes, 0, route());
    EXPECT_EQ(decoded.value, c.value);
    EXPECT_EQ(decoded.position, c.position);
    EXPECT_EQ(decoded.diagnostics, c.diagnostics);
  }
}

// A declared length or count beyond the bytes left makes no storage for it:
// the one diagnostic of the failed read, an empty content, and a list or map
// that ends at the first element that finds nothing left.
TEST_P(StandardCodecTest, LengthsBeyondTheMessageAreBoundedByIt) {
  const DecodeCase cases[] = {
      {"string", {0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x41}, EncodableValue(""), 6,
       kInvalidRead},
      {"string one byte short", {0x07, 0x03, 0x61, 0x62}, EncodableValue(""), 2, kInvalidRead},
      {"bytes", {0x08, 0xFF, 0x00, 0x00, 0x00, 0x01, 0xAA},
       EncodableValue(std::vector<std::uint8_t>{}), 6, kInvalidRead},
      {"int32 vector", {0x09, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x01, 0x02, 0x03, 0x04},
       EncodableValue(std::vector<std::int32_t>{}), 8, kInvalidRead},
      {"int64 vector", {0x0A, 0xFE, 0xFF, 0xFF, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       EncodableValue(std::vector<std::int64_t>{}), 8, kInvalidRead},
      {"float64 vector", {0x0B, 0x02, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8},
       EncodableValue(std::vector<double>{}), 8, kInvalidRead},
      {"float32 vector", {0x0E, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0},
       EncodableValue(std::vector<float>{}), 8, kInvalidRead},
      {"list", {0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01},
       EncodableValue(ValueList{EncodableValue(), EncodableValue(true), EncodableValue()}), 8,
       kInvalidRead},
      {"map", {0x0D, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x01, 0x61, 0x03, 0x01, 0x00, 0x00, 0x00},
       EncodableValue(ValueMap{{EncodableValue("a"), EncodableValue(1)},
                               {EncodableValue(), EncodableValue()}}),
       14, std::string(kInvalidRead) + kInvalidRead},
      {"nested lists that each claim everything",
       {0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       EncodableValue(ValueList{EncodableValue(ValueList{EncodableValue()}), EncodableValue()}),
       12, std::string(kInvalidRead) + kInvalidRead},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = Decode(c.bytes, 0, route());
    EXPECT_EQ(decoded.value, c.value);
    EXPECT_EQ(decoded.position, c.position);
    EXPECT_EQ(decoded.diagnostics, c.diagnostics);
  }
}

TEST_P(StandardCodecTest, LengthPrefixThresholds) {
  struct Case {
    std::size_t length;
    Bytes prefix;
  };
  const Case cases[] = {
      {0, {0x00}},
      {253, {0xFD}},
      {254, {0xFE, 0xFE, 0x00}},
      {65535, {0xFE, 0xFF, 0xFF}},
      {65536, {0xFF, 0x00, 0x00, 0x01, 0x00}},
      {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    Bytes written;
    ByteBufferStreamWriter writer(&written);
    StandardCodecSerializer::WriteLength(c.length, &writer);
    EXPECT_EQ(Hex(written), Hex(c.prefix));

    ByteBufferStreamReader reader(c.prefix.data(), c.prefix.size());
    EXPECT_EQ(StandardCodecSerializer::ReadLength(&reader), c.length);
    EXPECT_EQ(reader.position(), c.prefix.size());

    if (c.length <= 65536) {
      const std::string text(c.length, 'x');
      const Bytes bytes = Encode(EncodableValue(text), {}, write_route());
      EXPECT_EQ(Hex(bytes), Hex(Concat({{0x07}, c.prefix, TextBytes(text)})));
      EXPECT_EQ(Decode(bytes, 0, route()).value, EncodableValue(text));
    }
  }
}

// Builds `depth` lists nested one in another around `innermost`.
EncodableValue NestedLists(int depth, EncodableValue innermost) {
  EncodableValue value = std::move(innermost);
  for (int i = 0; i < depth; ++i) value = EncodableValue(ValueList{std::move(value)});
  return value;
}

Bytes NestedListBytes(int depth, const Bytes& innermost) {
  Bytes bytes;
  for (int i = 0; i < depth; ++i) bytes.insert(bytes.end(), {0x0C, 0x01});
  bytes.insert(bytes.end(), innermost.begin(), innermost.end());
  return bytes;
}

const std::string kTooDeep =
    "Nesting too deep in StandardCodecSerializer::ReadValueOfType: more than 128 lists and "
    "maps\n";

TEST_P(StandardCodecTest, NestingUpToTheLimitDecodes) {
  constexpr int kLimit = StandardCodecSerializer::kMaxNestingDepth;
  const Bytes bytes = NestedListBytes(kLimit, {0x03, 0x07, 0x00, 0x00, 0x00});
  const auto decoded = Decode(bytes, 0, route());
  EXPECT_EQ(decoded.diagnostics, "");
  EXPECT_EQ(decoded.value, NestedLists(kLimit, EncodableValue(7)));
}

// Beyond the limit: one diagnostic, the value there is none and the lists
// and maps around it end, whatever the message still holds.
TEST_P(StandardCodecTest, NestingBeyondTheLimitStopsTheMessage) {
  constexpr int kLimit = StandardCodecSerializer::kMaxNestingDepth;
  const Bytes int7 = {0x03, 0x07, 0x00, 0x00, 0x00};

  auto one_past = Decode(NestedListBytes(kLimit + 1, int7), 0, route());
  EXPECT_EQ(one_past.diagnostics, kTooDeep);
  EXPECT_EQ(one_past.value, NestedLists(kLimit, EncodableValue()));

  // Far too deep for the stack if it were followed: lists, then maps whose
  // keys nest, then a list that claims more elements than there are.
  Bytes hostile;
  for (int i = 0; i < 100000; ++i) hostile.insert(hostile.end(), {0x0C, 0x02});
  for (int i = 0; i < 100000; ++i) hostile.insert(hostile.end(), {0x0D, 0x01});
  hostile.insert(hostile.end(), {0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  auto deep = Decode(hostile, 0, route());
  EXPECT_EQ(deep.diagnostics, kTooDeep);
  EXPECT_EQ(deep.value, NestedLists(kLimit, EncodableValue()));

  // Nothing else of the message is read: the int after the deep list and,
  // while the message's scope is open, a next value read from the same
  // reader are none, silently.
  Bytes list_then_int = Concat({{0x0C, 0x02}, NestedListBytes(kLimit, {0x0C, 0x00}), int7});
  ByteBufferStreamReader buffer_reader(list_then_int.data(), list_then_int.size());
  ForwardingReader other_reader(&buffer_reader);
  ByteStreamReader* reader = route() == Route::kOtherStreams
                                 ? static_cast<ByteStreamReader*>(&other_reader)
                                 : &buffer_reader;
  const auto& serializer = StandardCodecSerializer::SharedInstance();
  const StandardCodecSerializer::MessageScope message(reader);
  ::testing::internal::CaptureStderr();
  const EncodableValue first = serializer.ReadNextValue(reader);
  const EncodableValue next = serializer.ReadNextValue(reader);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), kTooDeep);
  EXPECT_EQ(first, EncodableValue(ValueList{NestedLists(kLimit - 1, EncodableValue())}));
  EXPECT_EQ(next, EncodableValue());
}

// Any tree of every alternative but CustomValue comes back equal and the
// reader ends exactly at the end. Typed vectors are kept non-empty: an empty
// one written at a misaligned position does not read back (see above).
class RandomValues {
 public:
  explicit RandomValues(std::uint32_t seed) : engine_(seed) {}

  EncodableValue Make(int depth) {
    const int kinds = depth > 0 ? 13 : 11;
    switch (Pick(kinds)) {
      case 0: return EncodableValue();
      case 1: return EncodableValue(Pick(2) == 0);
      case 2: return EncodableValue(static_cast<std::int32_t>(engine_()));
      case 3: return EncodableValue(Int64());
      case 4: return EncodableValue(Double());
      case 5: return EncodableValue(Text());
      case 6: return EncodableValue(Vector<std::uint8_t>(0, [&] { return std::uint8_t(engine_()); }));
      case 7: return EncodableValue(Vector<std::int32_t>(1, [&] { return std::int32_t(engine_()); }));
      case 8: return EncodableValue(Vector<std::int64_t>(1, [&] { return Int64(); }));
      case 9: return EncodableValue(Vector<double>(1, [&] { return Double(); }));
      case 10: return EncodableValue(Vector<float>(1, [&] { return float(Double()); }));
      case 11: {
        ValueList list;
        // Now and then a long list of numbers and strings, as replies have.
        if (Pick(16) == 0) {
          for (int n = 64 + Pick(200); n > 0; --n) list.push_back(Make(0));
        } else {
          for (int n = Pick(5); n > 0; --n) list.push_back(Make(depth - 1));
        }
        return EncodableValue(std::move(list));
      }
      default: {
        ValueMap map;
        for (int n = Pick(5); n > 0; --n) map.emplace(Make(depth - 1), Make(depth - 1));
        return EncodableValue(std::move(map));
      }
    }
  }

 private:
  int Pick(int n) { return static_cast<int>(engine_() % static_cast<std::uint32_t>(n)); }
  std::int64_t Int64() { return static_cast<std::int64_t>((std::uint64_t{engine_()} << 32) | engine_()); }
  double Double() { return std::uniform_real_distribution<double>(-1e12, 1e12)(engine_); }
  // Lengths around the one- and two-byte prefix thresholds now and then.
  std::size_t Length(std::size_t minimum) {
    static const std::size_t kLengths[] = {0, 1, 2, 3, 7, 253, 254, 255, 300};
    return std::max(minimum, kLengths[Pick(9)]);
  }
  std::string Text() {
    std::string text(Length(0), '\0');
    for (char& c : text) c = static_cast<char>(engine_());
    return text;
  }
  template <typename T, typename Next>
  std::vector<T> Vector(std::size_t minimum, Next next) {
    std::vector<T> out(Length(minimum));
    for (T& item : out) item = next();
    return out;
  }

  std::mt19937 engine_;
};

TEST_P(StandardCodecTest, RandomTreesRoundTrip) {
  RandomValues random(20260101);
  for (int i = 0; i < 500; ++i) {
    const EncodableValue value = random.Make(4);
    for (const Bytes& prefix : {Bytes{}, Bytes{0x01}, Bytes{0x00, 0x00, 0x00}}) {
      const Bytes bytes = Encode(value, prefix, write_route());
      ASSERT_EQ(Hex(bytes), Hex(Encode(value, prefix, Route::kBufferStreams)));
      const auto decoded = Decode(bytes, prefix.size(), route());
      ASSERT_EQ(decoded.value, value) << "case " << i << ": " << Hex(bytes);
      ASSERT_EQ(decoded.position, bytes.size());
      ASSERT_EQ(decoded.diagnostics, "");
    }
  }
}

TEST(StandardCodecSerializerTest, SharedInstanceIsOneObject) {
  EXPECT_EQ(&StandardCodecSerializer::SharedInstance(),
            &StandardCodecSerializer::SharedInstance());
}

// Nested values go through the virtual operations, so a derived serializer
// can carry its own type inside lists and maps.
class PointSerializer : public StandardCodecSerializer {
 public:
  static constexpr std::uint8_t kPointTag = 128;
  struct Point {
    std::int32_t x;
  };

  void WriteValue(const EncodableValue& value, ByteStreamWriter* stream) const override {
    if (const auto* custom = std::get_if<CustomValue>(&value)) {
      stream->PutByte(kPointTag);
      const std::int32_t x = std::any_cast<Point>(custom->value()).x;
      stream->PutBytes(reinterpret_cast<const std::uint8_t*>(&x), sizeof x);
      return;
    }
    StandardCodecSerializer::WriteValue(value, stream);
  }
  EncodableValue ReadValueOfType(std::uint8_t type, ByteStreamReader* stream) const override {
    if (type != kPointTag) return StandardCodecSerializer::ReadValueOfType(type, stream);
    std::int32_t x = 0;
    stream->TakeBytes(reinterpret_cast<std::uint8_t*>(&x), sizeof x);
    return EncodableValue(CustomValue(Point{x}));
  }
};

TEST(StandardCodecSerializerTest, DerivedSerializerSeesNestedValues) {
  const PointSerializer serializer;
  const EncodableValue value(ValueMap{
      {EncodableValue("p"), EncodableValue(ValueList{EncodableValue(CustomValue(PointSerializer::Point{9}))})}});
  Bytes bytes;
  ByteBufferStreamWriter writer(&bytes);
  serializer.WriteValue(value, &writer);
  EXPECT_EQ(Hex(bytes), Hex({0x0D, 0x01, 0x07, 0x01, 0x70, 0x0C, 0x01, 0x80, 0x09, 0x00, 0x00, 0x00}));

  ByteBufferStreamReader reader(bytes.data(), bytes.size());
  const EncodableValue back = serializer.ReadNextValue(&reader);
  const auto& list = std::get<ValueList>(std::get<ValueMap>(back).at(EncodableValue("p")));
  EXPECT_EQ(std::any_cast<PointSerializer::Point>(std::get<CustomValue>(list.at(0)).value()).x, 9);
}

// A reader as a custom codec writes one: the three documented operations
// and nothing more, over its own bytes.
class MinimalReader : public ByteStreamReader {
 public:
  explicit MinimalReader(const Bytes& bytes) : bytes_(bytes) {}

  std::uint8_t TakeByte() override {
    if (position_ >= bytes_.size()) {
      ++failed_reads;
      return 0;
    }
    return bytes_[position_++];
  }
  void TakeBytes(std::uint8_t* destination, std::size_t count) override {
    if (position_ > bytes_.size() || count > bytes_.size() - position_) {
      ++failed_reads;
      return;
    }
    if (count != 0) std::memcpy(destination, bytes_.data() + position_, count);
    position_ += count;
  }
  void SkipToAlignment(std::uint8_t alignment) override {
    if (position_ % alignment != 0) position_ += alignment - position_ % alignment;
  }

  std::size_t position() const { return position_; }
  int failed_reads = 0;

 private:
  const Bytes& bytes_;
  std::size_t position_ = 0;
};

TEST(StandardCodecSerializerTest, ReaderWithOnlyTheThreeOperationsDecodesEverything) {
  const auto& serializer = StandardCodecSerializer::SharedInstance();
  std::vector<EncodableValue> values;
  RandomValues random(20261212);
  for (int i = 0; i < 200; ++i) values.push_back(random.Make(4));
  // Contents larger than what such a reader is trusted with at once.
  std::string text(100000, 'x');
  for (std::size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>(i);
  std::vector<std::int64_t> numbers(4099);
  for (std::size_t i = 0; i < numbers.size(); ++i) numbers[i] = static_cast<std::int64_t>(i * i);
  values.emplace_back(ValueList{EncodableValue(text), EncodableValue(numbers),
                                EncodableValue(std::vector<std::uint8_t>(257, 0x5B)),
                                EncodableValue(std::vector<float>(65, 1.5f))});
  for (const EncodableValue& value : values) {
    const Bytes bytes = Encode(value);
    MinimalReader reader(bytes);
    ASSERT_EQ(serializer.ReadNextValue(&reader), value) << Hex(bytes);
    ASSERT_EQ(reader.position(), bytes.size());
    ASSERT_EQ(reader.failed_reads, 0);
  }
}

// Lengths and counts far beyond the message, through a reader that cannot
// tell how much it holds: what is made grows only with what was really read.
TEST(StandardCodecSerializerTest, LengthBombThroughAMinimalReaderAllocatesOnlyWhatTheMessageHolds) {
  namespace hooks = test_allocation_hooks;
  const Bytes kHuge = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};  // 2^32 - 1
  struct Case {
    const char* name;
    Bytes bytes;
    EncodableValue value;
  };
  const Bytes filler(3000, 0x41);
  const Case cases[] = {
      {"string", Concat({{0x07}, kHuge, {'a', 'b'}}), EncodableValue("")},
      {"long string", Concat({{0x07}, kHuge, filler}), EncodableValue("")},
      {"bytes", Concat({{0x08}, kHuge, filler}), EncodableValue(std::vector<std::uint8_t>{})},
      {"int64 vector", Concat({{0x0A}, kHuge, {0, 0}, filler}),
       EncodableValue(std::vector<std::int64_t>{})},
      {"list", Concat({{0x0C}, kHuge, {0x03, 0x01, 0x00, 0x00, 0x00}}),
       EncodableValue(ValueList{EncodableValue(1), EncodableValue()})},
      {"map", Concat({{0x0D}, kHuge, {0x07, 0x01, 'k', 0x01}}),
       EncodableValue(ValueMap{{EncodableValue("k"), EncodableValue(true)},
                               {EncodableValue(), EncodableValue()}})},
      {"list of strings", Concat({{0x0C}, kHuge, {0x07}, kHuge}),
       EncodableValue(ValueList{EncodableValue(""), EncodableValue()})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MinimalReader reader(c.bytes);
    hooks::counted_bytes = 0;
    hooks::counting = true;
    EncodableValue value = StandardCodecSerializer::SharedInstance().ReadNextValue(&reader);
    hooks::counting = false;
    EXPECT_EQ(value, c.value);
    EXPECT_GE(reader.failed_reads, 1);
    // Where the hooks cannot count, the sanitizer stops a huge allocation.
    if (hooks::kAllocationHooks) {
      EXPECT_LE(hooks::counted_bytes, 4 * c.bytes.size() + 1024);
    }
  }
}

}  // namespace
}  // namespace flutter
