// The echo path of the test command's PulseAudio: speech played through a
// shared-mode IAudioRenderClient on the default render endpoint (the null
// sink "fr_echo") comes back through the recorder's microphone adapter from
// that sink's monitor. Only the left channel is played.
//
// What this path is good for was measured (README, "The echo path under
// Wine"): the audio comes back sample-exact, but its timing against the
// render client's own clock differs from run to run and can even precede
// it, and on a loaded machine the sink plays gaps now and then. So this
// checks what holds: what is played comes back, exactly, on its channel.
#include <windows.h>
// clang-format off
#include <audioclient.h>
#include <mmdeviceapi.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <wrl/client.h>

#include "base/test_com_win.h"
#include "rizazuvo/capture/capture_format.h"
#include "rizazuvo/signal/testing/speech.h"
#include "rizazuvo/channel/windows_platform.h"
#include "rizazuvo/test_helpers/render_stream_win.h"

namespace {

using Microsoft::WRL::ComPtr;
using std::chrono::milliseconds;

constexpr std::size_t kRate = 48000;
// What the speaker's buffer holds, as an app would ask for.
constexpr REFERENCE_TIME kRenderBuffer = 1000000;  // 100 ms

// Plays `signal` over and over on the left channel of the default render
// endpoint, on a thread of its own, until destroyed.
class SpeechPlayer {
 public:
  explicit SpeechPlayer(const std::vector<std::int16_t>& signal)
      : signal_(signal), thread_([this] { Run(); }) {}
  ~SpeechPlayer() {
    stop_ = true;
    thread_.join();
  }

  // Waits until the stream's clock says `played` has played; false if the
  // stream failed (status()) or did not get there within 10 s.
  bool WaitUntilPlayed(milliseconds played) {
    const auto frames = static_cast<std::uint64_t>(played.count()) * kRate / 1000;
    for (int i = 0; i < 1000 && !failed_.load(); ++i) {
      if (played_frames_.load() >= frames) return true;
      Sleep(10);
    }
    return false;
  }
  HRESULT status() const { return status_.load(); }

 private:
  void Run() {
    test_support::ComScope com;
    const HRESULT hr = Play();
    status_ = hr;
    if (FAILED(hr)) failed_ = true;
  }

  HRESULT Play() {
    RenderStream stream;
    HRESULT hr = OpenRenderStream(kRenderBuffer, &stream);
    if (FAILED(hr)) return hr;
    IAudioClient* const client = stream.client.Get();
    IAudioRenderClient* const render = stream.render.Get();
    const UINT32 buffer_frames = stream.buffer_frames;
    ComPtr<IAudioClock> clock;
    if (FAILED(hr = client->GetService(IID_PPV_ARGS(&clock)))) return hr;
    UINT64 frequency = 0;
    if (FAILED(hr = clock->GetFrequency(&frequency))) return hr;
    if (frequency == 0) return E_UNEXPECTED;

    std::uint64_t next = 0;  // the next frame to write
    const auto write = [&](UINT32 frames) -> HRESULT {
      BYTE* data = nullptr;
      HRESULT r = render->GetBuffer(frames, &data);
      if (FAILED(r)) return r;
      auto* out = reinterpret_cast<std::int16_t*>(data);
      for (UINT32 i = 0; i < frames; ++i, ++next) {
        out[2 * i] = signal_[next % signal_.size()];
        out[2 * i + 1] = 0;
      }
      return render->ReleaseBuffer(frames, 0);
    };
    if (FAILED(hr = write(buffer_frames))) return hr;
    if (FAILED(hr = client->Start())) return hr;
    while (!stop_.load()) {
      Sleep(5);
      UINT64 position = 0;
      UINT64 qpc = 0;
      if (SUCCEEDED(clock->GetPosition(&position, &qpc))) {
        played_frames_ = position * kRate / frequency;
      }
      UINT32 padding = 0;
      if (FAILED(hr = client->GetCurrentPadding(&padding))) return hr;
      if (padding < buffer_frames && FAILED(hr = write(buffer_frames - padding))) return hr;
    }
    return client->Stop();
  }

  const std::vector<std::int16_t>& signal_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::atomic<HRESULT> status_{S_OK};
  std::atomic<std::uint64_t> played_frames_{0};
  std::thread thread_;
};

struct Microphone {
  std::vector<std::int16_t> samples;  // interleaved stereo, as delivered
  int packets = 0;
  int discontinuities = 0;              // flagged after the first packet
  std::int64_t position_jump_frames = 0;  // device positions skipped
};

// The default microphone through the recorder's adapter, woken by its
// event as the worker is, for `duration`.
Microphone Capture(milliseconds duration) {
  Microphone mic;
  auto platform = CreateWin32CapturePlatform();
  std::unique_ptr<WaitableEvent> ready;
  EXPECT_EQ(WaitableEvent::Create(WaitableEvent::ResetPolicy::kAutomatic, &ready), kSOk);
  std::unique_ptr<CaptureStream> stream;
  const Hresult opened = platform->OpenMicrophone(kMicrophoneClientSettings, *ready, &stream);
  EXPECT_EQ(opened, kSOk);
  if (Failed(opened)) return mic;
  EXPECT_EQ(stream->Start(), kSOk);
  std::uint64_t next_position = 0;
  const auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
    if (!ready->TimedWait(milliseconds(200)).signalled()) continue;
    std::uint32_t waiting = 0;
    while (Succeeded(stream->GetNextPacketSize(&waiting)) && waiting > 0) {
      const std::uint8_t* data = nullptr;
      std::uint32_t frames = 0, flags = 0;
      std::uint64_t position = 0, time = 0;
      if (Failed(stream->GetBuffer(&data, &frames, &flags, &position, &time))) break;
      if (mic.packets > 0) {
        if ((flags & kBufferFlagsDataDiscontinuity) != 0) ++mic.discontinuities;
        mic.position_jump_frames +=
            static_cast<std::int64_t>(position) - static_cast<std::int64_t>(next_position);
      }
      ++mic.packets;
      next_position = position + frames;
      const auto* samples = reinterpret_cast<const std::int16_t*>(data);
      if (samples == nullptr || (flags & kBufferFlagsSilent) != 0) {
        mic.samples.insert(mic.samples.end(), 2 * std::size_t{frames}, 0);
      } else {
        mic.samples.insert(mic.samples.end(), samples, samples + 2 * std::size_t{frames});
      }
      stream->ReleaseBuffer(frames);
    }
  }
  stream->Stop();
  return mic;
}

// Every half second, where a block of the microphone's left channel sits in
// the (looped) signal, and whether it is there sample for sample. A change
// of that place between blocks is a hole in the path: silence the sink
// played, or frames the capture lost.
struct EchoReport {
  int blocks = 0;  // with speech in them
  int exact = 0;   // found in the signal sample for sample
  int offset_changes = 0;
};
EchoReport FollowEcho(const std::vector<std::int16_t>& mic, std::size_t from,
                      const std::vector<std::int16_t>& signal) {
  constexpr std::size_t kBlock = 2048;
  constexpr std::size_t kCoarse = 8;  // the search looks at every 8th frame first
  EchoReport report;
  const std::size_t length = signal.size();
  std::vector<double> looped(length + kBlock);
  for (std::size_t k = 0; k < looped.size(); ++k) looped[k] = signal[k % length];
  const auto wrap = [&](std::int64_t v) {
    const auto n = static_cast<std::int64_t>(length);
    return static_cast<std::size_t>(((v % n) + n) % n);
  };
  std::vector<double> block(kBlock);
  std::int64_t offset = 0;  // microphone frame minus signal frame, modulo the length
  bool have_offset = false;
  for (std::size_t j = from; j + kBlock <= mic.size() / 2; j += kRate / 2) {
    double block_energy = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
      block[i] = mic[2 * (j + i)];
      block_energy += block[i] * block[i];
    }
    if (block_energy < 1e4 * kBlock) continue;  // a pause in the speech
    ++report.blocks;
    const auto score_at = [&](std::size_t start, std::size_t step) {
      double dot = 0, energy = 0, own = 0;
      for (std::size_t i = 0; i < kBlock; i += step) {
        dot += block[i] * looped[start + i];
        energy += looped[start + i] * looped[start + i];
        own += block[i] * block[i];
      }
      return energy > 0 ? dot / std::sqrt(energy * own) : 0.0;
    };
    std::size_t best = 0;
    double best_score = -2;
    const auto refine = [&](std::int64_t around, std::int64_t reach) {
      for (std::int64_t d = -reach; d <= reach; ++d) {
        const std::size_t start = wrap(around + d);
        const double score = score_at(start, 1);
        if (score > best_score) {
          best_score = score;
          best = start;
        }
      }
    };
    const auto at = static_cast<std::int64_t>(j);
    if (have_offset) refine(at - offset, 480);
    if (best_score < 0.99) {
      std::size_t coarse = 0;
      double coarse_score = -2;
      for (std::size_t start = 0; start < length; start += kCoarse / 2) {
        const double score = score_at(start, kCoarse);
        if (score > coarse_score) {
          coarse_score = score;
          coarse = start;
        }
      }
      refine(static_cast<std::int64_t>(coarse), kCoarse);
    }
    bool exact = true;
    for (std::size_t i = 0; i < kBlock && exact; ++i) exact = block[i] == looped[best + i];
    if (!exact) continue;
    ++report.exact;
    const auto now = static_cast<std::int64_t>(wrap(at - static_cast<std::int64_t>(best)));
    if (have_offset && now != offset) {
      ++report.offset_changes;
      // Later (silence played) or earlier (frames lost) than before.
      auto moved = static_cast<std::int64_t>(wrap(now - offset));
      if (moved > static_cast<std::int64_t>(length / 2)) moved -= static_cast<std::int64_t>(length);
      std::printf("echo path: the echo moved by %+lld frames at microphone frame %zu\n",
                  static_cast<long long>(moved), j);
    }
    offset = now;
    have_offset = true;
  }
  return report;
}

// Run by its own CTest entry (rizazuvo_echo_tests), which sets PULSE_SINK and
// PULSE_SOURCE to the session's echo path and FR_ECHO_PATH.
TEST(EchoPathTest, WhatTheRenderClientPlaysComesBackSampleExact) {
  if (std::getenv("FR_ECHO_PATH") == nullptr) GTEST_SKIP() << "FR_ECHO_PATH unset";
  ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr);
  test_support::ComScope com;

  std::vector<std::int16_t> speech;
  for (const float s : Speech(Talker::kFar, 20 * kRate, -20.0)) {
    speech.push_back(static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767)));
  }
  ASSERT_FALSE(speech.empty());

  SpeechPlayer player(speech);
  // The first second of a Wine render stream is irregular (its clock holds
  // still, the sink plays gaps); the microphone opens once it runs.
  ASSERT_TRUE(player.WaitUntilPlayed(milliseconds(1500)))
      << "the render stream did not play: 0x" << std::hex << player.status();
  const Microphone mic = Capture(milliseconds(10000));
  EXPECT_EQ(player.status(), S_OK);

  const std::size_t frames = mic.samples.size() / 2;
  std::size_t first_echo = frames;
  for (std::size_t f = 0; f < frames && first_echo == frames; ++f) {
    if (mic.samples[2 * f] != 0) first_echo = f;
  }
  std::printf("microphone: %zu frames in %d packets, %d discontinuities, %lld frames of device "
              "position skipped; the echo from frame %zu\n",
              frames, mic.packets, mic.discontinuities,
              static_cast<long long>(mic.position_jump_frames), first_echo);
  ASSERT_LT(first_echo + 6 * kRate, frames) << "less than 6 s of the echo came back";
  // Nothing was played on the right.
  std::size_t right_nonzero = 0;
  for (std::size_t f = 0; f < frames; ++f) right_nonzero += mic.samples[2 * f + 1] != 0 ? 1 : 0;
  EXPECT_EQ(right_nonzero, 0u);

  const EchoReport echo = FollowEcho(mic.samples, first_echo, speech);
  std::printf("echo path: %d of %d blocks with speech are the played signal sample for sample; "
              "holes: %d\n",
              echo.exact, echo.blocks, echo.offset_changes);
  EXPECT_GE(echo.blocks, 10);
  // A hole (on a loaded machine: one every 5 to 20 s at worst, measured)
  // spoils the block it falls in; every other block is exact.
  EXPECT_GE(echo.exact * 4, echo.blocks * 3);
}

}  // namespace
