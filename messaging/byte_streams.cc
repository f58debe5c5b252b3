#include "messaging/byte_streams.h"

#include <cstring>
#include <iostream>

namespace flutter {

namespace {

void ReportInvalidRead() { std::cerr << "Invalid read in StandardCodecByteStreamReader\n"; }

}  // namespace

ByteBufferStreamReader::ByteBufferStreamReader(const std::uint8_t* bytes, std::size_t size)
    : bytes_(bytes), size_(size) {}

std::uint8_t ByteBufferStreamReader::TakeByte() {
  if (position_ >= size_) {
    ReportInvalidRead();
    return 0;
  }
  return bytes_[position_++];
}

void ByteBufferStreamReader::TakeBytes(std::uint8_t* destination, std::size_t count) {
  // Compared without forming position + count, which a hostile count could
  // wrap around.
  if (position_ > size_ || count > size_ - position_) {
    ReportInvalidRead();
    return;
  }
  if (count == 0) return;
  std::memcpy(destination, bytes_ + position_, count);
  position_ += count;
}

void ByteBufferStreamReader::SkipToAlignment(std::uint8_t alignment) {
  if (alignment == 0) return;
  const std::size_t remainder = position_ % alignment;
  if (remainder != 0) position_ += alignment - remainder;
}

std::size_t ByteBufferStreamReader::BytesRemaining() const {
  return position_ < size_ ? size_ - position_ : 0;
}

ByteBufferStreamWriter::ByteBufferStreamWriter(std::vector<std::uint8_t>* buffer)
    : buffer_(buffer) {}

void ByteBufferStreamWriter::PutByte(std::uint8_t byte) { buffer_->push_back(byte); }

void ByteBufferStreamWriter::PutBytes(const std::uint8_t* source, std::size_t count) {
  buffer_->insert(buffer_->end(), source, source + count);
}

void ByteBufferStreamWriter::PadToAlignment(std::uint8_t alignment) {
  if (alignment == 0) return;
  const std::size_t remainder = buffer_->size() % alignment;
  if (remainder != 0) buffer_->resize(buffer_->size() + (alignment - remainder), 0);
}

}  // namespace flutter
