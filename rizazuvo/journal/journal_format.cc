#include "rizazuvo/journal/journal_format.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::uint32_t kUnknownSize32 = 0xFFFFFFFFu;
constexpr std::size_t kFixedHeaderBytes = 116;  // up to the path
// The journal chunk's body before the path: version, flags, volume, the
// file id (8 bytes in version 1, 16 since), the path's length.
constexpr std::uint32_t kTargetBodyBytesV1 = 28;
constexpr std::uint32_t kTargetBodyBytes = 36;
constexpr std::uint32_t kIdentityKnown = 1;

void Put16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}
void Put32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void Put64(std::uint8_t* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void PutId(std::uint8_t* at, const char (&id)[5]) { std::memcpy(at, id, 4); }

std::uint16_t Get16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}
std::uint32_t Get32(const std::uint8_t* at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}
std::uint64_t Get64(const std::uint8_t* at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}
bool IsId(const std::uint8_t* at, const char (&id)[5]) { return std::memcmp(at, id, 4) == 0; }

bool IsHighSurrogate(std::uint16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(std::uint16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// No NUL, and every surrogate paired.
bool IsSoundPath(std::span<const std::uint16_t> units) {
  if (units.empty()) return false;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::uint16_t unit = units[i];
    if (unit == 0 || IsLowSurrogate(unit)) return false;
    if (IsHighSurrogate(unit)) {
      if (i + 1 >= units.size() || !IsLowSurrogate(units[i + 1])) return false;
      ++i;
    }
  }
  return true;
}

}  // namespace

std::vector<std::uint8_t> BuildJournalHeader(const JournalTarget& target) {
  const Utf16String& path = target.path;
  if (path.empty() || path.size() > kJournalMaxPathUnits ||
      path.find(Utf16Char{0}) != Utf16String::npos) {
    return {};
  }
  std::vector<std::uint8_t> header(kFixedHeaderBytes + 2 * path.size() + 8);
  std::uint8_t* h = header.data();
  const JournalSizeFields sizes = MakeJournalSizeFields(header.size(), 0);
  std::memcpy(h, sizes.riff.data(), sizes.riff.size());
  PutId(h + 8, "WAVE");
  std::memcpy(h + kJournalSizeChunkOffset, sizes.size_chunk.data(), sizes.size_chunk.size());
  PutId(h + 48, "fmt ");
  Put32(h + 52, 16);
  Put16(h + 56, 1);  // WAVE_FORMAT_PCM
  Put16(h + 58, kJournalChannels);
  Put32(h + 60, kJournalSampleRate);
  Put32(h + 64, kJournalSampleRate * kJournalBytesPerFrame);
  Put16(h + 68, kJournalBytesPerFrame);
  Put16(h + 70, 16);
  PutId(h + 72, "rzjn");
  Put32(h + 76, static_cast<std::uint32_t>(kTargetBodyBytes + 2 * path.size()));
  Put32(h + 80, kJournalVersion);
  Put32(h + 84, target.identity ? kIdentityKnown : 0);
  Put64(h + 88, target.identity ? target.identity->volume : 0);
  Put64(h + 96, target.identity ? target.identity->index : 0);
  Put64(h + 104, target.identity ? target.identity->index_high : 0);
  Put32(h + 112, static_cast<std::uint32_t>(path.size()));
  for (std::size_t i = 0; i < path.size(); ++i) {
    Put16(h + kFixedHeaderBytes + 2 * i, static_cast<std::uint16_t>(path[i]));
  }
  std::uint8_t* data = h + header.size() - 8;
  PutId(data, "data");
  std::memcpy(data + 4, sizes.data_size.data(), sizes.data_size.size());
  return header;
}

JournalSizeFields MakeJournalSizeFields(std::uint64_t header_bytes, std::uint64_t data_bytes) {
  JournalSizeFields fields;
  const std::uint64_t riff_size = header_bytes + data_bytes - 8;
  fields.rf64 = riff_size > kUnknownSize32 || data_bytes > kUnknownSize32;
  std::uint8_t* chunk = fields.size_chunk.data();
  Put32(chunk + 4, 28);
  if (fields.rf64) {
    PutId(fields.riff.data(), "RF64");
    Put32(fields.riff.data() + 4, kUnknownSize32);
    PutId(chunk, "ds64");
    Put64(chunk + 8, riff_size);
    Put64(chunk + 16, data_bytes);
    Put64(chunk + 24, data_bytes / kJournalBytesPerFrame);
    Put32(chunk + 32, 0);  // no table
    Put32(fields.data_size.data(), kUnknownSize32);
  } else {
    PutId(fields.riff.data(), "RIFF");
    Put32(fields.riff.data() + 4, static_cast<std::uint32_t>(riff_size));
    PutId(chunk, "JUNK");  // body all zero, room for the 64-bit sizes
    Put32(fields.data_size.data(), static_cast<std::uint32_t>(data_bytes));
  }
  return fields;
}

std::optional<JournalContents> ParseJournalHeader(std::span<const std::uint8_t> header,
                                                  std::uint64_t file_size) {
  const std::size_t available =
      static_cast<std::size_t>(std::min<std::uint64_t>(header.size(), file_size));
  const std::uint8_t* h = header.data();
  if (available < 12) return std::nullopt;
  if (!(IsId(h, "RIFF") || IsId(h, "RF64")) || !IsId(h + 8, "WAVE")) return std::nullopt;

  bool format_seen = false;
  std::optional<JournalContents> contents;
  std::size_t at = 12;
  while (true) {
    if (available - at < 8) return std::nullopt;
    const std::uint8_t* chunk = h + at;
    const std::uint32_t size = Get32(chunk + 4);
    const std::size_t body = at + 8;
    if (IsId(chunk, "data")) {
      if (!format_seen || !contents) return std::nullopt;
      contents->data_offset = body;
      contents->frames = (file_size - body) / kJournalBytesPerFrame;
      return contents;
    }
    // Every chunk before the samples lies wholly in the header.
    if (size > available - body) return std::nullopt;
    if (IsId(chunk, "fmt ")) {
      if (size < 16 || Get16(chunk + 8) != 1 || Get16(chunk + 10) != kJournalChannels ||
          Get32(chunk + 12) != kJournalSampleRate ||
          Get32(chunk + 16) != kJournalSampleRate * kJournalBytesPerFrame ||
          Get16(chunk + 20) != kJournalBytesPerFrame || Get16(chunk + 22) != 16) {
        return std::nullopt;
      }
      format_seen = true;
    } else if (IsId(chunk, "rzjn")) {
      if (contents || size < 4) return std::nullopt;
      const std::uint32_t version = Get32(chunk + 8);
      // Journals of the version before are still rebuilt.
      if (version != kJournalVersion && version != 1) return std::nullopt;
      const std::uint32_t fixed = version == 1 ? kTargetBodyBytesV1 : kTargetBodyBytes;
      if (size < fixed) return std::nullopt;
      const std::uint32_t units = Get32(chunk + 8 + fixed - 4);
      if (units > kJournalMaxPathUnits || fixed + 2 * static_cast<std::size_t>(units) > size) {
        return std::nullopt;
      }
      std::vector<std::uint16_t> path(units);
      for (std::uint32_t i = 0; i < units; ++i) path[i] = Get16(chunk + 8 + fixed + 2 * i);
      if (!IsSoundPath(path)) return std::nullopt;
      contents.emplace();
      contents->target.path.assign(path.begin(), path.end());
      contents->identity_flags_offset = body + 4;
      if ((Get32(chunk + 12) & kIdentityKnown) != 0) {
        const FileIdentity identity{Get64(chunk + 16), Get64(chunk + 24),
                                    version == 1 ? 0 : Get64(chunk + 32)};
        if (IsKnownIdentity(identity)) contents->target.identity = identity;
      }
    }
    // Chunks are padded to an even length.
    const std::size_t next = body + size + (size & 1);
    if (next > available) return std::nullopt;
    at = next;
  }
}

Hresult ReadJournal(JournalFile& file, JournalContents* contents) {
  std::uint64_t size = 0;
  Hresult hr = file.Size(&size);
  if (Failed(hr)) return hr;
  std::vector<std::uint8_t> header(
      static_cast<std::size_t>(std::min<std::uint64_t>(size, kJournalMaxHeaderBytes)));
  std::size_t read = 0;
  hr = file.ReadAt(0, header.data(), header.size(), &read);
  if (Failed(hr)) return hr;
  header.resize(read);
  std::optional<JournalContents> parsed = ParseJournalHeader(header, size);
  if (!parsed) return kEInvalidArg;  // not a journal, or damaged beyond use
  *contents = std::move(*parsed);
  return kSOk;
}
