// The byte streams the serializer reads and writes through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace flutter {

class ByteStreamReader {
 public:
  virtual ~ByteStreamReader() = default;
  // Past the end: one diagnostic, 0, position unchanged.
  virtual std::uint8_t TakeByte() = 0;
  // Past the end: one diagnostic, nothing copied, position unchanged.
  virtual void TakeBytes(std::uint8_t* destination, std::size_t count) = 0;
  // May move the position past the end; later reads then fail.
  virtual void SkipToAlignment(std::uint8_t alignment) = 0;
  // Bytes left before the end (0 once past it). Lets decoding bound every
  // allocation by what the message really holds.
  virtual std::size_t BytesRemaining() const = 0;

 private:
  friend class StandardCodecSerializer;

  // The serializer's bookkeeping for the one message this reader carries:
  // lists and maps open around the value being read, and whether the
  // message was given up for nesting too deep (every later value is none).
  int nesting_depth_ = 0;
  bool abandoned_ = false;
};

class ByteStreamWriter {
 public:
  virtual ~ByteStreamWriter() = default;
  virtual void PutByte(std::uint8_t byte) = 0;
  virtual void PutBytes(const std::uint8_t* source, std::size_t count) = 0;
  virtual void PadToAlignment(std::uint8_t alignment) = 0;
};

// Reads a borrowed span; alignment counts from its first byte.
class ByteBufferStreamReader : public ByteStreamReader {
 public:
  ByteBufferStreamReader(const std::uint8_t* bytes, std::size_t size);

  std::uint8_t TakeByte() override;
  void TakeBytes(std::uint8_t* destination, std::size_t count) override;
  void SkipToAlignment(std::uint8_t alignment) override;
  std::size_t BytesRemaining() const override;

  std::size_t position() const { return position_; }

 private:
  const std::uint8_t* bytes_;
  std::size_t size_;
  std::size_t position_ = 0;
};

// Appends to a borrowed vector; its size is the position.
class ByteBufferStreamWriter : public ByteStreamWriter {
 public:
  explicit ByteBufferStreamWriter(std::vector<std::uint8_t>* buffer);

  void PutByte(std::uint8_t byte) override;
  void PutBytes(const std::uint8_t* source, std::size_t count) override;
  void PadToAlignment(std::uint8_t alignment) override;

 private:
  std::vector<std::uint8_t>* buffer_;
};

}  // namespace flutter
