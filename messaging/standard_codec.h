// The standard message format: one EncodableValue to and from bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "messaging/byte_streams.h"
#include "messaging/encodable_value.h"

namespace flutter {

class StandardCodecSerializer {
  struct Impl;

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

  // The decoding state of one message: how deep the lists and maps around
  // the value being read go, and whether the message was given up for
  // nesting too deep. Reads of one reader made while a scope for it lives
  // share it, so that a message read value after value (as the method codec
  // reads one) stays given up once it was; a read outside any scope keeps
  // its own for that read. One thread, strictly nested, like the reads.
  class MessageScope {
   public:
    explicit MessageScope(const ByteStreamReader* reader);
    ~MessageScope();

    MessageScope(const MessageScope&) = delete;
    MessageScope& operator=(const MessageScope&) = delete;

   private:
    friend class StandardCodecSerializer;
    friend struct Impl;

    const ByteStreamReader* reader_;
    MessageScope* outer_;
    int depth_ = 0;
    bool abandoned_ = false;
    // A reader that cannot tell what is left had nothing for a list element,
    // map key or map value: the lists and maps around it end there.
    bool ran_dry_ = false;
  };

 protected:
  StandardCodecSerializer();

  // The encoding and decoding (struct Impl, above), written once for any
  // stream type: used through the virtual operations in general, and with
  // inlined stream operations and direct recursion when both this serializer
  // and the stream are exactly the standard ones (the result is the same).
};

}  // namespace flutter
