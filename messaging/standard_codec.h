// The standard message format: one EncodableValue to and from bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "messaging/byte_streams.h"
#include "messaging/encodable_value.h"

namespace flutter {

class StandardCodecSerializer {
 public:
  // The process-wide instance; the system uses no other.
  static const StandardCodecSerializer& SharedInstance();

  virtual ~StandardCodecSerializer();

  virtual void WriteValue(const EncodableValue& value, ByteStreamWriter* stream) const;
  virtual EncodableValue ReadValueOfType(std::uint8_t type, ByteStreamReader* stream) const;

  EncodableValue ReadNextValue(ByteStreamReader* stream) const;

  static void WriteLength(std::size_t length, ByteStreamWriter* stream);
  static std::size_t ReadLength(ByteStreamReader* stream);

  // Lists and maps nested deeper than this are not decoded (the stack must
  // survive any message): one diagnostic, then none for the rest.
  static constexpr int kMaxNestingDepth = 128;

 protected:
  StandardCodecSerializer();

 private:
  // The encoding and decoding, written once for any stream type: used
  // through the virtual operations in general, and with inlined stream
  // operations and direct recursion when both this serializer and the
  // stream are exactly the standard ones (the result is the same).
  struct Impl;
};

}  // namespace flutter
