#include "rizazuvo/journal/recording_journal.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <iterator>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_allocation_hooks.h"
#include "rizazuvo/journal/fake_journal_file_system.h"
#include "rizazuvo/journal/journal_format.h"

namespace {

std::vector<std::uint8_t> ReadAll(const std::filesystem::path& path) { return ReadWholeFile(path); }

// 0 outside the bytes.
std::uint32_t Read32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  if (at > bytes.size() || bytes.size() - at < 4) return 0;
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | bytes[at + i];
  return value;
}

// Interleaved stereo that differs in every sample.
std::vector<std::int16_t> Ramp(std::size_t frames, int start) {
  std::vector<std::int16_t> samples(frames * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>((start + static_cast<int>(i) * 7) % 30000);
  }
  return samples;
}

// The samples a journal file holds, as recovery reads them.
std::vector<std::int16_t> JournalSamples(const std::filesystem::path& path,
                                         JournalContents* contents = nullptr) {
  const std::vector<std::uint8_t> bytes = ReadAll(path);
  std::optional<JournalContents> parsed = ParseJournalHeader(bytes, bytes.size());
  if (!parsed) return {};
  if (contents != nullptr) *contents = *parsed;
  std::vector<std::int16_t> samples(parsed->frames * 2);
  if (!samples.empty()) {
    std::memcpy(samples.data(), bytes.data() + parsed->data_offset, samples.size() * 2);
  }
  return samples;
}

// Polls `done` until it holds; false after 10 s.
template <typename Done>
bool Eventually(Done done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class RecordingJournalTest : public ::testing::Test {
 protected:
  std::vector<std::filesystem::path> Journals() const {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.path() / "journals")) {
      found.push_back(entry.path());
    }
    return found;
  }
  Hresult Create(std::unique_ptr<RecordingJournal>* journal, JournalOptions options = {}) {
    return RecordingJournal::Create(files_, folder_.Path("journals"), target_, options, journal);
  }

  TestFolder folder_;
  FakeJournalFileSystem files_;
  const JournalTarget target_{folder_.Path("take.m4a"), FileIdentity{7, 42}};
};

TEST_F(RecordingJournalTest, EveryChunkIsInTheFileWithinAWriteInterval) {
  std::unique_ptr<RecordingJournal> journal;
  ASSERT_EQ(Create(&journal), kSOk);
  const std::vector<std::int16_t> first = Ramp(4800, 1);
  const std::vector<std::int16_t> second = Ramp(333, 9);
  journal->Append(first.data(), 4800);
  journal->Append(second.data(), 333);
  EXPECT_EQ(journal->appended_frames(), 5133u);
  ASSERT_TRUE(Eventually([&] { return journal->frames() == 5133u; }));

  // Read while it is still open, as after a crash: the header is stale.
  ASSERT_EQ(Journals().size(), 1u);
  JournalContents contents;
  std::vector<std::int16_t> expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(JournalSamples(Journals()[0], &contents), expected);
  EXPECT_EQ(contents.target.path, target_.path);
  EXPECT_EQ(contents.target.identity, target_.identity);
  EXPECT_EQ(Journals()[0].filename().string().rfind("journal-", 0), 0u);
  EXPECT_EQ(Journals()[0].extension(), ".wav");
}

TEST_F(RecordingJournalTest, HeaderIsBroughtUpToDateAndFlushedEveryInterval) {
  std::unique_ptr<RecordingJournal> journal;
  ASSERT_EQ(Create(&journal, {.header_interval = std::chrono::milliseconds(10),
                              .flush_interval = std::chrono::milliseconds(20)}),
            kSOk);
  const int flushes_at_start = files_.flushes.load();
  const std::vector<std::int16_t> chunk = Ramp(4800, 3);
  journal->Append(chunk.data(), 4800);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<std::uint8_t> bytes;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    bytes = ReadAll(Journals()[0]);
  } while (Read32(bytes, bytes.size() - 4 * 4800 - 4) != 4800u * 4 &&
           std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(Read32(bytes, bytes.size() - 4 * 4800 - 4), 4800u * 4);
  EXPECT_EQ(Read32(bytes, 4), bytes.size() - 8);
  while (files_.flushes.load() == flushes_at_start && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GT(files_.flushes.load(), flushes_at_start);
}

TEST_F(RecordingJournalTest, CloseKeepsACompleteWavAndDeleteRemovesIt) {
  std::unique_ptr<RecordingJournal> kept;
  ASSERT_EQ(Create(&kept), kSOk);
  const std::vector<std::int16_t> chunk = Ramp(100, 5);
  kept->Append(chunk.data(), 100);
  kept->Close();
  ASSERT_EQ(Journals().size(), 1u);
  const std::vector<std::uint8_t> bytes = ReadAll(Journals()[0]);
  EXPECT_EQ(Read32(bytes, 4), bytes.size() - 8);
  EXPECT_EQ(Read32(bytes, bytes.size() - 400 - 4), 400u);
  EXPECT_EQ(JournalSamples(Journals()[0]), chunk);
  std::filesystem::remove(Journals()[0]);

  std::unique_ptr<RecordingJournal> finished;
  ASSERT_EQ(Create(&finished), kSOk);
  finished->Append(chunk.data(), 100);
  finished->Delete();
  EXPECT_TRUE(Journals().empty());
}

TEST_F(RecordingJournalTest, OthersMayReadALiveJournalButNeverOpenItUnshared) {
  std::unique_ptr<RecordingJournal> journal;
  ASSERT_EQ(Create(&journal), kSOk);
  std::unique_ptr<JournalFile> taken;
  EXPECT_EQ(files_.OpenUnshared(journal->path(), &taken), kSharingViolation);
  EXPECT_FALSE(taken);
  EXPECT_FALSE(ReadAll(Journals()[0]).empty());
  journal->Close();
  EXPECT_EQ(files_.OpenUnshared(journal->path(), &taken), kSOk);
}

TEST_F(RecordingJournalTest, NoJournalIsStartedOnAVolumeShortOfSpace) {
  files_.free_bytes = kJournalMinimumFreeBytes - 1;
  std::unique_ptr<RecordingJournal> journal;
  EXPECT_EQ(Create(&journal), kDiskFull);
  EXPECT_FALSE(journal);
  EXPECT_TRUE(Journals().empty());
}

TEST_F(RecordingJournalTest, StopsWhenTheVolumeRunsShortAndKeepsWhatItHas) {
  std::unique_ptr<RecordingJournal> journal;
  ASSERT_EQ(Create(&journal, {.header_interval = std::chrono::milliseconds(5),
                              .flush_interval = std::chrono::milliseconds(10)}),
            kSOk);
  const std::vector<std::int16_t> before = Ramp(480, 1);
  journal->Append(before.data(), 480);
  files_.free_bytes = kJournalMinimumFreeBytes - 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!journal->stopped() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(journal->stopped());
  const std::vector<std::int16_t> after = Ramp(480, 2);
  journal->Append(after.data(), 480);
  journal->Close();
  EXPECT_EQ(JournalSamples(Journals()[0]), before);
}

TEST_F(RecordingJournalTest, AFailedWriteStopsTheJournalAndWhatWasWrittenStaysReadable) {
  std::unique_ptr<RecordingJournal> journal;
  ASSERT_EQ(Create(&journal), kSOk);
  const std::vector<std::int16_t> chunk = Ramp(100, 1);
  files_.write_budget = 400 + 200;  // one chunk and half of the next
  journal->Append(chunk.data(), 100);
  journal->Append(chunk.data(), 100);
  ASSERT_TRUE(Eventually([&] { return journal->stopped(); }));
  files_.write_budget = std::numeric_limits<std::uint64_t>::max();
  journal->Append(chunk.data(), 100);
  EXPECT_EQ(journal->appended_frames(), 200u);
  journal->Close();
  std::vector<std::int16_t> expected = chunk;
  expected.insert(expected.end(), chunk.begin(), chunk.begin() + 100);  // the half that fitted
  EXPECT_EQ(JournalSamples(Journals()[0]), expected);
}

TEST_F(RecordingJournalTest, AJournalThatCannotBeMadeLeavesNothing) {
  files_.create_result = HresultFromWin32(5);
  std::unique_ptr<RecordingJournal> journal;
  EXPECT_EQ(Create(&journal), HresultFromWin32(5));
  EXPECT_TRUE(Journals().empty());
  files_.create_result = kSOk;
  files_.write_budget = 10;  // the header does not fit
  EXPECT_EQ(Create(&journal), kDiskFull);
  EXPECT_FALSE(journal);
  EXPECT_TRUE(Journals().empty());
}

TEST_F(RecordingJournalTest, AppendingAllocatesNothing) {
  if (!test_allocation_hooks::kAllocationHooks) GTEST_SKIP() << "no allocation hooks here";
  std::unique_ptr<RecordingJournal> journal;
  ASSERT_EQ(Create(&journal), kSOk);
  const std::vector<std::int16_t> chunk = Ramp(480, 1);
  test_allocation_hooks::counted_bytes = 0;
  test_allocation_hooks::counting = true;
  for (int i = 0; i < 200; ++i) journal->Append(chunk.data(), 480);
  test_allocation_hooks::counting = false;
  EXPECT_EQ(test_allocation_hooks::counted_bytes, 0u);
  EXPECT_EQ(journal->appended_frames(), 200u * 480);
  EXPECT_FALSE(journal->stopped());
}

// The disk stalls (a flush takes 2 s, and writes wait for it, as on a
// synchronous Windows handle) while the worker appends 10 ms every 2 ms
// into a ring of 200 ms: the journal stops, and what it holds is exactly
// what was appended before the ring overflowed.
TEST_F(RecordingJournalTest, ADiskThatStallsPastTheRingStopsTheJournalNeverTheWorker) {
  std::unique_ptr<RecordingJournal> journal;
  ASSERT_EQ(Create(&journal, {.write_interval = std::chrono::milliseconds(1),
                              .flush_interval = std::chrono::milliseconds(1),
                              .ring_length = std::chrono::milliseconds(200)}),
            kSOk);
  const int flushes_before = files_.flushes.load();
  files_.flush_delay_ms = 2000;
  // The journal's thread is in a flush now.
  ASSERT_TRUE(Eventually([&] { return files_.flushes.load() > flushes_before; }));
  std::vector<std::int16_t> appended;
  std::uint64_t taken_before_stop = 0;
  for (int i = 0; i < 100; ++i) {
    const std::vector<std::int16_t> chunk = Ramp(480, i);
    journal->Append(chunk.data(), 480);
    if (!journal->stopped()) {
      appended.insert(appended.end(), chunk.begin(), chunk.end());
      taken_before_stop = journal->appended_frames();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(journal->stopped());
  EXPECT_EQ(appended.size(), taken_before_stop * 2);
  EXPECT_LT(taken_before_stop, 100u * 480);
  files_.flush_delay_ms = 0;
  journal->Close();
  EXPECT_EQ(JournalSamples(Journals()[0]), appended);
}

// A finished file goes to the disk before its journal goes; a file that
// cannot be flushed keeps the journal whole for the next start.
TEST_F(RecordingJournalTest, CompleteFlushesTheFileBeforeTheJournalGoes) {
  std::ofstream(folder_.path() / "take.m4a", std::ios::binary) << "finished";
  std::unique_ptr<RecordingJournal> journal;
  ASSERT_EQ(Create(&journal), kSOk);
  const std::string journal_name = Journals()[0].filename().string();
  const std::vector<std::int16_t> chunk = Ramp(960, 3);
  journal->Append(chunk.data(), 960);
  journal->Complete();
  ASSERT_TRUE(Eventually([&] { return journal->completed(); }));
  EXPECT_TRUE(Journals().empty());
  const int flushed = files_.IndexOf("flush take.m4a");
  const int deleted = files_.IndexOf("delete " + journal_name);
  ASSERT_GE(flushed, 0);
  EXPECT_GT(deleted, flushed);
}

TEST_F(RecordingJournalTest, AFinishedFileThatCannotBeFlushedKeepsTheJournalWhole) {
  std::ofstream(folder_.path() / "take.m4a", std::ios::binary) << "finished";
  files_.flush_file_result = HresultFromWin32(32);  // held without write sharing
  std::unique_ptr<RecordingJournal> journal;
  ASSERT_EQ(Create(&journal), kSOk);
  const std::vector<std::int16_t> chunk = Ramp(960, 3);
  journal->Append(chunk.data(), 960);
  journal->Complete();
  journal.reset();  // waits for the completion
  ASSERT_EQ(Journals().size(), 1u);
  EXPECT_EQ(files_.IndexOf("delete " + Journals()[0].filename().string()), -1);
  EXPECT_EQ(JournalSamples(Journals()[0]), chunk);
  const std::vector<std::uint8_t> bytes = ReadAll(Journals()[0]);
  EXPECT_EQ(Read32(bytes, 4), bytes.size() - 8);  // the header up to date
}

}  // namespace
