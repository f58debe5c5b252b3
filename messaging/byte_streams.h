// The byte streams the serializer reads and writes through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace flutter {

class ByteStreamReader {
 public:
  // What BytesRemaining answers when the reader cannot tell.
  static constexpr std::size_t kUnknownSize = static_cast<std::size_t>(-1);

  virtual ~ByteStreamReader() = default;
  // Past the end: one diagnostic, 0, position unchanged.
  virtual std::uint8_t TakeByte() = 0;
  // Past the end: one diagnostic, nothing copied, position unchanged.
  virtual void TakeBytes(std::uint8_t* destination, std::size_t count) = 0;
  // May move the position past the end; later reads then fail.
  virtual void SkipToAlignment(std::uint8_t alignment) = 0;
  // Bytes left before the end (0 once past it), or kUnknownSize. A reader
  // that knows lets decoding bound every allocation by it at once; without
  // it, decoding grows what it makes only with what it has really read.
  virtual std::size_t BytesRemaining() const { return kUnknownSize; }
};

class ByteStreamWriter {
 public:
  virtual ~ByteStreamWriter() = default;
  virtual void PutByte(std::uint8_t byte) = 0;
  virtual void PutBytes(const std::uint8_t* source, std::size_t count) = 0;
  virtual void PadToAlignment(std::uint8_t alignment) = 0;
};

namespace byte_streams_internal {

// Alignments are 4 and 8 in practice; a mask spares a division per value.
inline std::size_t Misalignment(std::size_t position, std::uint8_t alignment) {
  if ((alignment & (alignment - 1)) == 0) return position & (alignment - 1u);
  return position % alignment;
}

void ReportInvalidRead();

}  // namespace byte_streams_internal

// Reads a borrowed span; alignment counts from its first byte. The
// operations are final and inline so that the serializer, given exactly
// this reader, reads without a virtual call per value.
class ByteBufferStreamReader : public ByteStreamReader {
 public:
  ByteBufferStreamReader(const std::uint8_t* bytes, std::size_t size)
      : bytes_(bytes), size_(size) {}

  std::uint8_t TakeByte() final {
    if (position_ >= size_) {
      byte_streams_internal::ReportInvalidRead();
      return 0;
    }
    return bytes_[position_++];
  }

  void TakeBytes(std::uint8_t* destination, std::size_t count) final {
    const std::uint8_t* source = TakeSpan(count);
    if (source != nullptr && count != 0) std::memcpy(destination, source, count);
  }

  void SkipToAlignment(std::uint8_t alignment) final {
    if (alignment == 0) return;
    const std::size_t remainder = byte_streams_internal::Misalignment(position_, alignment);
    if (remainder != 0) position_ += alignment - remainder;
  }

  std::size_t BytesRemaining() const final { return position_ < size_ ? size_ - position_ : 0; }

  // The next count bytes where they lie, stepped over; or null, with the
  // diagnostic of a failed TakeBytes and the position unchanged.
  const std::uint8_t* TakeSpan(std::size_t count) {
    // Compared without forming position + count, which a hostile count
    // could wrap around.
    if (position_ > size_ || count > size_ - position_) {
      byte_streams_internal::ReportInvalidRead();
      return nullptr;
    }
    const std::uint8_t* span = bytes_ + position_;
    position_ += count;
    return span;
  }

  std::size_t position() const { return position_; }

 private:
  const std::uint8_t* bytes_;
  std::size_t size_;
  std::size_t position_ = 0;
};

// Appends to a borrowed vector; its size is the position. Final and inline
// for the same reason as the reader.
class ByteBufferStreamWriter : public ByteStreamWriter {
 public:
  explicit ByteBufferStreamWriter(std::vector<std::uint8_t>* buffer) : buffer_(buffer) {}

  void PutByte(std::uint8_t byte) final { buffer_->push_back(byte); }

  void PutBytes(const std::uint8_t* source, std::size_t count) final {
    buffer_->insert(buffer_->end(), source, source + count);
  }

  void PadToAlignment(std::uint8_t alignment) final {
    if (alignment == 0) return;
    const std::size_t remainder = byte_streams_internal::Misalignment(buffer_->size(), alignment);
    if (remainder != 0) buffer_->insert(buffer_->end(), alignment - remainder, 0);
  }

  std::vector<std::uint8_t>* buffer() const { return buffer_; }

 private:
  std::vector<std::uint8_t>* buffer_;
};

}  // namespace flutter
