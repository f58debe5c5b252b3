// The journal's file format: a WAV file (PCM, 48000 Hz, 2 channels, 16 bits)
// that any player opens, with a chunk of our own that names the recording's
// target file. Laid out so that nothing written is ever moved:
//
//   "RIFF" size "WAVE"
//   "JUNK" 28 bytes     becomes "ds64" (RF64's 64-bit sizes) past 4 GiB,
//                       when "RIFF" becomes "RF64" and both 32-bit sizes
//                       0xFFFFFFFF
//   "fmt " 16 bytes     PCM, 2 channels, 48000 Hz, 16 bits
//   "rzjn"              version, identity of the target file (whether it is
//                       known, volume serial, 128-bit file id), the target
//                       path as UTF-16LE; version 1 had a 64-bit file id
//   "data" size         the samples, appended as they are mixed
//
// The sizes in the header lag behind the samples (they are brought up to
// date every few seconds); the reader therefore trusts the file's real
// length, never a size field.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/status.h"
#include "base/utf.h"
#include "rizazuvo/journal/journal_file.h"

inline constexpr std::uint32_t kJournalSampleRate = 48000;
inline constexpr std::uint32_t kJournalChannels = 2;
inline constexpr std::uint32_t kJournalBytesPerFrame = 4;
inline constexpr std::uint32_t kJournalVersion = 2;
// The longest path Windows takes (with the \\?\ prefix).
inline constexpr std::size_t kJournalMaxPathUnits = 32767;
// No header is longer: the fixed chunks and the longest path.
inline constexpr std::size_t kJournalMaxHeaderBytes = 116 + 2 * kJournalMaxPathUnits + 8;

// Where the size fields sit.
inline constexpr std::uint64_t kJournalRiffSizeOffset = 4;
inline constexpr std::uint64_t kJournalSizeChunkOffset = 12;  // "JUNK" / "ds64"

struct JournalTarget {
  Utf16String path;
  // Absent when the writer's file could not be identified.
  std::optional<FileIdentity> identity;
};

// The complete header of a journal without samples. Empty when the path is
// empty, too long or holds a NUL.
std::vector<std::uint8_t> BuildJournalHeader(const JournalTarget& target);

// The size fields for `data_bytes` of samples after a header of
// `header_bytes`: the 28 bytes from kJournalSizeChunkOffset (chunk id,
// size and the ds64 body), the 8 bytes at offset 0 and the 4-byte data
// size just before the samples. RF64 once RIFF's 32-bit size would overflow.
struct JournalSizeFields {
  std::array<std::uint8_t, 8> riff{};      // at 0: "RIFF"/"RF64" and size
  std::array<std::uint8_t, 36> size_chunk{};  // at 12: "JUNK"/"ds64", 28, body
  std::array<std::uint8_t, 4> data_size{};  // at header_bytes - 4
  bool rf64 = false;
};
JournalSizeFields MakeJournalSizeFields(std::uint64_t header_bytes, std::uint64_t data_bytes);

// What a journal holds, as far as it is sound.
struct JournalContents {
  JournalTarget target;
  std::uint64_t data_offset = 0;
  // Whole frames between the data offset and the file's real end.
  std::uint64_t frames = 0;
  // Where the 4-byte field that says whether the identity is known sits:
  // writing 0 there takes the journal's claim on its target away.
  std::uint64_t identity_flags_offset = 0;
};

// Reads a journal's header from `header` (the file's first bytes, up to
// kJournalMaxHeaderBytes) given the file's real size. Nothing for anything
// that is not a journal this version wrote: wrong or missing chunks, sizes
// that run past what was read, a format other than ours, a path that is
// empty, too long, holds a NUL or is not valid UTF-16.
std::optional<JournalContents> ParseJournalHeader(std::span<const std::uint8_t> header,
                                                  std::uint64_t file_size);

// Reads the header of an open journal and parses it.
Hresult ReadJournal(JournalFile& file, JournalContents* contents);
