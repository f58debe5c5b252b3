// A recording for the kill test (journal_kill_test.cc), through the fakes:
// a microphone and an app stream delivering known signals in real time, and
// a writer that keeps what it is given in the target file and now and then
// blocks for up to 3 s. Its journal goes to <folder>/journals. Every chunk
// the mixer hands on is also logged, with the time it was mixed, to
// <folder>/reference.bin, so the test knows what the mixer produced. The
// phases go to standard output as they begin: "setup", "recording",
// "paused", "recording", "finalizing", "done".
//
// Usage: journal_kill_child <folder> <seed>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "rizazuvo/capture/capture_session.h"
#include "rizazuvo/capture/fake_capture_platform.h"
#include "rizazuvo/journal/journal_file.h"
#include "rizazuvo/output/recorder_journals.h"

namespace {

using std::chrono::milliseconds;

constexpr std::uint32_t kReferenceMagic = 0x4A4B4C4Du;

void Phase(const char* name) {
  std::printf("%s\n", name);
  std::fflush(stdout);
}

std::int64_t MonotonicNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Each chunk as it is mixed: [time ns][frames][magic] then the samples, in
// one write, so a kill leaves at most one record cut short.
class ReferenceLog : public ChunkTap {
 public:
  explicit ReferenceLog(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600)) {}
  void TakeChunk(const std::int16_t* samples, std::size_t frames, std::uint64_t) override {
    struct {
      std::int64_t time;
      std::uint32_t frames;
      std::uint32_t magic;
    } head{MonotonicNanoseconds(), static_cast<std::uint32_t>(frames), kReferenceMagic};
    iovec parts[2] = {{&head, sizeof head},
                      {const_cast<std::int16_t*>(samples), frames * 4}};
    if (::writev(fd_, parts, 2) < 0) std::abort();
  }

 private:
  const int fd_;
};

// Keeps what it is given in the file it made, raw; one write in forty
// blocks for 0 to 3 s, and so does Finalize.
class BlockingWriter : public MediaWriter {
 public:
  BlockingWriter(const std::string& path, std::uint32_t seed)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)), random_(seed) {}
  ~BlockingWriter() override { ::close(fd_); }
  Hresult WriteSample(const std::int16_t* samples, std::size_t frames, std::uint64_t,
                      std::uint64_t) override {
    MaybeBlock(40);
    if (::write(fd_, samples, frames * 4) < 0) return kEFail;
    return kSOk;
  }
  Hresult Finalize() override {
    MaybeBlock(1);
    return kSOk;
  }

 private:
  void MaybeBlock(int one_in) {
    if (std::uniform_int_distribution<int>(1, one_in)(random_) != 1) return;
    std::this_thread::sleep_for(milliseconds(std::uniform_int_distribution<int>(0, 3000)(random_)));
  }
  const int fd_;
  std::mt19937 random_;
};

class KillChildPlatform : public FakeCapturePlatform {
 public:
  explicit KillChildPlatform(std::uint32_t seed) : seed_(seed) {}
  Hresult CreateMediaWriter(const Utf16String& path, const MediaWriterFormat&,
                            std::unique_ptr<MediaWriter>* writer) override {
    *writer = std::make_unique<BlockingWriter>(ToUtf8(path.c_str()), seed_);
    return kSOk;
  }

 private:
  const std::uint32_t seed_;
};

// 10 ms packets stamped with their capture time, in real time.
void Deliver(FakeStreamScript& script, int amplitude, int step, const std::atomic<bool>& quit) {
  constexpr std::uint32_t kFrames = 480;
  std::uint64_t frame = 0;
  auto next = std::chrono::steady_clock::now();
  while (!quit.load()) {
    std::vector<std::int16_t> samples(kFrames * 2);
    for (std::uint32_t i = 0; i < kFrames; ++i, ++frame) {
      const int value = static_cast<int>((frame * step) % (2 * amplitude)) - amplitude;
      samples[2 * i] = static_cast<std::int16_t>(value);
      samples[2 * i + 1] = static_cast<std::int16_t>(-value);
    }
    FakePacket packet = FakePacket::Audio(std::move(samples));
    packet.time = static_cast<std::uint64_t>(MonotonicNanoseconds() / 100);
    script.Push(std::move(packet));
    next += milliseconds(10);
    std::this_thread::sleep_until(next);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::filesystem::path folder = argv[1];
  const auto seed = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));

  KillChildPlatform platform(seed);
  // A set-up that takes a while, as activating the loopback does.
  platform.SetHook(FakeCapturePlatform::Step::kActivateProcessLoopback,
                   [] { std::this_thread::sleep_for(milliseconds(300)); });
  std::unique_ptr<JournalFileSystem> files = CreateJournalFileSystem();
  RecorderJournals journals(platform,
                            {files.get(), ToUtf16((folder / "journals").string()), {}});
  ReferenceLog reference((folder / "reference.bin").string());
  CaptureSession session(platform, {milliseconds(60000), milliseconds(10000)}, &journals);
  session.set_chunk_tap(&reference);

  std::atomic<bool> quit{false};
  std::thread mic(Deliver, std::ref(platform.mic), 9000, 37, std::cref(quit));
  std::thread app(Deliver, std::ref(platform.app), 3000, 11, std::cref(quit));

  Phase("setup");
  if (Failed(session.Start(4242, ToUtf16((folder / "take.m4a").string())))) return 3;
  Phase("recording");
  std::this_thread::sleep_for(milliseconds(1200));
  session.paused.exchange(true);
  Phase("paused");
  std::this_thread::sleep_for(milliseconds(600));
  session.paused.exchange(false);
  Phase("recording");
  std::this_thread::sleep_for(milliseconds(1200));
  Phase("finalizing");
  session.Stop();
  Phase("done");
  quit.store(true);
  mic.join();
  app.join();
  return 0;
}
