// Recovery against what Windows itself refuses, for real: a target that
// another process holds open without delete sharing, and a read-only
// target, cannot be replaced by a rename. The recording goes beside them
// and the journal goes, so the user has it after this start.
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_child_process_win.h"
#include "rizazuvo/journal/fake_journal_file_system.h"
#include "rizazuvo/journal/fake_recovery_writers.h"
#include "rizazuvo/journal/journal_recovery.h"
#include "rizazuvo/journal/recording_journal.h"

namespace {

namespace fs = std::filesystem;

std::wstring ExecutableFolder() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  return folder.substr(0, folder.find_last_of(L"\\/") + 1);
}

std::string ReadText(const fs::path& path) {
  const std::vector<std::uint8_t> bytes = ReadWholeFile(path);
  return {bytes.begin(), bytes.end()};
}

TEST(JournalRecoveryWinTest, ATargetThatCannotBeReplacedGetsTheRecordingBeside) {
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "held open by another process without delete sharing" : "read-only");
    TestFolder folder;
    const fs::path music = folder.path() / "music";
    const fs::path target = music / "take.m4a";
    fs::create_directories(music);
    std::ofstream(target, std::ios::binary) << "broken mp4 without its index";
    FakeJournalFileSystem files;
    FileIdentity identity;
    ASSERT_EQ(files.Identify(target.wstring(), &identity), kSOk);
    std::vector<std::int16_t> samples(4800 * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i * 7);
    {
      std::unique_ptr<RecordingJournal> journal;
      ASSERT_EQ(RecordingJournal::Create(files, folder.Path("journals"), {target.wstring(), identity},
                                         {}, &journal),
                kSOk);
      journal->Append(samples.data(), 4800);
      journal->Close();
    }

    test_support::ChildProcess holder;
    if (held) {
      holder = test_support::ChildProcess(ExecutableFolder() + L"rizazuvo_file_holder_child.exe",
                                          {target.wstring()});
      ASSERT_TRUE(holder.started());
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!fs::exists(target.wstring() + L".held") && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_TRUE(fs::exists(target.wstring() + L".held"));
      fs::remove(target.wstring() + L".held");
    } else {
      ASSERT_TRUE(SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY));
    }

    FakeRecoveryWriters writers;
    std::atomic<bool> cancel{false};
    const std::vector<RecoveryReport> reports =
        RecoverJournals(files, writers, folder.Path("journals"), cancel);
    if (held) {
      holder.Terminate();
    } else {
      SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].outcome, RecoveryOutcome::kBeside);
    EXPECT_EQ(ReadText(target), "broken mp4 without its index");
    EXPECT_TRUE(ReadText(music / "take (recovered).m4a") ==
                std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 2))
        << "the recovered file does not hold the journal's samples";
    EXPECT_TRUE(fs::is_empty(folder.path() / "journals"));
  }
}

}  // namespace
