// Measures the echo path the test command's PulseAudio offers under Wine:
// a known signal rendered through a shared-mode IAudioRenderClient on the
// default render endpoint (PULSE_SINK: a null sink) comes back through the
// repository's microphone adapter (PULSE_SOURCE: that sink's monitor).
//   echo_path_probe.exe [SECONDS [WAV_PREFIX [RENDER_BUFFER_MS]]]
// Prints frames per second of each side against the performance counter,
// the capture stream's flags, position jumps and stamp gaps, and, block by
// block, where the captured audio sits in the rendered signal: the frame
// offset (constant on a path without holes), the delay from render time to
// capture time, and whether the samples match exactly. With WAV_PREFIX it
// writes PREFIX_rendered.wav and PREFIX_captured.wav (left channel).
#include <windows.h>
// clang-format off
#include <audioclient.h>
#include <mmdeviceapi.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <wrl/client.h>

#include "rizazuvo/capture/capture_platform.h"
#include "rizazuvo/test_helpers/render_stream_win.h"
#include "rizazuvo/channel/windows_platform.h"

namespace {

using Microsoft::WRL::ComPtr;

constexpr int kRate = 48000;
REFERENCE_TIME render_buffer = 1000000;  // 100 ms unless asked otherwise

double QpcNow100ns() {
  LARGE_INTEGER count, frequency;
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(count.QuadPart) * 1e7 / static_cast<double>(frequency.QuadPart);
}

// Noise with a syllable-like envelope: every stretch of it is unlike every
// other, so a block of the echo is found in it at exactly one offset.
std::vector<std::int16_t> MakeSignal(std::size_t frames) {
  std::vector<std::int16_t> out(frames);
  std::uint32_t state = 12345;
  double low = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    state = state * 1664525u + 1013904223u;
    const double white = static_cast<double>(static_cast<std::int32_t>(state)) / 2147483648.0;
    low += 0.3 * (white - low);  // a little weight toward low frequencies
    const double t = static_cast<double>(i) / kRate;
    const double envelope = 0.55 + 0.45 * std::sin(2 * 3.141592653589793 * 3.7 * t);
    out[i] = static_cast<std::int16_t>(std::lround(12000.0 * envelope * low));
  }
  return out;
}

struct ClockSample {
  double position_s;  // IAudioClock position in seconds of audio played
  double qpc;         // when, 100 ns
};

struct RenderLog {
  std::mutex mutex;
  std::vector<ClockSample> clock;
  // Frames the engine has taken from the buffer (written minus padding),
  // and when: the time the app's audio leaves it, as a loopback sees it.
  std::vector<ClockSample> taken;
  std::uint64_t written = 0;
  double first_write_qpc = 0;
  HRESULT result = S_OK;
  int underrun_waits = 0;  // wakes that found the buffer empty
};

#define RETURN_IF_FAILED(call)   \
  do {                           \
    const HRESULT hr_ = (call);  \
    if (FAILED(hr_)) return hr_; \
  } while (false)

HRESULT Render(const std::vector<std::int16_t>& signal, RenderLog& log,
               const std::atomic<bool>& stop) {
  RenderStream stream;
  RETURN_IF_FAILED(OpenRenderStream(render_buffer, &stream));
  IAudioClient* const client = stream.client.Get();
  IAudioRenderClient* const render = stream.render.Get();
  const UINT32 buffer_frames = stream.buffer_frames;
  REFERENCE_TIME latency = 0;
  client->GetStreamLatency(&latency);
  ComPtr<IAudioClock> clock;
  RETURN_IF_FAILED(client->GetService(IID_PPV_ARGS(&clock)));
  UINT64 frequency = 0;
  RETURN_IF_FAILED(clock->GetFrequency(&frequency));
  std::printf("render: buffer %u frames, stream latency %.1f ms, clock frequency %llu\n",
              buffer_frames, latency / 1e4, static_cast<unsigned long long>(frequency));

  std::uint64_t next = 0;
  auto fill = [&](UINT32 frames) -> HRESULT {
    BYTE* data = nullptr;
    RETURN_IF_FAILED(render->GetBuffer(frames, &data));
    auto* out = reinterpret_cast<std::int16_t*>(data);
    for (UINT32 i = 0; i < frames; ++i, ++next) {
      const std::int16_t s = next < signal.size() ? signal[next] : 0;
      out[2 * i] = out[2 * i + 1] = s;
    }
    return render->ReleaseBuffer(frames, 0);
  };
  RETURN_IF_FAILED(fill(buffer_frames));
  {
    std::lock_guard<std::mutex> lock(log.mutex);
    log.first_write_qpc = QpcNow100ns();
  }
  RETURN_IF_FAILED(client->Start());
  while (!stop.load()) {
    Sleep(5);
    UINT32 padding = 0;
    RETURN_IF_FAILED(client->GetCurrentPadding(&padding));
    {
      const double now = QpcNow100ns();
      std::lock_guard<std::mutex> lock(log.mutex);
      log.taken.push_back({static_cast<double>(next - padding) / kRate, now});
    }
    const UINT32 room = buffer_frames - padding;
    if (room > 0) RETURN_IF_FAILED(fill(room));
    UINT64 position = 0;
    UINT64 qpc = 0;
    const HRESULT hr = clock->GetPosition(&position, &qpc);
    std::lock_guard<std::mutex> lock(log.mutex);
    if (padding == 0) ++log.underrun_waits;
    log.written = next;
    if (SUCCEEDED(hr)) {
      log.clock.push_back({static_cast<double>(position) / static_cast<double>(frequency),
                           static_cast<double>(qpc)});
    }
  }
  client->Stop();
  return S_OK;
}

struct Packet {
  std::uint64_t first;  // index of its first frame in the captured signal
  std::uint32_t frames;
  std::uint32_t flags;
  std::uint64_t device_position;
  std::uint64_t time;
};

// Least-squares line y = a + b x.
struct Line {
  double a = 0, b = 0, rms = 0, max_abs = 0;
};
Line Fit(const std::vector<double>& x, const std::vector<double>& y) {
  Line line;
  const std::size_t n = x.size();
  if (n < 2) return line;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sx += x[i];
    sy += y[i];
    sxx += x[i] * x[i];
    sxy += x[i] * y[i];
  }
  line.b = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  line.a = (sy - line.b * sx) / n;
  double ss = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double r = y[i] - (line.a + line.b * x[i]);
    ss += r * r;
    line.max_abs = std::max(line.max_abs, std::abs(r));
  }
  line.rms = std::sqrt(ss / n);
  return line;
}

// Where `block` sits in `signal`: the start with the highest normalised
// correlation among [from, to), and that correlation.
std::pair<std::int64_t, double> Locate(const std::int16_t* block, std::size_t length,
                                       const std::vector<std::int16_t>& signal, std::int64_t from,
                                       std::int64_t to) {
  from = std::max<std::int64_t>(from, 0);
  to = std::min<std::int64_t>(to, static_cast<std::int64_t>(signal.size() - length));
  double block_energy = 0;
  for (std::size_t i = 0; i < length; ++i) block_energy += double(block[i]) * block[i];
  std::int64_t best = -1;
  double best_score = -2;
  for (std::int64_t start = from; start < to; ++start) {
    double dot = 0, energy = 0;
    const std::int16_t* s = signal.data() + start;
    for (std::size_t i = 0; i < length; ++i) {
      dot += double(block[i]) * s[i];
      energy += double(s[i]) * s[i];
    }
    const double score = energy > 0 && block_energy > 0 ? dot / std::sqrt(energy * block_energy) : 0;
    if (score > best_score) {
      best_score = score;
      best = start;
    }
  }
  return {best, best_score};
}

void WriteWav(const std::string& path, const std::vector<std::int16_t>& mono) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  const std::uint32_t data_bytes = static_cast<std::uint32_t>(mono.size() * 2);
  const std::uint32_t riff = 36 + data_bytes, fmt_size = 16, rate = kRate, bytes = kRate * 2;
  const std::uint16_t pcm = 1, channels = 1, align = 2, bits = 16;
  std::fwrite("RIFF", 1, 4, f);
  std::fwrite(&riff, 4, 1, f);
  std::fwrite("WAVEfmt ", 1, 8, f);
  std::fwrite(&fmt_size, 4, 1, f);
  std::fwrite(&pcm, 2, 1, f);
  std::fwrite(&channels, 2, 1, f);
  std::fwrite(&rate, 4, 1, f);
  std::fwrite(&bytes, 4, 1, f);
  std::fwrite(&align, 2, 1, f);
  std::fwrite(&bits, 2, 1, f);
  std::fwrite("data", 1, 4, f);
  std::fwrite(&data_bytes, 4, 1, f);
  std::fwrite(mono.data(), 2, mono.size(), f);
  std::fclose(f);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const double seconds = argc > 1 ? std::wcstod(argv[1], nullptr) : 25;
  std::string wav_prefix;
  if (argc > 2) {
    for (const wchar_t* c = argv[2]; *c != 0; ++c) wav_prefix += static_cast<char>(*c);
  }
  if (argc > 3) render_buffer = std::wcstoll(argv[3], nullptr, 10) * 10000;
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
  const std::vector<std::int16_t> signal =
      MakeSignal(static_cast<std::size_t>((seconds + 5) * kRate));

  // The microphone first, through the recorder's own adapter.
  auto platform = CreateWin32CapturePlatform();
  std::unique_ptr<WaitableEvent> ready;
  if (WaitableEvent::Create(WaitableEvent::ResetPolicy::kAutomatic, &ready) != kSOk) return 2;
  std::unique_ptr<CaptureStream> stream;
  Hresult hr = platform->OpenMicrophone(kMicrophoneClientSettings, *ready, &stream);
  if (Failed(hr)) {
    std::printf("OpenMicrophone: 0x%08X\n", static_cast<unsigned>(hr));
    return 3;
  }
  if (Failed(stream->Start())) return 4;
  const double capture_start_qpc = QpcNow100ns();

  RenderLog render_log;
  std::atomic<bool> stop{false};
  std::thread renderer([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const HRESULT r = Render(signal, render_log, stop);
    std::lock_guard<std::mutex> lock(render_log.mutex);
    render_log.result = r;
    CoUninitialize();
  });

  std::vector<std::int16_t> captured;
  std::vector<Packet> packets;
  std::vector<double> wake_qpc;
  const double end_qpc = capture_start_qpc + seconds * 1e7;
  while (QpcNow100ns() < end_qpc) {
    if (!ready->TimedWait(std::chrono::milliseconds(200)).signalled()) continue;
    wake_qpc.push_back(QpcNow100ns());
    std::uint32_t waiting = 0;
    while (Succeeded(stream->GetNextPacketSize(&waiting)) && waiting > 0) {
      const std::uint8_t* data = nullptr;
      Packet p{};
      if (Failed(stream->GetBuffer(&data, &p.frames, &p.flags, &p.device_position, &p.time))) break;
      p.first = captured.size() / 1;
      const auto* samples = reinterpret_cast<const std::int16_t*>(data);
      for (std::uint32_t i = 0; i < p.frames; ++i) {
        captured.push_back(data != nullptr && (p.flags & kBufferFlagsSilent) == 0 ? samples[2 * i]
                                                                                   : 0);
      }
      packets.push_back(p);
      stream->ReleaseBuffer(p.frames);
    }
  }
  const double capture_end_qpc = QpcNow100ns();
  stream->Stop();
  stop = true;
  renderer.join();
  if (FAILED(render_log.result)) {
    std::printf("render failed: 0x%08X\n", static_cast<unsigned>(render_log.result));
    return 5;
  }

  // --- Capture side: frames against time.
  std::printf("capture: %zu frames in %zu packets over %.3f s of wall time (%.1f frames/s)\n",
              captured.size(), packets.size(), (capture_end_qpc - capture_start_qpc) / 1e7,
              captured.size() / ((capture_end_qpc - capture_start_qpc) / 1e7));
  int discontinuities = 0, silent = 0, timestamp_errors = 0, position_jumps = 0;
  std::int64_t position_jump_frames = 0;
  double max_gap_ms = 0, min_gap_ms = 0;
  int gaps_over_4 = 0;
  std::size_t first_sound_packet = packets.size();
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const Packet& p = packets[i];
    if (i > 0 && (p.flags & kBufferFlagsDataDiscontinuity) != 0) ++discontinuities;
    if ((p.flags & kBufferFlagsSilent) != 0) ++silent;
    if ((p.flags & kBufferFlagsTimestampError) != 0) ++timestamp_errors;
    if (i > 0) {
      const Packet& q = packets[i - 1];
      const std::int64_t jump = static_cast<std::int64_t>(p.device_position) -
                                static_cast<std::int64_t>(q.device_position + q.frames);
      if (jump != 0) {
        ++position_jumps;
        position_jump_frames += jump;
      }
      const double gap = (double(p.time) - double(q.time)) / 1e4 - q.frames / 48.0;
      max_gap_ms = std::max(max_gap_ms, gap);
      min_gap_ms = std::min(min_gap_ms, gap);
      if (gap > 4) ++gaps_over_4;
    }
    if (first_sound_packet == packets.size()) {
      for (std::uint32_t f = 0; f < p.frames; ++f) {
        if (captured[p.first + f] != 0) {
          first_sound_packet = i;
          break;
        }
      }
    }
  }
  std::printf(
      "capture flags: %d discontinuities (after the first packet), %d silent, %d timestamp "
      "errors; device position jumps: %d (%lld frames); stamp gaps: largest %.2f ms, most "
      "negative %.2f ms, %d over 4 ms\n",
      discontinuities, silent, timestamp_errors, position_jumps,
      static_cast<long long>(position_jump_frames), max_gap_ms, min_gap_ms, gaps_over_4);
  if (!packets.empty()) {
    const Packet& a = packets.front();
    const Packet& z = packets.back();
    const double stamped_s = (double(z.time) - double(a.time)) / 1e7;
    std::printf(
        "capture stamps: first packet %.1f ms after Start; %.1f frames per stamped second over "
        "%.3f s; device position %llu at the end for %zu frames delivered\n",
        (double(a.time) - capture_start_qpc) / 1e4, (z.first - a.first) / stamped_s, stamped_s,
        static_cast<unsigned long long>(z.device_position + z.frames), captured.size());
  }
  if (first_sound_packet < packets.size()) {
    const Packet& s = packets[first_sound_packet];
    const Packet& z = packets.back();
    const double stamped_s = (double(z.time) - double(s.time)) / 1e7;
    std::printf("from the first packet with sound (%.1f ms after Start): %.1f frames per stamped "
                "second over %.3f s\n",
                (double(s.time) - capture_start_qpc) / 1e4, (z.first - s.first) / stamped_s,
                stamped_s);
  }

  auto start_of_sound = [&] {
    return first_sound_packet < packets.size() ? packets[first_sound_packet].first
                                               : captured.size();
  };
  // Per-second frame counts by stamp, to see whether frames go missing in
  // bursts or all along.
  {
    std::string per_second;
    if (!packets.empty()) {
      const double t0 = double(packets.front().time);
      std::vector<std::uint64_t> counts;
      for (const Packet& p : packets) {
        const auto sec = static_cast<std::size_t>((double(p.time) - t0) / 1e7);
        if (counts.size() <= sec) counts.resize(sec + 1, 0);
        counts[sec] += p.frames;
      }
      for (auto c : counts) per_second += " " + std::to_string(c);
    }
    std::printf("capture frames per stamped second:%s\n", per_second.c_str());
  }

  // Runs of exact zeros in the echo: silence the sink played in between.
  {
    std::size_t run = 0;
    int runs = 0;
    for (std::size_t f = start_of_sound(); f < captured.size(); ++f) {
      if (captured[f] == 0) {
        ++run;
        continue;
      }
      if (run >= 16) {
        ++runs;
        std::printf("  zeros: %zu frames at captured frame %zu (%.3f s)\n", run, f - run,
                    double(f - run) / kRate);
      }
      run = 0;
    }
    std::printf("runs of 16 or more zero frames after the first sound: %d\n", runs);
  }

  // --- Render side: the clock against time.
  std::vector<double> clock_qpc, clock_pos;
  for (const ClockSample& c : render_log.clock) {
    if (c.position_s <= 0) continue;
    clock_qpc.push_back(c.qpc / 1e7);
    clock_pos.push_back(c.position_s);
  }
  const Line render_clock = Fit(clock_qpc, clock_pos);
  std::printf(
      "render: %llu frames written, %zu clock readings; clock position per counter second %.6f, "
      "residual rms %.2f ms max %.2f ms; %d wakes found the buffer empty\n",
      static_cast<unsigned long long>(render_log.written), clock_pos.size(), render_clock.b,
      render_clock.rms * 1e3, render_clock.max_abs * 1e3, render_log.underrun_waits);
  {
    // Clock position steps: a held clock or a jump shows here.
    double max_step_dev = 0;
    for (std::size_t i = 1; i < clock_pos.size(); ++i) {
      const double dev = (clock_pos[i] - clock_pos[i - 1]) - (clock_qpc[i] - clock_qpc[i - 1]);
      max_step_dev = std::max(max_step_dev, std::abs(dev));
    }
    std::printf("render clock: largest step deviation from the counter %.2f ms\n",
                max_step_dev * 1e3);
  }
  {
    std::string series;
    double next_report = 0;
    for (std::size_t i = 0; i < clock_pos.size(); ++i) {
      if (clock_qpc[i] < next_report) continue;
      next_report = clock_qpc[i] + 1;
      char item[48];
      std::snprintf(item, sizeof item, " %.1f", (clock_pos[i] - (clock_qpc[i] - clock_qpc[0])) * 1e3);
      series += item;
    }
    std::printf("render clock position minus counter time since the first reading, each second (ms):%s\n",
                series.c_str());
  }
  // The render time of rendered frame k: when the clock says it plays.
  // From the last reading at or before it, at real time.
  auto render_time_s = [&](double k) {
    const double p = k / kRate;
    const auto after = std::upper_bound(clock_pos.begin(), clock_pos.end(), p);
    if (after == clock_pos.begin()) return clock_qpc.front() - (clock_pos.front() - p);
    const std::size_t i = static_cast<std::size_t>(after - clock_pos.begin()) - 1;
    return clock_qpc[i] + (p - clock_pos[i]);
  };

  std::vector<double> taken_qpc, taken_pos;
  for (const ClockSample& c : render_log.taken) {
    if (c.position_s <= 0) continue;
    taken_qpc.push_back(c.qpc / 1e7);
    taken_pos.push_back(c.position_s);
  }
  // When the engine took rendered frame k from the buffer.
  auto taken_time_s = [&](double k) {
    const double p = k / kRate;
    const auto after = std::upper_bound(taken_pos.begin(), taken_pos.end(), p);
    if (after == taken_pos.end()) return taken_qpc.back() + (p - taken_pos.back());
    const std::size_t i = static_cast<std::size_t>(after - taken_pos.begin());
    return taken_qpc[i] - (taken_pos[i] - p);  // the first reading past it, back at real time
  };
  {
    double max_step_dev = 0;
    for (std::size_t i = 1; i < taken_pos.size(); ++i) {
      if (taken_qpc[i] - taken_qpc.front() < 2) continue;
      const double dev = (taken_pos[i] - taken_pos[i - 1]) - (taken_qpc[i] - taken_qpc[i - 1]);
      max_step_dev = std::max(max_step_dev, std::abs(dev));
    }
    std::printf("frames taken from the render buffer: largest step deviation from the counter "
                "after 2 s %.2f ms\n", max_step_dev * 1e3);
  }
  std::vector<double> taken_delays_ms;

  // --- The echo: where each captured block sits in the rendered signal.
  constexpr std::size_t kBlock = 2048;
  constexpr std::size_t kStep = kRate / 4;
  std::int64_t expected = -1;
  std::vector<double> x_capture_s, delays_ms, offsets;
  int exact_blocks = 0, located_blocks = 0, weak_blocks = 0, offset_changes = 0;
  std::int64_t previous_offset = 0;
  double worst_residual_db = -1000;
  bool have_previous = false;
  std::size_t start_frame = first_sound_packet < packets.size() ? packets[first_sound_packet].first
                                                                : captured.size();
  for (std::size_t j = start_frame + kRate / 10; j + kBlock <= captured.size(); j += kStep) {
    const std::int16_t* block = captured.data() + j;
    std::pair<std::int64_t, double> found;
    if (expected >= 0) {
      found = Locate(block, kBlock, signal, expected - 2400, expected + 2400);
    }
    if (expected < 0 || found.second < 0.9) {
      found = Locate(block, kBlock, signal, static_cast<std::int64_t>(j) - 3 * kRate,
                     static_cast<std::int64_t>(j) + kRate);
    }
    if (found.second < 0.9) {
      ++weak_blocks;
      continue;
    }
    ++located_blocks;
    const std::int64_t offset = static_cast<std::int64_t>(j) - found.first;
    if (have_previous && offset != previous_offset) {
      ++offset_changes;
      std::printf("  offset changed at captured frame %zu (%.2f s): %lld -> %lld frames\n", j,
                  double(j) / kRate, static_cast<long long>(previous_offset),
                  static_cast<long long>(offset));
    }
    previous_offset = offset;
    have_previous = true;
    expected = found.first + kStep;
    double residual = 0, energy = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
      const double d = double(block[i]) - signal[found.first + i];
      residual += d * d;
      energy += double(block[i]) * block[i];
    }
    if (residual == 0) {
      ++exact_blocks;
    } else {
      worst_residual_db = std::max(worst_residual_db, 10 * std::log10(residual / energy));
    }
    // Capture time of frame j from its packet's stamp.
    const auto packet = std::upper_bound(packets.begin(), packets.end(), j,
                                         [](std::size_t f, const Packet& p) { return f < p.first; }) -
                        1;
    const double capture_s = (double(packet->time) / 1e7) + double(j - packet->first) / kRate;
    const double delay_ms = (capture_s - render_time_s(double(found.first))) * 1e3;
    taken_delays_ms.push_back((capture_s - taken_time_s(double(found.first))) * 1e3);
    x_capture_s.push_back(capture_s);
    delays_ms.push_back(delay_ms);
    offsets.push_back(double(offset));
  }
  std::printf(
      "echo: %d blocks located (correlation >= 0.9), %d not; %d sample-exact; worst residual "
      "%.1f dB; offset changes %d\n",
      located_blocks, weak_blocks, exact_blocks, worst_residual_db, offset_changes);
  if (!offsets.empty()) {
    std::printf("echo offset (captured frame - rendered frame): first %.0f, last %.0f frames\n",
                offsets.front(), offsets.back());
    const Line delay = Fit(x_capture_s, delays_ms);
    double lo = delays_ms[0], hi = delays_ms[0];
    for (double d : delays_ms) {
      lo = std::min(lo, d);
      hi = std::max(hi, d);
    }
    std::printf(
        "delay render time -> capture stamp: first %.1f ms, last %.1f ms, min %.1f, max %.1f, "
        "trend %.3f ms/s, rms about trend %.2f ms\n",
        delays_ms.front(), delays_ms.back(), lo, hi, delay.b, delay.rms);
    // Once both sides run (2 s after the first sound).
    std::vector<double> settled_x, settled_d;
    for (std::size_t i = 0; i < delays_ms.size(); ++i) {
      if (x_capture_s[i] < x_capture_s.front() + 2) continue;
      settled_x.push_back(x_capture_s[i]);
      settled_d.push_back(delays_ms[i]);
    }
    if (settled_d.size() > 2) {
      const Line settled = Fit(settled_x, settled_d);
      double mean = 0;
      for (double d : settled_d) mean += d;
      mean /= settled_d.size();
      const auto [mn, mx] = std::minmax_element(settled_d.begin(), settled_d.end());
      std::vector<double> t;
      for (std::size_t i = 0; i < delays_ms.size(); ++i) {
        if (x_capture_s[i] >= x_capture_s.front() + 2) t.push_back(taken_delays_ms[i]);
      }
      const Line taken_line = Fit(settled_x, t);
      double tmean = 0;
      for (double d : t) tmean += d;
      tmean /= t.size();
      const auto [tmn, tmx] = std::minmax_element(t.begin(), t.end());
      std::printf("settled delay from leaving the render buffer to the capture stamp: mean %.1f "
                  "ms, min %.1f, max %.1f, trend %.3f ms/s, rms about trend %.2f ms\n",
                  tmean, *tmn, *tmx, taken_line.b, taken_line.rms);
      std::printf("settled delay (render clock): mean %.1f ms, min %.1f, max %.1f, trend %.3f ms/s, rms about "
                  "trend %.2f ms\n",
                  mean, *mn, *mx, settled.b, settled.rms);
    }
    std::string series;
    for (std::size_t i = 0; i < delays_ms.size(); i += 4) {
      char item[32];
      std::snprintf(item, sizeof item, " %.1f", delays_ms[i]);
      series += item;
    }
    std::printf("delay every second (ms):%s\n", series.c_str());
  }
  if (!wav_prefix.empty()) {
    WriteWav(wav_prefix + "_captured.wav", captured);
    WriteWav(wav_prefix + "_rendered.wav",
             std::vector<std::int16_t>(signal.begin(),
                                       signal.begin() + std::min<std::size_t>(
                                                            signal.size(), render_log.written)));
  }
  CoUninitialize();
  return 0;
}
