#include "rizazuvo/journal/journal_format.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::uint32_t Read32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | bytes[at + i];
  return value;
}
std::uint64_t Read64(const std::uint8_t* at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}
std::string Id(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return std::string(reinterpret_cast<const char*>(bytes.data() + at), 4);
}

// A path with a character outside the basic plane (a surrogate pair).
Utf16String SamplePath() {
  Utf16String path = ToUtf16("C:\\Users\\Ana\\Music\\caf\xC3\xA9 ");
  path.push_back(static_cast<Utf16Char>(0xD83C));
  path.push_back(static_cast<Utf16Char>(0xDFB5));
  path += ToUtf16(".m4a");
  return path;
}

const JournalTarget kTarget{SamplePath(), FileIdentity{0x1234ABCD, 0x0005000000001F2Aull}};

TEST(JournalFormatTest, HeaderIsAPlainWavFileThatAPlayerReads) {
  const std::vector<std::uint8_t> header = BuildJournalHeader(kTarget);
  ASSERT_EQ(header.size(), 108 + 2 * kTarget.path.size() + 8);
  EXPECT_EQ(Id(header, 0), "RIFF");
  EXPECT_EQ(Read32(header, 4), header.size() - 8);
  EXPECT_EQ(Id(header, 8), "WAVE");
  EXPECT_EQ(Id(header, 12), "JUNK");
  EXPECT_EQ(Read32(header, 16), 28u);
  // fmt: PCM, 2 channels, 48000 Hz, 192000 bytes/s, block 4, 16 bits.
  EXPECT_EQ(Id(header, 48), "fmt ");
  EXPECT_EQ(Read32(header, 52), 16u);
  EXPECT_EQ(Read32(header, 56), 1u | (2u << 16));
  EXPECT_EQ(Read32(header, 60), 48000u);
  EXPECT_EQ(Read32(header, 64), 192000u);
  EXPECT_EQ(Read32(header, 68), 4u | (16u << 16));
  EXPECT_EQ(Id(header, 72), "rzjn");
  EXPECT_EQ(Id(header, header.size() - 8), "data");
  EXPECT_EQ(Read32(header, header.size() - 4), 0u);
}

TEST(JournalFormatTest, ParsesWhatWasBuiltAndCountsWholeFramesTheFileHolds) {
  const std::vector<std::uint8_t> header = BuildJournalHeader(kTarget);
  // 1000 frames and half a frame that a crash cut.
  const std::optional<JournalContents> contents =
      ParseJournalHeader(header, header.size() + 1000 * 4 + 2);
  ASSERT_TRUE(contents.has_value());
  EXPECT_EQ(contents->target.path, kTarget.path);
  ASSERT_TRUE(contents->target.identity.has_value());
  EXPECT_EQ(*contents->target.identity, *kTarget.identity);
  EXPECT_EQ(contents->data_offset, header.size());
  EXPECT_EQ(contents->frames, 1000u);
}

TEST(JournalFormatTest, AnUnknownIdentityStaysUnknown) {
  const std::vector<std::uint8_t> header = BuildJournalHeader({SamplePath(), std::nullopt});
  const std::optional<JournalContents> contents = ParseJournalHeader(header, header.size());
  ASSERT_TRUE(contents.has_value());
  EXPECT_FALSE(contents->target.identity.has_value());
  EXPECT_EQ(contents->frames, 0u);
}

TEST(JournalFormatTest, SizesFollowTheDataAndAHeaderThatClaimsMoreIsNotBelieved) {
  std::vector<std::uint8_t> header = BuildJournalHeader(kTarget);
  const JournalSizeFields fields = MakeJournalSizeFields(header.size(), 4000000);
  std::memcpy(header.data(), fields.riff.data(), 8);
  std::memcpy(header.data() + 12, fields.size_chunk.data(), 36);
  std::memcpy(header.data() + header.size() - 4, fields.data_size.data(), 4);
  EXPECT_EQ(Read32(header, 4), header.size() - 8 + 4000000);
  EXPECT_EQ(Read32(header, header.size() - 4), 4000000u);
  // The file holds only 10 frames of the million its header claims.
  const std::optional<JournalContents> contents = ParseJournalHeader(header, header.size() + 40);
  ASSERT_TRUE(contents.has_value());
  EXPECT_EQ(contents->frames, 10u);
}

TEST(JournalFormatTest, BecomesRf64PastFourGibibytesWithoutMovingAnything) {
  const std::uint64_t header_bytes = BuildJournalHeader(kTarget).size();
  const std::uint64_t last_riff = 0xFFFFFFFFull + 8 - header_bytes;  // RIFF size exactly 2^32-1
  const JournalSizeFields riff = MakeJournalSizeFields(header_bytes, last_riff);
  EXPECT_FALSE(riff.rf64);
  EXPECT_EQ(std::memcmp(riff.riff.data(), "RIFF", 4), 0);

  const std::uint64_t data_bytes = last_riff + 4;
  const JournalSizeFields rf64 = MakeJournalSizeFields(header_bytes, data_bytes);
  EXPECT_TRUE(rf64.rf64);
  EXPECT_EQ(std::memcmp(rf64.riff.data(), "RF64", 4), 0);
  EXPECT_EQ(std::memcmp(rf64.riff.data() + 4, "\xFF\xFF\xFF\xFF", 4), 0);
  EXPECT_EQ(std::memcmp(rf64.size_chunk.data(), "ds64", 4), 0);
  EXPECT_EQ(rf64.size_chunk[4], 28);
  EXPECT_EQ(Read64(rf64.size_chunk.data() + 8), header_bytes + data_bytes - 8);
  EXPECT_EQ(Read64(rf64.size_chunk.data() + 16), data_bytes);
  EXPECT_EQ(Read64(rf64.size_chunk.data() + 24), data_bytes / 4);
  EXPECT_EQ(std::memcmp(rf64.data_size.data(), "\xFF\xFF\xFF\xFF", 4), 0);

  // The same header, sizes switched in place, still reads.
  std::vector<std::uint8_t> header = BuildJournalHeader(kTarget);
  std::memcpy(header.data(), rf64.riff.data(), 8);
  std::memcpy(header.data() + 12, rf64.size_chunk.data(), 36);
  std::memcpy(header.data() + header.size() - 4, rf64.data_size.data(), 4);
  const std::optional<JournalContents> contents =
      ParseJournalHeader(header, header.size() + data_bytes);
  ASSERT_TRUE(contents.has_value());
  EXPECT_EQ(contents->data_offset, header_bytes);
  EXPECT_EQ(contents->frames, data_bytes / 4);
}

TEST(JournalFormatTest, RefusesPathsItCouldNotReadBack) {
  EXPECT_TRUE(BuildJournalHeader({Utf16String(), std::nullopt}).empty());
  Utf16String with_nul = ToUtf16("C:\\a.m4a");
  with_nul[3] = 0;
  EXPECT_TRUE(BuildJournalHeader({with_nul, std::nullopt}).empty());
  EXPECT_TRUE(BuildJournalHeader({Utf16String(kJournalMaxPathUnits + 1, 'a'), std::nullopt}).empty());
  EXPECT_FALSE(BuildJournalHeader({Utf16String(kJournalMaxPathUnits, 'a'), std::nullopt}).empty());
}

TEST(JournalFormatTest, EveryTruncatedHeaderIsRefused) {
  const std::vector<std::uint8_t> header = BuildJournalHeader(kTarget);
  for (std::size_t length = 0; length < header.size(); ++length) {
    const std::vector<std::uint8_t> cut(header.begin(), header.begin() + length);
    EXPECT_FALSE(ParseJournalHeader(cut, cut.size()).has_value()) << length;
  }
}

// Damage done to a sound header, and whether the journal may still be read.
struct Damage {
  const char* name;
  std::size_t offset;  // from the start; path offsets count from 108
  std::vector<std::uint8_t> bytes;
};

TEST(JournalFormatTest, DamagedOrHostileHeadersAreRefused) {
  const std::vector<Damage> damages = {
      {"not RIFF", 0, {'R', 'I', 'F', 'X'}},
      {"not WAVE", 8, {'W', 'A', 'V', 'X'}},
      {"44100 Hz", 60, {0x44, 0xAC, 0, 0}},
      {"mono", 58, {1, 0}},
      {"8-bit", 70, {8, 0}},
      {"float", 56, {3, 0}},
      {"fmt too short", 52, {8, 0, 0, 0}},
      {"JUNK claims the whole file", 16, {0xF0, 0xFF, 0xFF, 0xFF}},
      {"fmt runs past the header", 52, {0x00, 0x00, 0x01, 0x00}},
      {"our chunk renamed", 72, {'x', 'x', 'x', 'x'}},
      {"newer version", 80, {2, 0, 0, 0}},
      {"path longer than its chunk", 104, {0xFF, 0x00, 0, 0}},
      {"path longer than any", 104, {0x00, 0x80, 0, 0}},
      {"empty path", 104, {0, 0, 0, 0}},
      {"NUL in the path", 110, {0, 0}},
      {"lone low surrogate", 110, {0x00, 0xDC}},
      {"high surrogate without its pair", 108, {0x3C, 0xD8}},
      {"data chunk renamed", 0, {}},  // filled below
  };
  const std::vector<std::uint8_t> header = BuildJournalHeader({ToUtf16("/tmp/a.m4a"), std::nullopt});
  ASSERT_TRUE(ParseJournalHeader(header, header.size() + 400).has_value());
  for (Damage damage : damages) {
    std::vector<std::uint8_t> bytes = header;
    if (damage.bytes.empty()) {
      damage.offset = header.size() - 8;
      damage.bytes = {'d', 'a', 't', 'x'};
    }
    std::memcpy(bytes.data() + damage.offset, damage.bytes.data(), damage.bytes.size());
    // Plenty of room after the header, so nothing fails for want of bytes.
    bytes.resize(bytes.size() + 400);
    EXPECT_FALSE(ParseJournalHeader(bytes, bytes.size()).has_value()) << damage.name;
  }
}

}  // namespace
