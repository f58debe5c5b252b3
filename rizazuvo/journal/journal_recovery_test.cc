#include "rizazuvo/journal/journal_recovery.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "rizazuvo/journal/fake_journal_file_system.h"
#include "rizazuvo/journal/fake_recovery_writers.h"
#include "rizazuvo/journal/journal_format.h"
#include "rizazuvo/journal/recording_journal.h"

namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::vector<std::int16_t> Ramp(std::size_t frames, int start) {
  std::vector<std::int16_t> samples(frames * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>((start + static_cast<int>(i) * 13) % 32000);
  }
  return samples;
}
std::string Bytes(const std::vector<std::int16_t>& samples) {
  return std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
}

class JournalRecoveryTest : public ::testing::Test {
 protected:
  fs::path Journals() const { return folder_.path() / "journals"; }
  fs::path Music() const { return folder_.path() / "music"; }
  fs::path Target() const { return Music() / "take.m4a"; }

  void SetUp() override {
    fs::create_directories(Journals());
    fs::create_directories(Music());
  }

  FileIdentity IdentityOf(const fs::path& path) {
    FileIdentity identity;
    EXPECT_EQ(files_.Identify(ToUtf16(path.string()), &identity), kSOk);
    return identity;
  }

  // A journal as a crash leaves it: the header written at the start, its
  // sizes never brought up to date, then the samples.
  fs::path LeaveJournal(const std::string& name, const fs::path& target,
                        std::optional<FileIdentity> identity,
                        const std::vector<std::int16_t>& samples, std::size_t extra_bytes = 0) {
    const std::vector<std::uint8_t> header =
        BuildJournalHeader({ToUtf16(target.string()), identity});
    std::string bytes(header.begin(), header.end());
    bytes += Bytes(samples);
    bytes += std::string(extra_bytes, '\x55');
    const fs::path path = Journals() / name;
    WriteText(path, bytes);
    return path;
  }
  // A broken file at the target, and the journal that names it.
  fs::path LeaveBrokenRecording(const std::vector<std::int16_t>& samples,
                                const std::string& name = "journal-1.wav") {
    WriteText(Target(), "broken mp4 without its index");
    return LeaveJournal(name, Target(), IdentityOf(Target()), samples);
  }

  std::vector<RecoveryReport> Recover() {
    return RecoverJournals(files_, writers_, ToUtf16(Journals().string()), cancel_);
  }
  std::vector<std::string> FilesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TestFolder folder_;
  FakeJournalFileSystem files_;
  FakeRecoveryWriters writers_;
  std::atomic<bool> cancel_{false};
};

TEST_F(JournalRecoveryTest, ReplacesTheBrokenFileWithEverySampleAndDropsTheJournal) {
  const std::vector<std::int16_t> samples = Ramp(10000, 1);  // 4800 + 4800 + 400
  LeaveBrokenRecording(samples);
  const std::vector<RecoveryReport> reports = Recover();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].outcome, RecoveryOutcome::kReplaced);
  EXPECT_EQ(reports[0].frames, 10000u);
  EXPECT_EQ(ReadText(Target()), Bytes(samples));
  EXPECT_EQ(writers_.writes.load(), 3);
  EXPECT_EQ(writers_.out_of_order.load(), 0);
  EXPECT_TRUE(FilesIn(Journals()).empty());
  EXPECT_EQ(FilesIn(Music()), std::vector<std::string>{"take.m4a"});  // no temporary left
}

TEST_F(JournalRecoveryTest, AHalfFrameACrashCutIsLeftOut) {
  const std::vector<std::int16_t> samples = Ramp(100, 1);
  WriteText(Target(), "broken");
  LeaveJournal("journal-1.wav", Target(), IdentityOf(Target()), samples, 3);
  ASSERT_EQ(Recover()[0].outcome, RecoveryOutcome::kReplaced);
  EXPECT_EQ(ReadText(Target()), Bytes(samples));
}

TEST_F(JournalRecoveryTest, RestoresAFileThatIsGone) {
  const std::vector<std::int16_t> samples = Ramp(300, 2);
  LeaveBrokenRecording(samples);
  fs::remove(Target());
  const std::vector<RecoveryReport> reports = Recover();
  EXPECT_EQ(reports[0].outcome, RecoveryOutcome::kRestored);
  EXPECT_EQ(ReadText(Target()), Bytes(samples));
}

TEST_F(JournalRecoveryTest, ANewerFileUnderTheNameIsNeverOverwritten) {
  const std::vector<std::int16_t> first = Ramp(300, 3);
  LeaveBrokenRecording(first, "journal-1.wav");
  // The user recorded again to the same name since: another file.
  fs::remove(Target());
  WriteText(Music() / "placeholder", "keeps the old inode in use");
  WriteText(Target(), "a newer recording");
  std::vector<RecoveryReport> reports = Recover();
  ASSERT_EQ(reports[0].outcome, RecoveryOutcome::kBeside);
  EXPECT_EQ(ReadText(Target()), "a newer recording");
  EXPECT_EQ(ReadText(Music() / "take (recovered).m4a"), Bytes(first));

  // Again, with that name taken too: numbered.
  const std::vector<std::int16_t> second = Ramp(200, 4);
  LeaveJournal("journal-2.wav", Target(), FileIdentity{1, 2}, second);
  reports = Recover();
  ASSERT_EQ(reports[0].outcome, RecoveryOutcome::kBeside);
  EXPECT_EQ(ReadText(Music() / "take (recovered 2).m4a"), Bytes(second));
  EXPECT_EQ(ReadText(Music() / "take (recovered).m4a"), Bytes(first));
  EXPECT_EQ(ReadText(Target()), "a newer recording");
}

TEST_F(JournalRecoveryTest, AFileOfUnknownIdentityIsNotReplaced) {
  WriteText(Target(), "maybe the broken one, maybe not");
  const std::vector<std::int16_t> samples = Ramp(100, 5);
  LeaveJournal("journal-1.wav", Target(), std::nullopt, samples);
  EXPECT_EQ(Recover()[0].outcome, RecoveryOutcome::kBeside);
  EXPECT_EQ(ReadText(Target()), "maybe the broken one, maybe not");
  EXPECT_EQ(ReadText(Music() / "take (recovered).m4a"), Bytes(samples));
}

TEST_F(JournalRecoveryTest, AJournalThatCannotBeRebuiltNowIsKeptForALaterStart) {
  struct Case {
    const char* name;
    std::function<void(FakeRecoveryWriters&, const fs::path& music)> arrange;
    RecoveryOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"target folder gone", [](FakeRecoveryWriters&, const fs::path& music) { fs::remove_all(music); },
       RecoveryOutcome::kNoTargetFolder},
      {"no encoder", [](FakeRecoveryWriters& w, const fs::path&) { w.create_result = kEFail; },
       RecoveryOutcome::kWriterFailed},
      {"write fails", [](FakeRecoveryWriters& w, const fs::path&) { w.fail_write_from = 1; },
       RecoveryOutcome::kWriterFailed},
      {"finalize fails", [](FakeRecoveryWriters& w, const fs::path&) { w.finalize_result = kDiskFull; },
       RecoveryOutcome::kWriterFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Journals());
    fs::create_directories(Journals());
    fs::create_directories(Music());
    writers_.create_result = kSOk;
    writers_.fail_write_from = -1;
    writers_.finalize_result = kSOk;
    writers_.writes = 0;
    const std::vector<std::int16_t> samples = Ramp(9000, 6);
    const fs::path journal = LeaveBrokenRecording(samples);
    const std::string before = ReadText(journal);
    c.arrange(writers_, Music());
    // Every start tries once, and keeps it.
    for (int start = 0; start < 2; ++start) {
      const std::vector<RecoveryReport> reports = Recover();
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].outcome, c.outcome);
    }
    EXPECT_EQ(ReadText(journal), before);
    if (fs::exists(Music())) {
      EXPECT_EQ(FilesIn(Music()), std::vector<std::string>{"take.m4a"});
      EXPECT_EQ(ReadText(Target()), "broken mp4 without its index");
    }
    // Once the cause is gone, the next start rebuilds it.
    writers_.create_result = kSOk;
    writers_.fail_write_from = -1;
    writers_.finalize_result = kSOk;
    fs::create_directories(Music());
    const std::vector<RecoveryReport> later = Recover();
    ASSERT_EQ(later.size(), 1u);
    EXPECT_FALSE(JournalKept(later[0].outcome));
    EXPECT_EQ(ReadText(Target()), Bytes(samples));
    EXPECT_TRUE(FilesIn(Journals()).empty());
  }
}

TEST_F(JournalRecoveryTest, NoMediaFoundationKeepsEveryJournal) {
  LeaveBrokenRecording(Ramp(100, 1));
  writers_.begin_result = kENotImpl;
  EXPECT_TRUE(Recover().empty());
  EXPECT_EQ(FilesIn(Journals()).size(), 1u);
}

TEST_F(JournalRecoveryTest, DamagedJournalsAreKeptAndSkippedAndTheRestRecovered) {
  WriteText(Journals() / "journal-0-garbage.wav", std::string(5000, '\x7F'));
  WriteText(Journals() / "journal-0-empty-file.wav", "");
  const std::vector<std::int16_t> samples = Ramp(100, 7);
  LeaveBrokenRecording(samples, "journal-1.wav");
  WriteText(Journals() / "notes.txt", "not ours");
  const std::vector<RecoveryReport> reports = Recover();
  std::map<std::string, RecoveryOutcome> outcomes;
  for (const RecoveryReport& r : reports) outcomes[fs::path(r.journal).filename().string()] = r.outcome;
  EXPECT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes["journal-0-garbage.wav"], RecoveryOutcome::kUnreadable);
  EXPECT_EQ(outcomes["journal-0-empty-file.wav"], RecoveryOutcome::kUnreadable);
  EXPECT_EQ(outcomes["journal-1.wav"], RecoveryOutcome::kReplaced);
  EXPECT_EQ(ReadText(Target()), Bytes(samples));
  EXPECT_EQ(FilesIn(Journals()),
            (std::vector<std::string>{"journal-0-empty-file.wav", "journal-0-garbage.wav", "notes.txt"}));
}

TEST_F(JournalRecoveryTest, AJournalWithoutAudioGoesAndLeavesTheTargetAlone) {
  LeaveBrokenRecording({});
  EXPECT_EQ(Recover()[0].outcome, RecoveryOutcome::kEmpty);
  EXPECT_TRUE(FilesIn(Journals()).empty());
  EXPECT_EQ(ReadText(Target()), "broken mp4 without its index");
  EXPECT_EQ(writers_.writes.load(), 0);
}

TEST_F(JournalRecoveryTest, AJournalStillBeingWrittenIsLeftAlone) {
  WriteText(Target(), "being recorded");
  std::unique_ptr<RecordingJournal> live;
  ASSERT_EQ(RecordingJournal::Create(files_, ToUtf16(Journals().string()),
                                     {ToUtf16(Target().string()), IdentityOf(Target())}, {}, &live),
            kSOk);
  const std::vector<std::int16_t> samples = Ramp(4800, 8);
  live->Append(samples.data(), 4800);
  std::vector<RecoveryReport> reports = Recover();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].outcome, RecoveryOutcome::kInUse);
  EXPECT_EQ(ReadText(Target()), "being recorded");
  EXPECT_EQ(writers_.writes.load(), 0);
  // Once its recording ends without a file, the journal is free to rebuild from.
  live->Close();
  reports = Recover();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].outcome, RecoveryOutcome::kReplaced);
  EXPECT_EQ(ReadText(Target()), Bytes(samples));
}

TEST_F(JournalRecoveryTest, TwoRecoveriesNeverRebuildTheSameJournal) {
  for (int i = 0; i < 6; ++i) {
    const fs::path target = Music() / ("take" + std::to_string(i) + ".m4a");
    WriteText(target, "broken");
    LeaveJournal("journal-" + std::to_string(i) + ".wav", target, IdentityOf(target), Ramp(4800 * 3, i));
  }
  writers_.write_delay_ms = 5;
  std::vector<RecoveryReport> first;
  std::vector<RecoveryReport> second;
  std::thread other([&] { second = Recover(); });
  first = Recover();
  other.join();
  std::map<std::string, int> rebuilt;
  for (const auto* reports : {&first, &second}) {
    for (const RecoveryReport& r : *reports) {
      if (r.outcome != RecoveryOutcome::kInUse) {
        EXPECT_EQ(r.outcome, RecoveryOutcome::kReplaced);
        ++rebuilt[fs::path(r.journal).filename().string()];
      }
    }
  }
  EXPECT_EQ(rebuilt.size(), 6u);
  for (const auto& [name, count] : rebuilt) EXPECT_EQ(count, 1) << name;
  EXPECT_EQ(writers_.writes.load(), 6 * 3);
}

TEST_F(JournalRecoveryTest, RunsInTheBackgroundAndAnEndingApplicationKeepsTheJournal) {
  const fs::path journal = LeaveBrokenRecording(Ramp(4800 * 50, 9));
  writers_.write_delay_ms = 20;
  {
    JournalRecovery recovery(files_, writers_, ToUtf16(Journals().string()));
    recovery.RecoverInBackground();  // returns at once; the pass runs on
    while (writers_.writes.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_LT(writers_.writes.load(), 50);
  EXPECT_TRUE(fs::exists(journal));
  EXPECT_EQ(FilesIn(Music()), std::vector<std::string>{"take.m4a"});
  EXPECT_EQ(ReadText(Target()), "broken mp4 without its index");

  writers_.write_delay_ms = 0;
  JournalRecovery recovery(files_, writers_, ToUtf16(Journals().string()));
  recovery.RecoverInBackground();
  const std::vector<RecoveryReport> reports = recovery.WaitUntilIdle();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].outcome, RecoveryOutcome::kReplaced);
  EXPECT_FALSE(fs::exists(journal));
}

TEST_F(JournalRecoveryTest, ATargetThatCannotBeReplacedGetsTheRecordingBeside) {
  const std::pair<const char*, Hresult> causes[] = {
      {"held open without delete sharing", kSharingViolation},
      {"read-only", HresultFromWin32(5)},
  };
  for (const auto& [cause, result] : causes) {
    SCOPED_TRACE(cause);
    fs::remove_all(Music());
    fs::create_directories(Music());
    const std::vector<std::int16_t> samples = Ramp(5000, 10);
    LeaveBrokenRecording(samples);
    files_.replace_result = result;
    const std::vector<RecoveryReport> reports = Recover();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].outcome, RecoveryOutcome::kBeside);
    EXPECT_EQ(ReadText(Target()), "broken mp4 without its index");
    EXPECT_EQ(ReadText(Music() / "take (recovered).m4a"), Bytes(samples));
    EXPECT_EQ(FilesIn(Music()), (std::vector<std::string>{"take (recovered).m4a", "take.m4a"}));
    EXPECT_TRUE(FilesIn(Journals()).empty());
  }
}

// A pass killed while it wrote leaves its temporary file; the next pass
// writes to the same name and leaves nothing behind, whether it rebuilds
// the file or has to keep the journal again.
TEST_F(JournalRecoveryTest, WhatAKilledPassLeftIsGoneAfterTheNext) {
  const std::vector<std::int16_t> samples = Ramp(3000, 11);
  LeaveBrokenRecording(samples, "journal-00000000000000aa.wav");
  WriteText(Music() / "take.rebuilding-00000000000000aa.m4a", "half a file");
  writers_.create_result = kEFail;
  ASSERT_EQ(Recover()[0].outcome, RecoveryOutcome::kWriterFailed);
  EXPECT_EQ(FilesIn(Music()), std::vector<std::string>{"take.m4a"});

  WriteText(Music() / "take.rebuilding-00000000000000aa.m4a", "half a file");
  writers_.create_result = kSOk;
  ASSERT_EQ(Recover()[0].outcome, RecoveryOutcome::kReplaced);
  EXPECT_EQ(FilesIn(Music()), std::vector<std::string>{"take.m4a"});
  EXPECT_EQ(ReadText(Target()), Bytes(samples));
}

// A drive that drops out part-way is no damage in the journal: it stays,
// whole, and a later start rebuilds all of it.
TEST_F(JournalRecoveryTest, AReadErrorPartWayKeepsTheJournalForALaterStart) {
  const std::vector<std::int16_t> samples = Ramp(4800 * 3, 12);
  const fs::path journal = LeaveBrokenRecording(samples);
  const std::string before = ReadText(journal);
  files_.fail_reads_from = 2;  // the header, the first chunk, then nothing
  ASSERT_EQ(Recover()[0].outcome, RecoveryOutcome::kReadFailed);
  EXPECT_EQ(ReadText(journal), before);
  EXPECT_EQ(FilesIn(Music()), std::vector<std::string>{"take.m4a"});
  EXPECT_EQ(ReadText(Target()), "broken mp4 without its index");

  files_.fail_reads_from = -1;
  ASSERT_EQ(Recover()[0].outcome, RecoveryOutcome::kReplaced);
  EXPECT_EQ(ReadText(Target()), Bytes(samples));
}

// The rebuilt file is on the disk before it is renamed into place, and the
// journal goes only after that; a rebuilt file that cannot be flushed
// keeps the journal.
TEST_F(JournalRecoveryTest, TheRebuiltFileIsFlushedBeforeItIsPlacedAndTheJournalGoes) {
  LeaveBrokenRecording(Ramp(1000, 13), "journal-00000000000000bb.wav");
  ASSERT_EQ(Recover()[0].outcome, RecoveryOutcome::kReplaced);
  const int flushed = files_.IndexOf("flush take.rebuilding-00000000000000bb.m4a");
  const int moved = files_.IndexOf("move take.rebuilding-00000000000000bb.m4a take.m4a");
  const int deleted = files_.IndexOf("delete journal-00000000000000bb.wav");
  ASSERT_GE(flushed, 0);
  EXPECT_GT(moved, flushed);
  EXPECT_GT(deleted, moved);

  LeaveBrokenRecording(Ramp(1000, 14), "journal-00000000000000cc.wav");
  files_.flush_file_result = kEFail;
  ASSERT_EQ(Recover()[0].outcome, RecoveryOutcome::kWriterFailed);
  EXPECT_EQ(files_.IndexOf("delete journal-00000000000000cc.wav"), -1);
  EXPECT_EQ(FilesIn(Journals()), std::vector<std::string>{"journal-00000000000000cc.wav"});
  EXPECT_EQ(FilesIn(Music()), std::vector<std::string>{"take.m4a"});
}

// The user records again to the path of a kept journal; the writer
// overwrites the file in place, so it keeps the identity the journal
// names. Every kept journal for that file gives up its claim: the new
// recording stays, the old one goes beside it. A journal for another file
// keeps its claim.
TEST_F(JournalRecoveryTest, ARecordingThatStartsAtAPathTakesItFromEveryKeptJournal) {
  const std::vector<std::int16_t> old_take = Ramp(700, 15);
  LeaveBrokenRecording(old_take, "journal-1.wav");
  // The same file, spelt another way.
  const std::vector<std::int16_t> also_old = Ramp(300, 16);
  LeaveJournal("journal-2.wav", Music() / "." / "take.m4a", IdentityOf(Target()), also_old);
  const fs::path other = Music() / "other.m4a";
  WriteText(other, "broken");
  const std::vector<std::int16_t> other_take = Ramp(200, 17);
  LeaveJournal("journal-3.wav", other, IdentityOf(other), other_take);

  const FileIdentity before = IdentityOf(Target());
  WriteText(Target(), "the new recording");  // truncated in place
  ASSERT_EQ(IdentityOf(Target()), before);
  TargetClaims claims;
  claims.Disclaim(files_, ToUtf16(Journals().string()), ToUtf16(Target().string()),
                  IdentityOf(Target()));

  std::map<std::string, RecoveryOutcome> outcomes;
  for (const RecoveryReport& r : Recover()) outcomes[fs::path(r.journal).filename().string()] = r.outcome;
  EXPECT_EQ(outcomes["journal-1.wav"], RecoveryOutcome::kBeside);
  EXPECT_EQ(outcomes["journal-2.wav"], RecoveryOutcome::kBeside);
  EXPECT_EQ(outcomes["journal-3.wav"], RecoveryOutcome::kReplaced);
  EXPECT_EQ(ReadText(Target()), "the new recording");
  EXPECT_EQ(ReadText(Music() / "take (recovered).m4a"), Bytes(old_take));
  EXPECT_EQ(ReadText(Music() / "take (recovered 2).m4a"), Bytes(also_old));
  EXPECT_EQ(ReadText(other), Bytes(other_take));
}

// The same while a rebuild of that journal is under way: its result goes
// beside too.
TEST_F(JournalRecoveryTest, ARecordingThatStartsDuringTheRebuildKeepsItsFile) {
  const std::vector<std::int16_t> old_take = Ramp(4800 * 20, 18);
  LeaveBrokenRecording(old_take);
  writers_.write_delay_ms = 10;
  JournalRecovery recovery(files_, writers_, ToUtf16(Journals().string()));
  recovery.RecoverInBackground();
  while (writers_.writes.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  WriteText(Target(), "the new recording");
  recovery.Disclaim(ToUtf16(Target().string()), IdentityOf(Target()));
  writers_.write_delay_ms = 0;
  const std::vector<RecoveryReport> reports = recovery.WaitUntilIdle();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].outcome, RecoveryOutcome::kBeside);
  EXPECT_EQ(ReadText(Target()), "the new recording");
  EXPECT_EQ(ReadText(Music() / "take (recovered).m4a"), Bytes(old_take));
}

TEST(RecoveredNameTest, PutsTheMarkBeforeTheExtension) {
  struct Case {
    const char* target;
    int number;
    const char* expected;
  };
  const Case cases[] = {
      {"/music/take.m4a", 1, "/music/take (recovered).m4a"},
      {"/music/take.m4a", 2, "/music/take (recovered 2).m4a"},
      {"/music/take.final.m4a", 1, "/music/take.final (recovered).m4a"},
      {"/music/take", 1, "/music/take (recovered)"},
      {"/music.d/take", 3, "/music.d/take (recovered 3)"},
      {"/music/.m4a", 1, "/music/.m4a (recovered)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToUtf8(RecoveredName(ToUtf16(c.target), c.number).c_str()), c.expected) << c.target;
  }
}

}  // namespace
