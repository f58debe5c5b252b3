// A recording killed at any moment loses only what its journal's thread
// had not written yet: about one write interval (50 ms) on an idle disk.
// A child process (test_helpers/journal_kill_child.cc) records through the
// fakes, with a writer that blocks for up to 3 s at random, and is killed
// with SIGKILL at 30 random moments: during set-up, while recording, while
// paused and during Finalize. After each kill, recovery rebuilds the
// recording; the file must be, sample for sample, a prefix of what the
// mixer produced, and hold everything it produced more than kCrashBound
// before the kill: the write interval, with room for a loaded test machine
// that holds the journal's thread up. Host only: it forks.
#if !defined(_WIN32)

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rizazuvo/journal/fake_journal_file_system.h"
#include "rizazuvo/journal/fake_recovery_writers.h"
#include "rizazuvo/journal/journal_recovery.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kReferenceMagic = 0x4A4B4C4Du;
constexpr std::int64_t kCrashBoundNs = 300'000'000;

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What the mixer produced, chunk by chunk, up to the last whole record.
struct Reference {
  std::string samples;  // raw bytes, 4 per frame
  std::vector<std::pair<std::int64_t, std::size_t>> chunk_ends;  // mixed at (ns), bytes so far
};
Reference ReadReference(const fs::path& path) {
  Reference reference;
  const std::string bytes = ReadBytes(path);
  std::size_t at = 0;
  while (bytes.size() - at >= 16) {
    std::int64_t time;
    std::uint32_t frames;
    std::uint32_t magic;
    std::memcpy(&time, bytes.data() + at, 8);
    std::memcpy(&frames, bytes.data() + at + 8, 4);
    std::memcpy(&magic, bytes.data() + at + 12, 4);
    EXPECT_EQ(magic, kReferenceMagic);
    if (magic != kReferenceMagic || bytes.size() - at - 16 < frames * 4ull) break;
    reference.samples.append(bytes, at + 16, frames * 4ull);
    reference.chunk_ends.emplace_back(time, reference.samples.size());
    at += 16 + frames * 4ull;
  }
  return reference;
}

fs::path ChildPath() { return fs::read_symlink("/proc/self/exe").parent_path() / "rizazuvo_journal_kill_child"; }

struct Kill {
  std::string phase;  // what the child was doing
  bool killed = false;
  std::int64_t at_ns = 0;
};

// Runs the child until `phase` has gone on for `delay`, then kills it.
Kill RunAndKill(const fs::path& folder, unsigned seed, const std::string& phase,
                std::chrono::milliseconds delay) {
  Kill kill;
  int out[2];
  if (::pipe(out) != 0) return kill;
  const std::string child = ChildPath().string();
  const std::string folder_text = folder.string();
  const std::string seed_text = std::to_string(seed);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(child.c_str(), child.c_str(), folder_text.c_str(), seed_text.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::atomic<bool> reached{false};
  std::atomic<bool> ended{false};
  std::string last_phase;
  std::thread reader([&] {
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1) {
      if (c != '\n') {
        line += c;
        continue;
      }
      last_phase = line;
      if (line == phase) reached = true;
      line.clear();
    }
    ended = true;
  });
  while (!reached.load() && !ended.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (reached.load()) {
    const auto until = Clock::now() + delay;
    while (Clock::now() < until && !ended.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kill.at_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  kill.killed = ::kill(pid, SIGKILL) == 0;
  int status = 0;
  ::waitpid(pid, &status, 0);
  reader.join();
  ::close(out[0]);
  kill.killed = kill.killed && WIFSIGNALED(status);
  kill.phase = last_phase;
  return kill;
}

TEST(JournalKillTest, EveryKillLosesOnlyWhatTheJournalHadNotWrittenYet) {
  TestFolder root;
  ASSERT_TRUE(fs::exists(ChildPath())) << ChildPath();
  struct Moment {
    const char* phase;
    int longest_ms;
  };
  const Moment moments[] = {{"setup", 300}, {"recording", 1200}, {"paused", 600}, {"finalizing", 1500}};
  std::mt19937 random(20261213);
  std::map<std::string, int> phases_killed;
  std::int64_t worst_lag_ns = 0;
  for (int run = 0; run < 30; ++run) {
    const Moment& moment = moments[run % 4];
    const auto delay = std::chrono::milliseconds(
        std::uniform_int_distribution<int>(0, moment.longest_ms)(random));
    SCOPED_TRACE("run " + std::to_string(run) + ": " + moment.phase + " + " +
                 std::to_string(delay.count()) + " ms");
    const fs::path folder = root.path() / ("run" + std::to_string(run));
    fs::create_directories(folder);
    const Kill kill = RunAndKill(folder, static_cast<unsigned>(random()), moment.phase, delay);
    if (kill.killed) ++phases_killed[kill.phase];

    // The next start's recovery.
    FakeJournalFileSystem files;
    FakeRecoveryWriters writers;
    std::atomic<bool> cancel{false};
    const Utf16String journals = ToUtf16((folder / "journals").string());
    for (const RecoveryReport& report : RecoverJournals(files, writers, journals, cancel)) {
      EXPECT_FALSE(JournalKept(report.outcome)) << static_cast<int>(report.outcome);
    }
    std::vector<fs::path> left;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder / "journals", error)) left.push_back(entry.path());
    EXPECT_TRUE(left.empty());

    const Reference reference = ReadReference(folder / "reference.bin");
    const std::string recovered = ReadBytes(folder / "take.m4a");
    ASSERT_LE(recovered.size(), reference.samples.size());
    EXPECT_EQ(recovered.size() % 4, 0u);
    EXPECT_TRUE(reference.samples.compare(0, recovered.size(), recovered) == 0)
        << "not a prefix of what the mixer produced";
    std::size_t due = 0;  // everything mixed more than the bound before the kill
    for (const auto& [time, end] : reference.chunk_ends) {
      if (time < kill.at_ns - kCrashBoundNs) due = end;
    }
    // How long before the kill the first chunk that was lost was mixed.
    for (const auto& [time, end] : reference.chunk_ends) {
      if (kill.killed && end > recovered.size()) {
        worst_lag_ns = std::max(worst_lag_ns, kill.at_ns - time);
        break;
      }
    }
    EXPECT_GE(recovered.size(), due) << "lost audio mixed " << (reference.samples.size() - recovered.size()) / 4
                                    << " frames before the end";
    if (!kill.killed) EXPECT_EQ(recovered.size(), reference.samples.size());
    std::printf("[ kill ] run %2d: %-10s %s mixed %6zu frames, recovered %6zu, due %6zu\n", run,
                kill.phase.c_str(), kill.killed ? "killed," : "ended, ", reference.samples.size() / 4,
                recovered.size() / 4, due / 4);
  }
  std::printf("[ kill ] the oldest audio lost was mixed %.0f ms before its kill\n",
              static_cast<double>(worst_lag_ns) / 1e6);
  // Each kind of moment was hit at least once.
  EXPECT_GT(phases_killed["setup"], 0);
  EXPECT_GT(phases_killed["recording"], 0);
  EXPECT_GT(phases_killed["paused"], 0);
  EXPECT_GT(phases_killed["finalizing"], 0);
}

}  // namespace

#endif
