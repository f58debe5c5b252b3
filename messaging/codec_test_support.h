// Helpers shared by the codec tests: readable values and bytes in failure
// messages, one-call encode and decode, and stderr capture.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "messaging/byte_streams.h"
#include "messaging/codec_forwarding_streams.h"
#include "messaging/encodable_value.h"
#include "messaging/standard_codec.h"

namespace flutter {

inline void Describe(const EncodableValue& value, std::ostream* os);

template <typename T>
void DescribeSequence(const std::vector<T>& items, std::ostream* os) {
  *os << '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) *os << ", ";
    if constexpr (std::is_same_v<T, EncodableValue>) {
      Describe(items[i], os);
    } else {
      *os << +items[i];
    }
  }
  *os << ']';
}

inline void Describe(const EncodableValue& value, std::ostream* os) {
  switch (value.index()) {
    case 0: *os << "none"; break;
    case 1: *os << (std::get<bool>(value) ? "true" : "false"); break;
    case 2: *os << "i32 " << std::get<std::int32_t>(value); break;
    case 3: *os << "i64 " << std::get<std::int64_t>(value); break;
    case 4: *os << "f64 " << std::get<double>(value); break;
    case 5: *os << '"' << std::get<std::string>(value) << '"'; break;
    case 6: *os << "u8"; DescribeSequence(std::get<std::vector<std::uint8_t>>(value), os); break;
    case 7: *os << "i32"; DescribeSequence(std::get<std::vector<std::int32_t>>(value), os); break;
    case 8: *os << "i64"; DescribeSequence(std::get<std::vector<std::int64_t>>(value), os); break;
    case 9: *os << "f64"; DescribeSequence(std::get<std::vector<double>>(value), os); break;
    case 10: DescribeSequence(std::get<ValueList>(value), os); break;
    case 11: {
      *os << '{';
      bool first = true;
      for (const auto& [k, v] : std::get<ValueMap>(value)) {
        if (!first) *os << ", ";
        first = false;
        Describe(k, os);
        *os << ": ";
        Describe(v, os);
      }
      *os << '}';
      break;
    }
    case 12: *os << "custom"; break;
    case 13: *os << "f32"; DescribeSequence(std::get<std::vector<float>>(value), os); break;
    default: *os << "valueless"; break;
  }
}

// Found by GoogleTest through argument-dependent lookup.
inline void PrintTo(const EncodableValue& value, std::ostream* os) { Describe(value, os); }

namespace testing_support {

using Bytes = std::vector<std::uint8_t>;

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline Bytes TextBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline std::string Hex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// How a test hands bytes to the serializer: the buffer streams (its direct
// route), the buffer streams over a message that starts at an odd address
// (elements are then never aligned in memory), or other streams (its route
// through the virtual stream operations). All must give the same results.
enum class Route { kBufferStreams, kOddAddress, kOtherStreams };

// Appends the encoding of value to what the buffer already holds, so that a
// prefix can stand for an envelope byte in front of it.
inline Bytes Encode(const EncodableValue& value, Bytes prefix = {},
                    Route route = Route::kBufferStreams) {
  ByteBufferStreamWriter writer(&prefix);
  ForwardingWriter forwarding(&writer);
  StandardCodecSerializer::SharedInstance().WriteValue(
      value, route == Route::kOtherStreams ? static_cast<ByteStreamWriter*>(&forwarding) : &writer);
  return prefix;
}

struct Decoded {
  EncodableValue value;
  std::size_t position = 0;
  std::string diagnostics;
};

// Reads one value starting at offset (the bytes before it count for
// alignment), capturing what goes to stderr.
inline Decoded Decode(const Bytes& bytes, std::size_t offset = 0,
                      Route route = Route::kBufferStreams) {
  Bytes shifted(bytes.size() + 1);
  const std::uint8_t* data = bytes.data();
  if (route == Route::kOddAddress) {
    std::copy(bytes.begin(), bytes.end(), shifted.begin() + 1);
    data = shifted.data() + 1;
    // std::vector storage is at least 8-aligned, so data is odd.
  }
  ByteBufferStreamReader reader(data, bytes.size());
  ForwardingReader forwarding(&reader);
  ByteStreamReader* stream =
      route == Route::kOtherStreams ? static_cast<ByteStreamReader*>(&forwarding) : &reader;
  for (std::size_t i = 0; i < offset; ++i) reader.TakeByte();
  ::testing::internal::CaptureStderr();
  Decoded out;
  out.value = StandardCodecSerializer::SharedInstance().ReadNextValue(stream);
  out.diagnostics = ::testing::internal::GetCapturedStderr();
  out.position = reader.position();
  return out;
}

inline constexpr char kInvalidRead[] = "Invalid read in StandardCodecByteStreamReader\n";

inline std::string Repeat(const std::string& line, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += line;
  return out;
}

}  // namespace testing_support
}  // namespace flutter
