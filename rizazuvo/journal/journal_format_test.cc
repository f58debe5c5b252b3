#include "rizazuvo/journal/journal_format.h"

#include <cstdint>
#include <cstring>
#include <iterator>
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

const JournalTarget kTarget{SamplePath(),
                            FileIdentity{0x1234ABCD, 0x0005000000001F2Aull, 0x00C0FFEE00000001ull}};

TEST(JournalFormatTest, HeaderIsAPlainWavFileThatAPlayerReads) {
  const std::vector<std::uint8_t> header = BuildJournalHeader(kTarget);
  ASSERT_EQ(header.size(), 116 + 2 * kTarget.path.size() + 8);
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
  // None given, or an id that file systems give when they have none.
  const std::optional<FileIdentity> unknown[] = {
      std::nullopt, FileIdentity{7, 0, 0}, FileIdentity{7, ~0ull, 0}, FileIdentity{7, ~0ull, ~0ull}};
  for (const std::optional<FileIdentity>& identity : unknown) {
    const std::vector<std::uint8_t> header = BuildJournalHeader({SamplePath(), identity});
    const std::optional<JournalContents> contents = ParseJournalHeader(header, header.size());
    ASSERT_TRUE(contents.has_value());
    EXPECT_FALSE(contents->target.identity.has_value())
        << (identity ? identity->index : 0) << " " << (identity ? identity->index_high : 0);
    EXPECT_EQ(contents->frames, 0u);
  }
  EXPECT_TRUE(IsKnownIdentity(FileIdentity{7, ~0ull, 1}));
  EXPECT_TRUE(IsKnownIdentity(FileIdentity{7, 0, 1}));
}

TEST(JournalFormatTest, ZeroAtTheIdentityFlagsTakesTheClaimAway) {
  std::vector<std::uint8_t> header = BuildJournalHeader(kTarget);
  const std::optional<JournalContents> claimed = ParseJournalHeader(header, header.size());
  ASSERT_TRUE(claimed.has_value());
  ASSERT_TRUE(claimed->target.identity.has_value());
  ASSERT_LE(claimed->identity_flags_offset + 4, header.size());
  std::memset(header.data() + claimed->identity_flags_offset, 0, 4);
  const std::optional<JournalContents> disclaimed = ParseJournalHeader(header, header.size());
  ASSERT_TRUE(disclaimed.has_value());
  EXPECT_FALSE(disclaimed->target.identity.has_value());
  EXPECT_EQ(disclaimed->target.path, kTarget.path);
}

// A journal kept by the version before, whose file id had 64 bits, is
// still rebuilt: laid out here byte by byte as that version wrote it.
TEST(JournalFormatTest, AJournalOfTheVersionBeforeIsStillRead) {
  const Utf16String path = ToUtf16("D:\\take.m4a");
  std::vector<std::uint8_t> v1 = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E',
                                  'J', 'U', 'N', 'K', 28, 0, 0, 0};
  v1.resize(48, 0);
  const std::uint8_t fmt[] = {'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 2, 0, 0x80, 0xBB, 0, 0,
                              0x00, 0xEE, 0x02, 0, 4, 0, 16, 0};
  v1.insert(v1.end(), std::begin(fmt), std::end(fmt));
  auto put32 = [&v1](std::uint32_t value) {
    for (int i = 0; i < 4; ++i) v1.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  auto put64 = [&](std::uint64_t value) {
    put32(static_cast<std::uint32_t>(value));
    put32(static_cast<std::uint32_t>(value >> 32));
  };
  v1.insert(v1.end(), {'r', 'z', 'j', 'n'});
  put32(static_cast<std::uint32_t>(28 + 2 * path.size()));
  put32(1);  // version
  put32(1);  // identity known
  put64(0x1234ABCD);
  put64(0x0005000000001F2Aull);
  put32(static_cast<std::uint32_t>(path.size()));
  for (Utf16Char unit : path) {
    v1.push_back(static_cast<std::uint8_t>(unit));
    v1.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  v1.insert(v1.end(), {'d', 'a', 't', 'a', 0, 0, 0, 0});
  const std::size_t header_bytes = v1.size();
  ASSERT_EQ(header_bytes, 108 + 2 * path.size() + 8);

  const std::optional<JournalContents> contents = ParseJournalHeader(v1, header_bytes + 40);
  ASSERT_TRUE(contents.has_value());
  EXPECT_EQ(contents->target.path, path);
  ASSERT_TRUE(contents->target.identity.has_value());
  EXPECT_EQ(*contents->target.identity, (FileIdentity{0x1234ABCD, 0x0005000000001F2Aull, 0}));
  EXPECT_EQ(contents->data_offset, header_bytes);
  EXPECT_EQ(contents->frames, 10u);
  EXPECT_EQ(contents->identity_flags_offset, 84u);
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
  std::size_t offset;  // from the start; path offsets count from 116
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
      {"newer version", 80, {3, 0, 0, 0}},
      {"version 0", 80, {0, 0, 0, 0}},
      {"path longer than its chunk", 112, {0xFF, 0x00, 0, 0}},
      {"path longer than any", 112, {0x00, 0x80, 0, 0}},
      {"empty path", 112, {0, 0, 0, 0}},
      {"NUL in the path", 118, {0, 0}},
      {"lone low surrogate", 118, {0x00, 0xDC}},
      {"high surrogate without its pair", 116, {0x3C, 0xD8}},
      {"our chunk shorter than its fixed part", 76, {20, 0, 0, 0}},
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
