// Any sequence of packets, with any times, flags and sizes, interleaved with
// passes, pauses, failing writes and microphone changes: the mixer never
// crashes, writes whole chunks stamped from the frames it wrote, and keeps
// what it holds bounded whatever the time stamps claim.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rizazuvo/signal/mixer.h"

namespace {

class CheckingWriter : public MediaWriter {
 public:
  Hresult WriteSample(const std::int16_t*, std::size_t frames, std::uint64_t time,
                      std::uint64_t duration) override {
    if (fail_) return kEFail;
    if (frames == 0 || frames > kMaxChunkFrames ||
        time != written_ * kTimeUnitsPerSecond / kSampleRate ||
        duration != frames * kTimeUnitsPerSecond / kSampleRate) {
      std::fprintf(stderr, "bad chunk: %zu frames at %llu\n", frames,
                   static_cast<unsigned long long>(time));
      std::abort();
    }
    written_ += frames;
    return kSOk;
  }
  Hresult Finalize() override { return kSOk; }
  bool fail_ = false;

 private:
  std::uint64_t written_ = 0;
};

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint64_t Take(int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes && at_ < size_; ++i) value = value << 8 | data_[at_++];
    return value;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<std::int16_t> kNoise = [] {
    std::vector<std::int16_t> noise(2 * 6000);
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::int16_t>(i * 7919);
    return noise;
  }();
  CheckingWriter writer;
  std::atomic<double> level{0};
  Mixer mixer(&writer, &level);
  Reader in(data, size);
  // Times near a plausible start, so that small steps mean something.
  std::uint64_t mic_time = 50'000'000'000;
  std::uint64_t app_time = 50'000'000'000;
  while (!in.empty()) {
    const auto op = in.Take(1);
    CapturedPacket packet;
    packet.frames = in.Take(2) % 6000;
    packet.flags = static_cast<std::uint32_t>(in.Take(1)) & 0x7;
    packet.samples = (packet.flags & kBufferFlagsSilent) != 0 ? nullptr : kNoise.data();
    const std::uint64_t step = in.Take(4);
    switch (op % 8) {
      case 0:
      case 1:
        mic_time += step % 2 == 0 ? step / 64 : 0;
        packet.time = step % 7 == 1 ? 0 : step % 11 == 1 ? step * 1'000'003 : mic_time;
        mixer.AddMic(packet);
        mixer.MixAndWrite(false);  // as the worker does after each service
        break;
      case 2:
      case 3:
        app_time += step % 2 == 0 ? step / 64 : 0;
        packet.time = step % 7 == 1 ? 0 : step % 11 == 1 ? step * 999'983 : app_time;
        mixer.AddApp(packet);
        mixer.MixAndWrite(false);
        break;
      case 4:
        mixer.MixAndWrite(step % 17 == 0);
        break;
      case 5:
        mixer.DiscardPending();
        break;
      case 6:
        writer.fail_ = !writer.fail_;
        break;
      default:
        mixer.MicrophoneChanged();
        break;
    }
    // Bounded whatever the stamps: the cap, the app's lead, a chunk, and the
    // packet that may have just arrived.
    constexpr std::size_t kBound = kMaxPendingFramesWhileFailing + kMaxAppLeadFrames + 2 * 6000;
    if (mixer.mic_pending_frames() > kBound || mixer.app_pending_frames() > kBound) {
      std::fprintf(stderr, "pending grew to %zu and %zu frames\n", mixer.mic_pending_frames(),
                   mixer.app_pending_frames());
      std::abort();
    }
    const double l = level.load();
    if (!(l >= 0.0 && l <= 1.0)) std::abort();
  }
  writer.fail_ = false;
  mixer.MixAndWrite(true);
  return 0;
}
