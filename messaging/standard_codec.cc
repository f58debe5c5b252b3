#include "messaging/standard_codec.h"

#include <algorithm>
#include <bit>
#include <iostream>
#include <string>
#include <utility>

namespace flutter {

// The format is little-endian and numbers go out as they lie in memory.
static_assert(std::endian::native == std::endian::little);

namespace {

enum Tag : std::uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kLargeInt = 5,  // accepted as a string, never written
  kFloat64 = 6,
  kString = 7,
  kUint8List = 8,
  kInt32List = 9,
  kInt64List = 10,
  kFloat64List = 11,
  kList = 12,
  kMap = 13,
  kFloat32List = 14,
};

template <typename T>
void PutNumber(T value, ByteStreamWriter* stream) {
  stream->PutBytes(reinterpret_cast<const std::uint8_t*>(&value), sizeof(T));
}

template <typename T>
T TakeNumber(ByteStreamReader* stream) {
  T value{};
  stream->TakeBytes(reinterpret_cast<std::uint8_t*>(&value), sizeof(T));
  return value;
}

// Lets the reader report a read of more bytes than are left exactly as it
// always does, without first making room for them: the reader checks the
// bounds before it copies, so it writes nothing here.
void FailOversizedRead(ByteStreamReader* stream, std::size_t count) {
  std::uint8_t nothing = 0;
  stream->TakeBytes(&nothing, count);
}

template <typename Element>
void WriteVector(const std::vector<Element>& elements, std::uint8_t alignment,
                 ByteStreamWriter* stream) {
  StandardCodecSerializer::WriteLength(elements.size(), stream);
  if (elements.empty()) return;
  if (alignment > 1) stream->PadToAlignment(alignment);
  stream->PutBytes(reinterpret_cast<const std::uint8_t*>(elements.data()),
                   elements.size() * sizeof(Element));
}

// A length beyond the bytes left is reported and yields an empty content
// rather than storage for what the length claims.
template <typename Container>
Container ReadBytes(std::size_t count, ByteStreamReader* stream) {
  using Element = typename Container::value_type;
  if (count > stream->BytesRemaining() / sizeof(Element)) {
    FailOversizedRead(stream, count * sizeof(Element));
    return Container();
  }
  Container content(count, Element{});
  stream->TakeBytes(reinterpret_cast<std::uint8_t*>(content.data()), count * sizeof(Element));
  return content;
}

template <typename Element>
std::vector<Element> ReadVector(std::uint8_t alignment, ByteStreamReader* stream) {
  const std::size_t count = StandardCodecSerializer::ReadLength(stream);
  if (alignment > 1) stream->SkipToAlignment(alignment);
  return ReadBytes<std::vector<Element>>(count, stream);
}

}  // namespace

StandardCodecSerializer::StandardCodecSerializer() = default;

StandardCodecSerializer::~StandardCodecSerializer() = default;

const StandardCodecSerializer& StandardCodecSerializer::SharedInstance() {
  static const StandardCodecSerializer instance;
  return instance;
}

EncodableValue StandardCodecSerializer::ReadNextValue(ByteStreamReader* stream) const {
  if (stream->abandoned_) return EncodableValue();
  return ReadValueOfType(stream->TakeByte(), stream);
}

void StandardCodecSerializer::WriteValue(const EncodableValue& value,
                                         ByteStreamWriter* stream) const {
  switch (value.index()) {
    case 0:
      stream->PutByte(kNull);
      return;
    case 1:
      stream->PutByte(std::get<bool>(value) ? kTrue : kFalse);
      return;
    case 2:
      stream->PutByte(kInt32);
      PutNumber(std::get<std::int32_t>(value), stream);
      return;
    case 3:
      stream->PutByte(kInt64);
      PutNumber(std::get<std::int64_t>(value), stream);
      return;
    case 4:
      stream->PutByte(kFloat64);
      stream->PadToAlignment(8);
      PutNumber(std::get<double>(value), stream);
      return;
    case 5: {
      const auto& text = std::get<std::string>(value);
      stream->PutByte(kString);
      WriteLength(text.size(), stream);
      if (!text.empty()) {
        stream->PutBytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
      }
      return;
    }
    case 6:
      stream->PutByte(kUint8List);
      WriteVector(std::get<std::vector<std::uint8_t>>(value), 1, stream);
      return;
    case 7:
      stream->PutByte(kInt32List);
      WriteVector(std::get<std::vector<std::int32_t>>(value), 4, stream);
      return;
    case 8:
      stream->PutByte(kInt64List);
      WriteVector(std::get<std::vector<std::int64_t>>(value), 8, stream);
      return;
    case 9:
      stream->PutByte(kFloat64List);
      WriteVector(std::get<std::vector<double>>(value), 8, stream);
      return;
    case 10: {
      const auto& list = std::get<ValueList>(value);
      stream->PutByte(kList);
      WriteLength(list.size(), stream);
      for (const EncodableValue& element : list) WriteValue(element, stream);
      return;
    }
    case 11: {
      const auto& map = std::get<ValueMap>(value);
      stream->PutByte(kMap);
      WriteLength(map.size(), stream);
      for (const auto& [key, entry] : map) {
        WriteValue(key, stream);
        WriteValue(entry, stream);
      }
      return;
    }
    case 12:
      // The peer reads none in its place; the rest of the message is intact.
      stream->PutByte(kNull);
      std::cerr << "Unhandled custom type in StandardCodecSerializer::WriteValue. "
                   "Custom types require codec extensions.\n";
      return;
    case 13:
      stream->PutByte(kFloat32List);
      WriteVector(std::get<std::vector<float>>(value), 4, stream);
      return;
    default:
      // Only a value left empty by a throwing assignment gets here.
      stream->PutByte(kNull);
      return;
  }
}

EncodableValue StandardCodecSerializer::ReadValueOfType(std::uint8_t type,
                                                        ByteStreamReader* stream) const {
  switch (type) {
    case kNull:
      return EncodableValue();
    case kTrue:
      return EncodableValue(true);
    case kFalse:
      return EncodableValue(false);
    case kInt32:
      return EncodableValue(TakeNumber<std::int32_t>(stream));
    case kInt64:
      return EncodableValue(TakeNumber<std::int64_t>(stream));
    case kFloat64:
      stream->SkipToAlignment(8);
      return EncodableValue(TakeNumber<double>(stream));
    case kLargeInt:
    case kString: {
      const std::size_t length = ReadLength(stream);
      return EncodableValue(ReadBytes<std::string>(length, stream));
    }
    case kUint8List:
      return EncodableValue(ReadVector<std::uint8_t>(1, stream));
    case kInt32List:
      return EncodableValue(ReadVector<std::int32_t>(4, stream));
    case kInt64List:
      return EncodableValue(ReadVector<std::int64_t>(8, stream));
    case kFloat64List:
      return EncodableValue(ReadVector<double>(8, stream));
    case kList:
    case kMap: {
      if (stream->nesting_depth_ >= kMaxNestingDepth) {
        std::cerr << "Nesting too deep in StandardCodecSerializer::ReadValueOfType: more than " +
                         std::to_string(kMaxNestingDepth) + " lists and maps\n";
        stream->abandoned_ = true;
        return EncodableValue();
      }
      ++stream->nesting_depth_;
      EncodableValue result = type == kList ? ReadList(stream) : ReadMap(stream);
      --stream->nesting_depth_;
      return result;
    }
    case kFloat32List:
      return EncodableValue(ReadVector<float>(4, stream));
    default:
      std::cerr << "Unknown type in StandardCodecSerializer::ReadValueOfType: " +
                       std::to_string(type) + '\n';
      return EncodableValue();
  }
}

// Every element takes at least its tag byte, so no more room is reserved
// than the message has bytes left. A list whose message runs out ends with
// the first element that finds nothing left (none, one diagnostic), so a
// hostile count cannot make a flood of values and diagnostics.
EncodableValue StandardCodecSerializer::ReadList(ByteStreamReader* stream) const {
  const std::size_t count = ReadLength(stream);
  ValueList list;
  list.reserve(std::min(count, stream->BytesRemaining()));
  for (std::size_t i = 0; i < count; ++i) {
    const bool exhausted = stream->BytesRemaining() == 0;
    list.push_back(ReadNextValue(stream));
    if (exhausted || stream->abandoned_) break;
  }
  return EncodableValue(std::move(list));
}

// As ReadList, per entry. The first occurrence of a key wins.
EncodableValue StandardCodecSerializer::ReadMap(ByteStreamReader* stream) const {
  const std::size_t count = ReadLength(stream);
  ValueMap map;
  for (std::size_t i = 0; i < count; ++i) {
    const bool exhausted = stream->BytesRemaining() == 0;
    EncodableValue key = ReadNextValue(stream);
    EncodableValue value = ReadNextValue(stream);
    // Well-formed maps arrive in key order, so the end is the right hint.
    map.try_emplace(map.end(), std::move(key), std::move(value));
    if (exhausted || stream->abandoned_) break;
  }
  return EncodableValue(std::move(map));
}

void StandardCodecSerializer::WriteLength(std::size_t length, ByteStreamWriter* stream) {
  if (length < 254) {
    stream->PutByte(static_cast<std::uint8_t>(length));
  } else if (length <= 0xFFFF) {
    stream->PutByte(254);
    PutNumber(static_cast<std::uint16_t>(length), stream);
  } else {
    stream->PutByte(255);
    PutNumber(static_cast<std::uint32_t>(length), stream);
  }
}

std::size_t StandardCodecSerializer::ReadLength(ByteStreamReader* stream) {
  const std::uint8_t first = stream->TakeByte();
  if (first < 254) return first;
  if (first == 254) return TakeNumber<std::uint16_t>(stream);
  return TakeNumber<std::uint32_t>(stream);
}

}  // namespace flutter
