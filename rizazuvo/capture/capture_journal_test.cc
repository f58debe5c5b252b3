// A recording's journal through the whole session, with the fake platform
// and the real file system: it holds exactly what the mixer hands the
// writer, goes when the file is complete, stays and rebuilds the file when
// Finalize fails, never outlives a failed start, and one instance's
// recovery leaves another's running recording alone.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rizazuvo/capture/capture_session.h"
#include "rizazuvo/capture/fake_capture_platform.h"
#include "rizazuvo/journal/fake_journal_file_system.h"
#include "rizazuvo/journal/journal_format.h"
#include "rizazuvo/output/recorder_journals.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr CaptureTimeouts kPatientTimeouts{milliseconds(60000), milliseconds(10000)};

std::vector<std::int16_t> Ramp(std::size_t frames, int start) {
  std::vector<std::int16_t> samples(frames * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>((start * 1000 + static_cast<int>(i) * 3) % 20000);
  }
  return samples;
}

// The samples of a journal file, read as recovery reads them.
std::vector<std::int16_t> JournalSamples(const fs::path& path) {
  const std::vector<std::uint8_t> bytes = ReadWholeFile(path);
  const std::optional<JournalContents> contents = ParseJournalHeader(bytes, bytes.size());
  if (!contents) return {};
  std::vector<std::int16_t> samples(contents->frames * 2);
  if (!samples.empty()) {
    std::memcpy(samples.data(), bytes.data() + contents->data_offset, samples.size() * 2);
  }
  return samples;
}

std::vector<fs::path> FilesIn(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) found.push_back(entry.path());
  return found;
}

bool StartsWith(const std::vector<std::int16_t>& all, const std::vector<std::int16_t>& prefix) {
  return prefix.size() <= all.size() && std::equal(prefix.begin(), prefix.end(), all.begin());
}

// The samples of a live journal once it holds at least as many as
// `written`: its thread writes what the worker appended a moment later.
std::vector<std::int16_t> JournalCatchingUp(const fs::path& path,
                                            const std::vector<std::int16_t>& written) {
  std::vector<std::int16_t> journaled = JournalSamples(path);
  const auto give_up = std::chrono::steady_clock::now() + kFakeCaptureSafetyWait;
  while (journaled.size() < written.size() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(milliseconds(5));
    journaled = JournalSamples(path);
  }
  return journaled;
}

class CaptureJournalTest : public ::testing::Test {
 protected:
  CaptureJournalTest() {
    platform_.set_create_files(true);
    fs::create_directories(folder_.path() / "music");
  }

  RecorderJournalSettings Settings() { return {&files_, JournalFolder(), {}}; }
  Utf16String JournalFolder() { return folder_.Path("journals"); }
  fs::path Journals() { return folder_.path() / "journals"; }
  Utf16String Target() { return folder_.Path("music/take.m4a"); }

  void PushMic(int packets, int start) {
    for (int i = 0; i < packets; ++i) platform_.mic.Push(FakePacket::Audio(Ramp(4800, start + i)));
  }

  TestFolder folder_;
  FakeJournalFileSystem files_;
  FakeCapturePlatform platform_;
};

TEST_F(CaptureJournalTest, AFinishedRecordingLeavesNothingBehind) {
  RecorderJournals journals(platform_, Settings());
  journals.recovery().WaitUntilIdle();  // nothing was left
  CaptureSession session(platform_, kPatientTimeouts, &journals);
  ASSERT_EQ(session.Start(1234, Target()), kSOk);
  PushMic(6, 1);
  ASSERT_TRUE(platform_.WaitForFramesWritten(4800 * 4));
  // While it records, the journal holds what the writer has, a write
  // interval later at most.
  const std::vector<fs::path> live = FilesIn(Journals());
  ASSERT_EQ(live.size(), 1u);
  const std::vector<std::int16_t> journaled =
      JournalCatchingUp(live[0], platform_.writer.written_samples());
  EXPECT_GE(journaled.size(), 4800u * 4 * 2);
  EXPECT_TRUE(StartsWith(journaled, platform_.writer.written_samples()));

  session.Stop();
  journals.WaitForCompletions();
  EXPECT_TRUE(FilesIn(Journals()).empty());
  EXPECT_TRUE(fs::exists(folder_.path() / "music" / "take.m4a"));
}

TEST_F(CaptureJournalTest, AFailedFinalizeKeepsTheJournalAndTheFileIsRebuiltFromItAtOnce) {
  platform_.writer.set_finalize_result(kDiskFull);
  // The rebuild's writer (the second) finalises, once the test has taken
  // what the recording's writer got.
  std::mutex mutex;
  std::condition_variable changed;
  bool rebuild_may_go = false;
  int writers_made = 0;
  platform_.SetHook(FakeCapturePlatform::Step::kCreateMediaWriter, [&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (++writers_made < 2) return;
    platform_.writer.set_finalize_result(kSOk);
    changed.wait_for(lock, kFakeCaptureSafetyWait, [&] { return rebuild_may_go; });
  });

  RecorderJournals journals(platform_, Settings());
  journals.recovery().WaitUntilIdle();  // nothing was left
  CaptureSession session(platform_, kPatientTimeouts, &journals);
  ASSERT_EQ(session.Start(1234, Target()), kSOk);
  PushMic(5, 1);
  ASSERT_TRUE(platform_.mic.WaitUntilDrained());
  // Paused time is cut out of the file and the journal alike.
  session.paused.exchange(true);
  PushMic(3, 50);
  ASSERT_TRUE(platform_.mic.WaitUntilDrained());
  ASSERT_TRUE(platform_.mic.WaitForCalls(FakeStreamCall::kGetNextPacketSize,
                                         platform_.mic.calls(FakeStreamCall::kGetNextPacketSize) + 2));
  session.paused.exchange(false);
  PushMic(4, 100);
  ASSERT_TRUE(platform_.mic.WaitUntilDrained());
  session.Stop();

  // Audio still pending when the pause began is dropped; what came after
  // the resume is all there.
  const std::vector<std::int16_t> recorded = platform_.writer.written_samples();
  EXPECT_LE(recorded.size(), 4800u * 9 * 2);
  EXPECT_GE(recorded.size(), 4800u * 4 * 2);
  {
    std::lock_guard<std::mutex> lock(mutex);
    rebuild_may_go = true;
  }
  changed.notify_all();
  const std::vector<RecoveryReport> reports = journals.recovery().WaitUntilIdle();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].outcome, RecoveryOutcome::kReplaced);
  EXPECT_EQ(reports[0].written_to, Target());
  EXPECT_EQ(reports[0].frames * 2, recorded.size());
  // The rebuild wrote exactly what the recording's writer had been given.
  const std::vector<std::int16_t> all = platform_.writer.written_samples();
  ASSERT_EQ(all.size(), 2 * recorded.size());
  EXPECT_TRUE(std::equal(recorded.begin(), recorded.end(), all.begin() + recorded.size()));
  EXPECT_TRUE(FilesIn(Journals()).empty());
  EXPECT_EQ(FilesIn(folder_.path() / "music").size(), 1u);  // no temporary left
}

TEST_F(CaptureJournalTest, AStartThatFailsLeavesNoJournal) {
  RecorderJournals journals(platform_, Settings());
  journals.recovery().WaitUntilIdle();  // nothing was left
  CaptureSession session(platform_, kPatientTimeouts, &journals);
  platform_.app.Fail(FakeStreamCall::kStart, kEFail);
  EXPECT_EQ(session.Start(1234, Target()), kEFail);
  EXPECT_TRUE(FilesIn(Journals()).empty());
  EXPECT_FALSE(fs::exists(folder_.path() / "music" / "take.m4a"));
}

TEST_F(CaptureJournalTest, WithoutRoomForAJournalTheRecordingGoesOnAsBefore) {
  files_.free_bytes = kJournalMinimumFreeBytes / 2;
  RecorderJournals journals(platform_, Settings());
  journals.recovery().WaitUntilIdle();  // nothing was left
  CaptureSession session(platform_, kPatientTimeouts, &journals);
  ASSERT_EQ(session.Start(1234, Target()), kSOk);
  PushMic(3, 1);
  ASSERT_TRUE(platform_.WaitForFramesWritten(4800));
  EXPECT_TRUE(FilesIn(Journals()).empty());
  session.Stop();
  EXPECT_EQ(platform_.writer.written_samples().size(), 4800u * 3 * 2);
}

TEST_F(CaptureJournalTest, AnotherInstanceNeverTouchesARunningRecordingOrANewerFile) {
  RecorderJournals first_journals(platform_, Settings());
  first_journals.recovery().WaitUntilIdle();
  // A journal left by an old crash, for the name the next recording takes.
  fs::create_directories(Journals());
  const fs::path old_journal = Journals() / "journal-00000000000000aa.wav";
  {
    const std::vector<std::uint8_t> header = BuildJournalHeader({Target(), FileIdentity{1, 1}});
    const std::vector<std::int16_t> samples = Ramp(960, 7);
    std::ofstream out(old_journal, std::ios::binary);
    out.write(reinterpret_cast<const char*>(header.data()),
              static_cast<std::streamsize>(header.size()));
    out.write(reinterpret_cast<const char*>(samples.data()),
              static_cast<std::streamsize>(samples.size() * 2));
  }
  CaptureSession first(platform_, kPatientTimeouts, &first_journals);
  ASSERT_EQ(first.Start(1234, Target()), kSOk);
  FileIdentity newer;
  ASSERT_EQ(files_.Identify(Target(), &newer), kSOk);
  PushMic(3, 1);
  ASSERT_TRUE(platform_.WaitForFramesWritten(4800 * 2));
  // Before the second instance's rebuild writes through the same fake.
  const std::vector<std::int16_t> recorded = platform_.writer.written_samples();

  // A second instance starts and recovers while the first records.
  RecorderJournals second(platform_, Settings());
  const std::vector<RecoveryReport> reports = second.recovery().WaitUntilIdle();
  ASSERT_EQ(reports.size(), 2u);
  for (const RecoveryReport& report : reports) {
    if (fs::path(report.journal) == old_journal) {
      EXPECT_EQ(report.outcome, RecoveryOutcome::kBeside);
      EXPECT_EQ(report.written_to, folder_.Path("music/take (recovered).m4a"));
    } else {
      EXPECT_EQ(report.outcome, RecoveryOutcome::kInUse);
    }
  }
  // The running recording's file is the same file, and its journal is whole.
  FileIdentity still;
  ASSERT_EQ(files_.Identify(Target(), &still), kSOk);
  EXPECT_EQ(still, newer);
  EXPECT_FALSE(fs::exists(old_journal));
  const std::vector<fs::path> live = FilesIn(Journals());
  ASSERT_EQ(live.size(), 1u);
  EXPECT_TRUE(StartsWith(JournalCatchingUp(live[0], recorded), recorded));
  first.Stop();
  first_journals.WaitForCompletions();
  EXPECT_TRUE(FilesIn(Journals()).empty());
}

// The user records again to the path of a kept journal (its rebuild had
// failed: the file was held open, the drive was gone, no encoder). The
// writer overwrites the file in place, so the file keeps the identity the
// journal names. The new recording still stays, byte for byte, and the
// old one is rebuilt beside it at the next start.
TEST_F(CaptureJournalTest, AKeptJournalNeverOverwritesANewerRecordingAtItsPath) {
  RecorderJournals journals(platform_, Settings());
  journals.recovery().WaitUntilIdle();  // nothing was left
  std::ofstream(folder_.path() / "music" / "take.m4a", std::ios::binary) << "broken first take";
  FileIdentity first;
  ASSERT_EQ(files_.Identify(Target(), &first), kSOk);
  const std::vector<std::int16_t> first_take = Ramp(960, 3);
  {
    std::unique_ptr<RecordingJournal> kept;
    ASSERT_EQ(RecordingJournal::Create(files_, JournalFolder(), {Target(), first}, {}, &kept), kSOk);
    kept->Append(first_take.data(), 960);
    kept->Close();
  }

  CaptureSession session(platform_, kPatientTimeouts, &journals);
  ASSERT_EQ(session.Start(1234, Target()), kSOk);
  FileIdentity second;
  ASSERT_EQ(files_.Identify(Target(), &second), kSOk);
  ASSERT_EQ(second, first) << "the writer was meant to overwrite the file in place";
  PushMic(3, 1);
  ASSERT_TRUE(platform_.WaitForFramesWritten(4800 * 2));
  session.Stop();
  journals.WaitForCompletions();
  const std::vector<std::uint8_t> second_take = ReadWholeFile(folder_.path() / "music" / "take.m4a");
  const std::size_t written_before = platform_.writer.written_samples().size();

  RecorderJournals next_start(platform_, Settings());
  const std::vector<RecoveryReport> reports = next_start.recovery().WaitUntilIdle();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].outcome, RecoveryOutcome::kBeside);
  EXPECT_EQ(reports[0].written_to, folder_.Path("music/take (recovered).m4a"));
  EXPECT_EQ(ReadWholeFile(folder_.path() / "music" / "take.m4a"), second_take);
  EXPECT_TRUE(fs::exists(folder_.path() / "music" / "take (recovered).m4a"));
  // The rebuild wrote the first take's samples.
  const std::vector<std::int16_t> all = platform_.writer.written_samples();
  ASSERT_EQ(all.size(), written_before + first_take.size());
  EXPECT_TRUE(std::equal(first_take.begin(), first_take.end(), all.begin() + written_before));
  EXPECT_TRUE(FilesIn(Journals()).empty());
}

// The finished file cannot be flushed to the disk (another program holds
// it without write sharing): its journal stays, and the next start rebuilds
// the file from it, in place, since it is still the file the journal names.
TEST_F(CaptureJournalTest, AFinishedFileThatCannotBeFlushedIsRebuiltAtTheNextStart) {
  files_.flush_file_result = kSharingViolation;
  {
    RecorderJournals journals(platform_, Settings());
    journals.recovery().WaitUntilIdle();  // nothing was left
    CaptureSession session(platform_, kPatientTimeouts, &journals);
    ASSERT_EQ(session.Start(1234, Target()), kSOk);
    PushMic(3, 1);
    ASSERT_TRUE(platform_.WaitForFramesWritten(4800 * 2));
    session.Stop();
  }
  ASSERT_EQ(FilesIn(Journals()).size(), 1u);
  const std::vector<std::int16_t> recorded = platform_.writer.written_samples();

  files_.flush_file_result = kSOk;
  RecorderJournals next_start(platform_, Settings());
  const std::vector<RecoveryReport> reports = next_start.recovery().WaitUntilIdle();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].outcome, RecoveryOutcome::kReplaced);
  EXPECT_EQ(reports[0].frames * 2, recorded.size());
  EXPECT_TRUE(FilesIn(Journals()).empty());
  EXPECT_EQ(FilesIn(folder_.path() / "music").size(), 1u);
}

TEST(JournalFateTest, TheJournalGoesOnlyWhenTheFileHoldsAtLeastAsMuch) {
  struct Case {
    const char* name;
    bool start_failed;
    Hresult finalized;
    std::uint64_t dropped;
    bool journal_stopped;
    JournalFate fate;
  };
  const Case cases[] = {
      {"complete file", false, kSOk, 0, false, JournalFate::kDelete},
      {"failed start", true, kEFail, 0, false, JournalFate::kDiscard},
      {"Finalize failed", false, kDiskFull, 0, false, JournalFate::kRebuild},
      {"Finalize failed, journal stopped", false, kDiskFull, 0, true, JournalFate::kRebuild},
      {"file misses dropped audio", false, kSOk, 4800, false, JournalFate::kRebuild},
      {"file misses audio, journal misses more", false, kSOk, 4800, true, JournalFate::kDelete},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecideJournalFate(c.start_failed, c.finalized, c.dropped, c.journal_stopped), c.fate)
        << c.name;
  }
}

}  // namespace
