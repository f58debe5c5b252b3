#include "messaging/standard_codec.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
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

// Copies up to a few dozen bytes with fixed-size moves (overlapping where
// the count is not a multiple), reading and writing only inside both ranges:
// short strings are the bulk of most messages, and a call per string costs
// more than the copy.
void CopyShort(std::uint8_t* destination, const char* source, std::size_t count) {
  if (count >= 16) {
    for (std::size_t i = 0; i + 16 < count; i += 16) std::memcpy(destination + i, source + i, 16);
    std::memcpy(destination + count - 16, source + count - 16, 16);
  } else if (count >= 8) {
    std::memcpy(destination, source, 8);
    std::memcpy(destination + count - 8, source + count - 8, 8);
  } else if (count >= 4) {
    std::memcpy(destination, source, 4);
    std::memcpy(destination + count - 4, source + count - 4, 4);
  } else {
    for (std::size_t i = 0; i < count; ++i) destination[i] = static_cast<std::uint8_t>(source[i]);
  }
}

bool IsStandard(const StandardCodecSerializer& serializer) {
  return typeid(serializer) == typeid(StandardCodecSerializer);
}

}  // namespace

struct StandardCodecSerializer::Impl {
  static constexpr std::uint8_t kNoTag = 255;

  // ---- the decoding state of a message ----

  static inline thread_local MessageScope* innermost_scope = nullptr;

  // The open scope of a reader, or one of its own for as long as this lives.
  class ScopeFor {
   public:
    explicit ScopeFor(const ByteStreamReader* reader) {
      for (MessageScope* open = innermost_scope; open != nullptr; open = open->outer_) {
        if (open->reader_ == reader) {
          scope_ = open;
          return;
        }
      }
      scope_ = &own_.emplace(reader);
    }
    ScopeFor(const ScopeFor&) = delete;
    ScopeFor& operator=(const ScopeFor&) = delete;

    MessageScope* get() const { return scope_; }

   private:
    std::optional<MessageScope> own_;
    MessageScope* scope_ = nullptr;
  };

  // ---- writing ----
  //
  // Writers take the position and return the one after what they wrote, so
  // that the direct writer keeps it in a register from value to value; the
  // writer over the interface has no use for it.

  struct InterfaceWriter {
    ByteStreamWriter* stream;
    std::size_t PutByte(std::size_t position, std::uint8_t byte) const {
      stream->PutByte(byte);
      return position;
    }
    std::size_t PutBytes(std::size_t position, const std::uint8_t* source,
                         std::size_t count) const {
      stream->PutBytes(source, count);
      return position;
    }
    std::size_t PadToAlignment(std::size_t position, std::uint8_t alignment) const {
      stream->PadToAlignment(alignment);
      return position;
    }
  };

  // Writes for a ByteBufferStreamWriter: what is written is put together
  // in a block of its own and appended to the vector a block at a time
  // (and by Finish), so the vector is never zero-filled ahead of what is
  // written nor checked per byte. Bulk copies are appended to the vector
  // directly, so large byte and number vectors are copied once. Positions
  // stay the message's, as alignment needs.
  class DirectWriter {
   public:
    explicit DirectWriter(std::vector<std::uint8_t>* buffer)
        : buffer_(buffer), base_(buffer->size()) {}

    void Finish(std::size_t position) { Flush(position); }

    std::size_t PutByte(std::size_t position, std::uint8_t byte) {
      if (position - base_ >= kBlock) Flush(position);
      block_[position - base_] = byte;
      return position + 1;
    }

    std::size_t PutBytes(std::size_t position, const std::uint8_t* source, std::size_t count) {
      if (count > kBulkCopy) {
        Flush(position);
        buffer_->insert(buffer_->end(), source, source + count);
        base_ = position + count;
        return base_;
      }
      if (count > Room(position)) Flush(position);
      std::memcpy(block_ + (position - base_), source, count);
      return position + count;
    }

    std::size_t PadToAlignment(std::size_t position, std::uint8_t alignment) {
      const std::size_t remainder = byte_streams_internal::Misalignment(position, alignment);
      if (remainder == 0) return position;
      const std::size_t padding = alignment - remainder;
      // Eight zero bytes are one store; the position moves by the padding.
      if (8 > Room(position)) Flush(position);
      std::memset(block_ + (position - base_), 0, 8);
      return position + padding;
    }

    // Without a derived serializer to see them, the numbers and short
    // strings that fill most lists and maps are written here, in one step
    // each, as Write would write them; anything else goes to otherwise.
    template <typename Otherwise>
    std::size_t PutLeafOr(const EncodableValue& value, std::size_t position,
                          const Otherwise& otherwise) {
      if (kLeafRoom > Room(position)) Flush(position);
      std::uint8_t* data = block_ + (position - base_);
      switch (value.index()) {
        case 0:
          data[0] = kNull;
          return position + 1;
        case 1:
          data[0] = *std::get_if<bool>(&value) ? kTrue : kFalse;
          return position + 1;
        case 2:
          data[0] = kInt32;
          std::memcpy(data + 1, std::get_if<std::int32_t>(&value), 4);
          return position + 5;
        case 3:
          data[0] = kInt64;
          std::memcpy(data + 1, std::get_if<std::int64_t>(&value), 8);
          return position + 9;
        case 4: {
          data[0] = kFloat64;
          std::memset(data + 1, 0, 8);
          const std::size_t padding = (8 - ((position + 1) & 7)) & 7;
          std::memcpy(data + 1 + padding, std::get_if<double>(&value), 8);
          return position + 1 + padding + 8;
        }
        case 5: {
          const auto& text = *std::get_if<std::string>(&value);
          if (text.size() > kLeafRoom - 2) break;
          data[0] = kString;
          data[1] = static_cast<std::uint8_t>(text.size());
          CopyShort(data + 2, text.data(), text.size());
          return position + 2 + text.size();
        }
        default:
          break;
      }
      return otherwise(value, position);
    }

    // A long list grows the buffer once: lists are mostly of one kind, so
    // its first element tells what the rest will take (a wrong guess only
    // means the buffer grows as it goes).
    void ReserveFor(const ValueList& list, std::size_t position) {
      if (list.size() < 64) return;
      std::size_t each = 0;
      switch (list.front().index()) {
        case 2: each = 5; break;
        case 3: each = 9; break;
        case 4: each = 16; break;
        case 5: each = 5 + std::get_if<std::string>(&list.front())->size(); break;
        default: return;
      }
      const std::size_t room = position + list.size() * each + kLeafRoom;
      if (room > buffer_->capacity()) buffer_->reserve(room);
    }

   private:
    static constexpr std::size_t kBulkCopy = 256;
    // Room for any leaf PutLeafOr writes; its strings have one-byte lengths.
    static constexpr std::size_t kLeafRoom = 64;
    static_assert(kLeafRoom - 2 < 254);
    static constexpr std::size_t kBlock = 2048;
    static_assert(kBlock >= kBulkCopy && kBlock >= kLeafRoom);

    std::size_t Room(std::size_t position) const { return kBlock - (position - base_); }

    void Flush(std::size_t position) {
      buffer_->insert(buffer_->end(), block_, block_ + (position - base_));
      base_ = position;
    }

    std::vector<std::uint8_t>* buffer_;
    std::size_t base_;  // the message position of block_[0]; the vector's size
    std::uint8_t block_[kBlock];
  };

  template <typename Writer, typename T>
  static std::size_t PutNumber(Writer& out, std::size_t position, T value) {
    return out.PutBytes(position, reinterpret_cast<const std::uint8_t*>(&value), sizeof(T));
  }

  template <typename Writer>
  static std::size_t PutLength(Writer& out, std::size_t position, std::size_t length) {
    if (length < 254) return out.PutByte(position, static_cast<std::uint8_t>(length));
    if (length <= 0xFFFF) {
      position = out.PutByte(position, 254);
      return PutNumber(out, position, static_cast<std::uint16_t>(length));
    }
    position = out.PutByte(position, 255);
    return PutNumber(out, position, static_cast<std::uint32_t>(length));
  }

  template <typename Writer, typename Element>
  static std::size_t PutVector(Writer& out, std::size_t position, std::uint8_t tag,
                               const std::vector<Element>& elements, std::uint8_t alignment) {
    position = out.PutByte(position, tag);
    position = PutLength(out, position, elements.size());
    if (elements.empty()) return position;
    if (alignment > 1) position = out.PadToAlignment(position, alignment);
    return out.PutBytes(position, reinterpret_cast<const std::uint8_t*>(elements.data()),
                        elements.size() * sizeof(Element));
  }

  // nested(value, out, position) writes a list element, map key or map value.
  template <typename Writer, typename Nested>
  static std::size_t Write(const EncodableValue& value, Writer& out, std::size_t position,
                           const Nested& nested) {
    switch (value.index()) {
      case 0:
        return out.PutByte(position, kNull);
      case 1:
        return out.PutByte(position, *std::get_if<bool>(&value) ? kTrue : kFalse);
      case 2:
        position = out.PutByte(position, kInt32);
        return PutNumber(out, position, *std::get_if<std::int32_t>(&value));
      case 3:
        position = out.PutByte(position, kInt64);
        return PutNumber(out, position, *std::get_if<std::int64_t>(&value));
      case 4:
        position = out.PutByte(position, kFloat64);
        position = out.PadToAlignment(position, 8);
        return PutNumber(out, position, *std::get_if<double>(&value));
      case 5: {
        const auto& text = *std::get_if<std::string>(&value);
        position = out.PutByte(position, kString);
        position = PutLength(out, position, text.size());
        if (text.empty()) return position;
        return out.PutBytes(position, reinterpret_cast<const std::uint8_t*>(text.data()),
                            text.size());
      }
      case 6:
        return PutVector(out, position, kUint8List,
                         *std::get_if<std::vector<std::uint8_t>>(&value), 1);
      case 7:
        return PutVector(out, position, kInt32List,
                         *std::get_if<std::vector<std::int32_t>>(&value), 4);
      case 8:
        return PutVector(out, position, kInt64List,
                         *std::get_if<std::vector<std::int64_t>>(&value), 8);
      case 9:
        return PutVector(out, position, kFloat64List, *std::get_if<std::vector<double>>(&value),
                         8);
      case 10: {
        const auto& list = *std::get_if<ValueList>(&value);
        position = out.PutByte(position, kList);
        position = PutLength(out, position, list.size());
        if constexpr (std::is_same_v<Writer, DirectWriter>) out.ReserveFor(list, position);
        for (const EncodableValue& element : list) {
          position = WriteNested(element, out, position, nested);
        }
        return position;
      }
      case 11: {
        const auto& map = *std::get_if<ValueMap>(&value);
        position = out.PutByte(position, kMap);
        position = PutLength(out, position, map.size());
        for (const auto& [key, entry] : map) {
          position = WriteNested(key, out, position, nested);
          position = WriteNested(entry, out, position, nested);
        }
        return position;
      }
      case 12:
        // The peer reads none in its place; the rest of the message is intact.
        position = out.PutByte(position, kNull);
        std::cerr << "Unhandled custom type in StandardCodecSerializer::WriteValue. "
                     "Custom types require codec extensions.\n";
        return position;
      case 13:
        return PutVector(out, position, kFloat32List, *std::get_if<std::vector<float>>(&value),
                         4);
      default:
        // Only a value left empty by a throwing assignment gets here.
        return out.PutByte(position, kNull);
    }
  }

  template <typename Writer, typename Nested>
  static std::size_t WriteNested(const EncodableValue& value, Writer& out, std::size_t position,
                                 const Nested& nested) {
    if constexpr (std::is_same_v<Writer, DirectWriter>) {
      return out.PutLeafOr(value, position, [&out, &nested](const EncodableValue& v,
                                                            std::size_t p) {
        return nested(v, out, p);
      });
    } else {
      return nested(value, out, position);
    }
  }

  struct WriteDirect {
    std::size_t operator()(const EncodableValue& value, DirectWriter& out,
                           std::size_t position) const {
      return Write(value, out, position, *this);
    }
  };

  // ---- reading ----

  template <typename T, typename Reader>
  static T TakeNumber(Reader* stream) {
    T value{};
    if constexpr (std::is_same_v<Reader, ByteBufferStreamReader>) {
      // A copy of constant size compiles to one load.
      if (const std::uint8_t* span = stream->TakeSpan(sizeof(T))) std::memcpy(&value, span, sizeof(T));
    } else {
      stream->TakeBytes(reinterpret_cast<std::uint8_t*>(&value), sizeof(T));
    }
    return value;
  }

  template <typename Reader>
  static std::size_t TakeLength(Reader* stream) {
    const std::uint8_t first = stream->TakeByte();
    if (first < 254) return first;
    if (first == 254) return TakeNumber<std::uint16_t>(stream);
    return TakeNumber<std::uint32_t>(stream);
  }

  // A length beyond the bytes left is reported by the reader's failed read,
  // as always, and yields an empty content rather than storage for what the
  // length claims.
  template <typename Container>
  static Container TakeContent(std::size_t count, ByteStreamReader* stream) {
    using Element = typename Container::value_type;
    const std::size_t remaining = stream->BytesRemaining();
    if (remaining == ByteStreamReader::kUnknownSize) {
      return TakeContentPieceByPiece<Container>(count, stream);
    }
    if (count > remaining / sizeof(Element)) {
      // The reader checks the bounds before it copies, so it writes nothing.
      std::uint8_t nothing = 0;
      stream->TakeBytes(&nothing, count * sizeof(Element));
      return Container();
    }
    Container content(count, Element{});
    stream->TakeBytes(reinterpret_cast<std::uint8_t*>(content.data()), count * sizeof(Element));
    return content;
  }

  // For a reader that cannot tell how much it holds: the content grows piece
  // by piece, each piece as large as what was read before it, so a length
  // far beyond the message costs memory in proportion to the message only.
  // A piece the reader could not fill is told apart by a pattern that it
  // would have overwritten; the content is then empty, as for a buffer.
  static constexpr std::size_t kFirstPiece = 256;  // a multiple of every element size

  static std::uint8_t PatternByte(std::size_t i) {
    return static_cast<std::uint8_t>((i * 0x9Du + 0x5Bu) ^ (i >> 7));
  }

  template <typename Container>
  static Container TakeContentPieceByPiece(std::size_t count, ByteStreamReader* stream) {
    using Element = typename Container::value_type;
    const std::size_t total = count * sizeof(Element);
    Container content;
    if (total <= kFirstPiece) {
      content.resize(count);
      stream->TakeBytes(reinterpret_cast<std::uint8_t*>(content.data()), total);
      return content;
    }
    std::size_t done = 0;
    for (std::size_t piece = kFirstPiece; done < total; piece = done) {
      std::size_t size = std::min(piece, total - done);
      // The last piece is never so short that the pattern could be chance.
      if (total - done - size < kFirstPiece) size = total - done;
      content.resize((done + size) / sizeof(Element));
      std::uint8_t* destination = reinterpret_cast<std::uint8_t*>(content.data()) + done;
      for (std::size_t i = 0; i < size; ++i) destination[i] = PatternByte(i);
      stream->TakeBytes(destination, size);
      bool untouched = true;
      for (std::size_t i = 0; i < size && untouched; ++i) {
        untouched = destination[i] == PatternByte(i);
      }
      if (untouched) return Container();
      done += size;
    }
    return content;
  }

  // The same, copying from the span once instead of filling with zeros first.
  template <typename Container>
  static Container TakeContent(std::size_t count, ByteBufferStreamReader* stream) {
    using Element = typename Container::value_type;
    const std::size_t size = count > stream->BytesRemaining() / sizeof(Element)
                                 ? stream->BytesRemaining() + 1
                                 : count * sizeof(Element);
    const std::uint8_t* span = stream->TakeSpan(size);
    if (span == nullptr) return Container();
    // Where the elements lie at their own alignment (the message buffer is
    // aligned and the format aligns them within it), the container copies
    // them in one go, without zero-filling first.
    if (sizeof(Element) == 1 ||
        reinterpret_cast<std::uintptr_t>(span) % alignof(Element) == 0) {
      const auto* first = reinterpret_cast<const Element*>(span);
      return Container(first, first + count);
    }
    Container content(count, Element{});
    if (size != 0) std::memcpy(content.data(), span, size);
    return content;
  }

  template <typename Element, typename Reader>
  static std::vector<Element> TakeVector(std::uint8_t alignment, Reader* stream) {
    const std::size_t count = TakeLength(stream);
    if (alignment > 1) stream->SkipToAlignment(alignment);
    return TakeContent<std::vector<Element>>(count, stream);
  }

  // Reads the payload after a tag and hands the result to make, as the
  // arguments of an EncodableValue constructor, so that list elements are
  // built where they belong; returns what make returns. nested reads a list
  // element, map key or map value as ReadNextValue does (Next) or appends it
  // to a list (AppendNext).
  template <typename Reader, typename Nested, typename Make>
  static auto Read(std::uint8_t type, Reader* stream, const Nested& nested, const Make& make) {
    switch (type) {
      case kNull:
        return make(std::in_place_index<0>);
      case kTrue:
        return make(std::in_place_index<1>, true);
      case kFalse:
        return make(std::in_place_index<1>, false);
      case kInt32:
        return make(std::in_place_index<2>, TakeNumber<std::int32_t>(stream));
      case kInt64:
        return make(std::in_place_index<3>, TakeNumber<std::int64_t>(stream));
      case kFloat64:
        stream->SkipToAlignment(8);
        return make(std::in_place_index<4>, TakeNumber<double>(stream));
      case kLargeInt:
      case kString: {
        const std::size_t length = TakeLength(stream);
        return make(std::in_place_index<5>, TakeContent<std::string>(length, stream));
      }
      case kUint8List:
        return make(std::in_place_index<6>, TakeVector<std::uint8_t>(1, stream));
      case kInt32List:
        return make(std::in_place_index<7>, TakeVector<std::int32_t>(4, stream));
      case kInt64List:
        return make(std::in_place_index<8>, TakeVector<std::int64_t>(8, stream));
      case kFloat64List:
        return make(std::in_place_index<9>, TakeVector<double>(8, stream));
      case kList:
      case kMap: {
        MessageScope& scope = *nested.scope;
        if (scope.depth_ >= kMaxNestingDepth) {
          std::cerr << "Nesting too deep in StandardCodecSerializer::ReadValueOfType: more than " +
                           std::to_string(kMaxNestingDepth) + " lists and maps\n";
          scope.abandoned_ = true;
          return make(std::in_place_index<0>);
        }
        ++scope.depth_;
        if (type == kList) {
          ValueList list = ReadList(stream, nested);
          --scope.depth_;
          return make(std::in_place_index<10>, std::move(list));
        }
        ValueMap map = ReadMap(stream, nested);
        --scope.depth_;
        return make(std::in_place_index<11>, std::move(map));
      }
      case kFloat32List:
        return make(std::in_place_index<13>, TakeVector<float>(4, stream));
      default:
        std::cerr << "Unknown type in StandardCodecSerializer::ReadValueOfType: " +
                         std::to_string(type) + '\n';
        return make(std::in_place_index<0>);
    }
  }

  // Every element takes at least its tag byte, so no more room is reserved
  // than the message has bytes left (none where the reader cannot tell). A
  // list whose message runs out ends with the first element that finds
  // nothing left (none, one diagnostic), so a hostile count cannot make a
  // flood of values and diagnostics.
  template <typename Reader, typename Nested>
  static ValueList ReadList(Reader* stream, const Nested& nested) {
    const MessageScope& scope = *nested.scope;
    const std::size_t count = TakeLength(stream);
    ValueList list;
    const std::size_t remaining = stream->BytesRemaining();
    if (remaining != ByteStreamReader::kUnknownSize) list.reserve(std::min(count, remaining));
    for (std::size_t i = 0; i < count; ++i) {
      const bool exhausted = stream->BytesRemaining() == 0;
      nested.AppendNext(stream, &list);
      if (exhausted || scope.abandoned_ || scope.ran_dry_) break;
    }
    return list;
  }

  // As ReadList, per entry. The first occurrence of a key wins.
  template <typename Reader, typename Nested>
  static ValueMap ReadMap(Reader* stream, const Nested& nested) {
    const MessageScope& scope = *nested.scope;
    const std::size_t count = TakeLength(stream);
    ValueMap map;
    for (std::size_t i = 0; i < count; ++i) {
      const bool exhausted = stream->BytesRemaining() == 0;
      EncodableValue key = nested.Next(stream);
      ValueMap::iterator entry;
      bool inserted = true;
      if (map.empty() || map.rbegin()->first < key) {
        // Well-formed maps arrive in key order: the new entry goes last.
        entry = map.emplace_hint(map.end(), std::piecewise_construct,
                                 std::forward_as_tuple(std::move(key)), std::forward_as_tuple());
      } else {
        std::tie(entry, inserted) = map.try_emplace(std::move(key));
      }
      if (inserted) {
        nested.NextInto(stream, &entry->second);
      } else {
        nested.Next(stream);  // a repeated key: the first occurrence wins
      }
      if (exhausted || scope.abandoned_ || scope.ran_dry_) break;
    }
    return map;
  }

  struct MakeValue {
    template <typename... Args>
    EncodableValue operator()(Args&&... args) const {
      return EncodableValue(std::forward<Args>(args)...);
    }
  };

  // Nested values through the virtual operations, for derived serializers
  // and other readers.
  struct ReadViaInterface {
    const StandardCodecSerializer* serializer;
    MessageScope* scope;

    EncodableValue Next(ByteStreamReader* stream) const {
      if (stream->BytesRemaining() != ByteStreamReader::kUnknownSize) {
        return serializer->ReadNextValue(stream);
      }
      // A reader that cannot tell what is left leaves a byte it could not
      // fill as it was, and 255 is no tag of the format: the message ran
      // dry unless a derived serializer made something of it.
      if (scope->abandoned_ || scope->ran_dry_) return EncodableValue();
      std::uint8_t tag = kNoTag;
      stream->TakeBytes(&tag, 1);
      if (tag != kNoTag) return serializer->ReadValueOfType(tag, stream);
      EncodableValue value =
          IsStandard(*serializer) ? EncodableValue() : serializer->ReadValueOfType(tag, stream);
      scope->ran_dry_ = value.IsNull();
      return value;
    }
    void AppendNext(ByteStreamReader* stream, ValueList* list) const {
      list->push_back(Next(stream));
    }
    void NextInto(ByteStreamReader* stream, EncodableValue* target) const {
      *target = Next(stream);
    }
  };

  struct ReadDirect {
    MessageScope* scope;

    EncodableValue Next(ByteBufferStreamReader* stream) const {
      if (scope->abandoned_) return EncodableValue();
      return Read(stream->TakeByte(), stream, *this, MakeValue());
    }
    void AppendNext(ByteBufferStreamReader* stream, ValueList* list) const {
      if (scope->abandoned_) {
        list->emplace_back();
        return;
      }
      Read(stream->TakeByte(), stream, *this,
           [list](auto&&... args) { list->emplace_back(std::forward<decltype(args)>(args)...); });
    }
    // Builds the value in place of the none in target.
    void NextInto(ByteBufferStreamReader* stream, EncodableValue* target) const {
      if (scope->abandoned_) return;
      Read(stream->TakeByte(), stream, *this,
           [target]<std::size_t I, typename... Args>(std::in_place_index_t<I>, Args&&... args) {
             target->template emplace<I>(std::forward<Args>(args)...);
           });
    }
  };
};

StandardCodecSerializer::StandardCodecSerializer() = default;

StandardCodecSerializer::~StandardCodecSerializer() = default;

const StandardCodecSerializer& StandardCodecSerializer::SharedInstance() {
  static const StandardCodecSerializer instance;
  return instance;
}

StandardCodecSerializer::MessageScope::MessageScope(const ByteStreamReader* reader)
    : reader_(reader), outer_(Impl::innermost_scope) {
  Impl::innermost_scope = this;
}

StandardCodecSerializer::MessageScope::~MessageScope() { Impl::innermost_scope = outer_; }

EncodableValue StandardCodecSerializer::ReadNextValue(ByteStreamReader* stream) const {
  // Opened before the virtual call below, which then finds it.
  const Impl::ScopeFor scope(stream);
  if (IsStandard(*this) && typeid(*stream) == typeid(ByteBufferStreamReader)) {
    return Impl::ReadDirect{scope.get()}.Next(static_cast<ByteBufferStreamReader*>(stream));
  }
  if (scope.get()->abandoned_) return EncodableValue();
  return ReadValueOfType(stream->TakeByte(), stream);
}

EncodableValue StandardCodecSerializer::ReadValueOfType(std::uint8_t type,
                                                        ByteStreamReader* stream) const {
  const Impl::ScopeFor scope(stream);
  if (IsStandard(*this) && typeid(*stream) == typeid(ByteBufferStreamReader)) {
    return Impl::Read(type, static_cast<ByteBufferStreamReader*>(stream),
                      Impl::ReadDirect{scope.get()}, Impl::MakeValue());
  }
  return Impl::Read(type, stream, Impl::ReadViaInterface{this, scope.get()}, Impl::MakeValue());
}

void StandardCodecSerializer::WriteValue(const EncodableValue& value,
                                         ByteStreamWriter* stream) const {
  if (IsStandard(*this) && typeid(*stream) == typeid(ByteBufferStreamWriter)) {
    std::vector<std::uint8_t>* buffer = static_cast<ByteBufferStreamWriter*>(stream)->buffer();
    const std::size_t start = buffer->size();
    Impl::DirectWriter out(buffer);
    try {
      out.Finish(Impl::Write(value, out, start, Impl::WriteDirect()));
    } catch (...) {
      // Out of memory: leave no half-written value behind.
      buffer->resize(start);
      throw;
    }
    return;
  }
  Impl::InterfaceWriter out{stream};
  Impl::Write(value, out, 0,
              [this](const EncodableValue& nested, Impl::InterfaceWriter& writer, std::size_t) {
                WriteValue(nested, writer.stream);
                return std::size_t{0};
              });
}

void StandardCodecSerializer::WriteLength(std::size_t length, ByteStreamWriter* stream) {
  Impl::InterfaceWriter out{stream};
  Impl::PutLength(out, 0, length);
}

std::size_t StandardCodecSerializer::ReadLength(ByteStreamReader* stream) {
  return Impl::TakeLength(stream);
}

}  // namespace flutter
