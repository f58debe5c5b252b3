// A recording ended with TerminateProcess, for real under Wine: a child
// (test_helpers/journal_record_child_win.cc) records the real microphone
// hearing the session's tone, with the test's loopback stream and writer.
// The journal it leaves is a WAV file that a player reads, as its header
// says, to within 1 s of what was recorded, and the next start finds it:
// Wine's own writer cannot rebuild it (no AAC encoder), so it is kept; the
// test's writer rebuilds the file from it.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_child_process_win.h"
#include "rizazuvo/journal/fake_journal_file_system.h"
#include "rizazuvo/journal/fake_recovery_writers.h"
#include "rizazuvo/journal/journal_recovery.h"
#include "rizazuvo/output/recorder_journals.h"
#include "rizazuvo/channel/windows_platform.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::wstring ExecutableFolder() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  return folder.substr(0, folder.find_last_of(L"\\/") + 1);
}

std::uint32_t Get32(const std::uint8_t* at) {
  return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

// The samples of a WAV file as a player finds them: the data chunk as long
// as its header says (or its ds64 size), no longer than the file.
std::optional<std::vector<std::int16_t>> ReadWavAsAPlayerDoes(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < 12 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) return std::nullopt;
  const bool rf64 = std::memcmp(bytes.data(), "RF64", 4) == 0;
  if (!rf64 && std::memcmp(bytes.data(), "RIFF", 4) != 0) return std::nullopt;
  std::uint64_t ds64_data = 0;
  bool pcm = false;
  std::size_t at = 12;
  while (bytes.size() - at >= 8) {
    const std::uint8_t* chunk = bytes.data() + at;
    const std::uint32_t size = Get32(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
      pcm = Get32(chunk + 8) == (1u | (2u << 16)) && Get32(chunk + 12) == 48000 &&
            Get32(chunk + 20) == (4u | (16u << 16));
    } else if (std::memcmp(chunk, "ds64", 4) == 0 && size >= 28) {
      ds64_data = Get32(chunk + 16) | (static_cast<std::uint64_t>(Get32(chunk + 20)) << 32);
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!pcm) return std::nullopt;
      std::uint64_t length = rf64 && size == 0xFFFFFFFFu ? ds64_data : size;
      length = std::min<std::uint64_t>(length, bytes.size() - at - 8) / 4 * 4;
      std::vector<std::int16_t> samples(length / 2);
      std::memcpy(samples.data(), chunk + 8, length);
      return samples;
    }
    at += 8 + size + (size & 1);
  }
  return std::nullopt;
}

// What the child's mixer handed on, up to its last whole chunk.
std::vector<std::int16_t> ReadReference(const fs::path& path) {
  const std::vector<std::uint8_t> bytes = ReadWholeFile(path);
  std::vector<std::int16_t> samples;
  std::size_t at = 0;
  while (bytes.size() - at >= 4) {
    const std::uint32_t frames = Get32(bytes.data() + at);
    if (bytes.size() - at - 4 < frames * 4ull) break;
    const auto* first = reinterpret_cast<const std::int16_t*>(bytes.data() + at + 4);
    samples.insert(samples.end(), first, first + frames * 2);
    at += 4 + frames * 4ull;
  }
  return samples;
}

TEST(MicrophoneToneTest, ATerminatedRecordingLeavesAJournalTheNextStartFinds) {
  if (std::getenv("FR_TONE_SOURCE") == nullptr) GTEST_SKIP() << "FR_TONE_SOURCE unset";
  TestFolder folder;
  fs::create_directories(folder.path() / "music");
  const fs::path target = folder.path() / "music" / "take.m4a";
  const fs::path journals = folder.path() / "journals";

  test_support::ChildProcess child(ExecutableFolder() + L"rizazuvo_journal_record_child.exe",
                                   {L"test", folder.path().wstring(), target.wstring()});
  ASSERT_TRUE(child.started());
  // Two seconds of audio mixed, then ended as Task Manager ends it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ReadReference(folder.path() / "reference.bin").size() < 2 * 48000 * 2) {
    ASSERT_TRUE(child.running()) << "the recording ended by itself";
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no audio within a minute";
    std::this_thread::sleep_for(milliseconds(20));
  }
  std::this_thread::sleep_for(milliseconds(700));
  ASSERT_TRUE(child.Terminate());
  const std::vector<std::int16_t> recorded = ReadReference(folder.path() / "reference.bin");

  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(journals)) left.push_back(entry.path());
  ASSERT_EQ(left.size(), 1u);
  const std::optional<std::vector<std::int16_t>> played = ReadWavAsAPlayerDoes(ReadWholeFile(left[0]));
  ASSERT_TRUE(played.has_value()) << "not a WAV file a player reads";
  ASSERT_LE(played->size(), recorded.size());
  EXPECT_TRUE(std::equal(played->begin(), played->end(), recorded.begin()));
  EXPECT_GE(played->size() + 48000 * 2, recorded.size())
      << "the header lags " << (recorded.size() - played->size()) / 2 << " frames behind";
  std::printf("[ journal ] terminated after %zu frames; a player reads %zu (%zu ms behind)\n",
              recorded.size() / 2, played->size() / 2, (recorded.size() - played->size()) / 96);
  int peak = 0;
  for (std::int16_t s : *played) peak = std::max(peak, std::abs(static_cast<int>(s)));
  EXPECT_GT(peak, 1000) << "the tone is not in the journal";
  const std::vector<std::uint8_t> broken = ReadWholeFile(target);

  // The next start, with Wine's writer: no AAC encoder, so the journal stays.
  FakeJournalFileSystem files;
  std::atomic<bool> cancel{false};
  {
    std::unique_ptr<CapturePlatform> real = CreateWin32CapturePlatform();
    PlatformRecoveryWriters wine_writers(*real);
    for (const RecoveryReport& report :
         RecoverJournals(files, wine_writers, journals.wstring(), cancel)) {
      EXPECT_EQ(report.outcome, RecoveryOutcome::kWriterFailed);
    }
  }
  EXPECT_TRUE(fs::exists(left[0]));
  EXPECT_EQ(ReadWholeFile(target), broken);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path() / "music"), fs::directory_iterator()), 1);

  // With the test's writer, the file is rebuilt from it.
  FakeRecoveryWriters test_writers;
  const std::vector<RecoveryReport> reports =
      RecoverJournals(files, test_writers, journals.wstring(), cancel);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].outcome, RecoveryOutcome::kReplaced);
  const std::vector<std::uint8_t> rebuilt = ReadWholeFile(target);
  ASSERT_GE(rebuilt.size(), played->size() * 2);
  ASSERT_LE(rebuilt.size(), recorded.size() * 2);
  EXPECT_EQ(std::memcmp(rebuilt.data(), recorded.data(), rebuilt.size()), 0);
  EXPECT_FALSE(fs::exists(left[0]));
}

}  // namespace
