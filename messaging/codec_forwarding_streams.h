// Streams that pass every operation on to another stream. Given to the
// serializer, they make it take its general route through the virtual
// stream operations instead of its route for the buffer streams, so that
// tests and fuzz targets can check that both give the same result.
#pragma once

#include "messaging/byte_streams.h"

namespace flutter {

class ForwardingReader : public ByteStreamReader {
 public:
  explicit ForwardingReader(ByteStreamReader* inner) : inner_(inner) {}
  std::uint8_t TakeByte() override { return inner_->TakeByte(); }
  void TakeBytes(std::uint8_t* destination, std::size_t count) override {
    inner_->TakeBytes(destination, count);
  }
  void SkipToAlignment(std::uint8_t alignment) override { inner_->SkipToAlignment(alignment); }
  std::size_t BytesRemaining() const override { return inner_->BytesRemaining(); }

 private:
  ByteStreamReader* inner_;
};

class ForwardingWriter : public ByteStreamWriter {
 public:
  explicit ForwardingWriter(ByteStreamWriter* inner) : inner_(inner) {}
  void PutByte(std::uint8_t byte) override { inner_->PutByte(byte); }
  void PutBytes(const std::uint8_t* source, std::size_t count) override {
    inner_->PutBytes(source, count);
  }
  void PadToAlignment(std::uint8_t alignment) override { inner_->PadToAlignment(alignment); }

 private:
  ByteStreamWriter* inner_;
};

}  // namespace flutter
