// Plays a sine tone on the default render endpoint in shared mode, for the
// tests that capture an application's audio:
//   rizazuvo_tone_player.exe HZ AMPLITUDE MILLISECONDS [SILENCE_MS [REPORT_FILE]]
// AMPLITUDE is the 16-bit peak; SILENCE_MS of zeros come first. Once the
// stream runs it writes REPORT_FILE: the performance-counter time (100 ns
// units) at which the tone's first frame reaches the device, and the
// stream's latency (100 ns). Exits 0 when all was played, or with the
// failing call's HRESULT.
#include <windows.h>
// clang-format off
#include <audioclient.h>
#include <mmdeviceapi.h>
// clang-format on

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <numbers>

#include <wrl/client.h>

#include "rizazuvo/test_helpers/render_stream_win.h"

namespace {

using Microsoft::WRL::ComPtr;

constexpr DWORD kRate = 48000;
constexpr REFERENCE_TIME kBufferDuration = 2000000;  // 200 ms

#define RETURN_IF_FAILED(call)   \
  do {                           \
    const HRESULT hr_ = (call);  \
    if (FAILED(hr_)) return hr_; \
  } while (false)

struct Tone {
  double hz = 440;
  double amplitude = 16384;
  std::uint64_t silence_frames = 0;
  std::uint64_t total_frames = 0;
  std::uint64_t next = 0;  // the next frame to write

  void Fill(std::int16_t* out, UINT32 frames) {
    for (UINT32 i = 0; i < frames; ++i, ++next) {
      double value = 0;
      if (next >= silence_frames && next < total_frames) {
        const double t = static_cast<double>(next - silence_frames) / kRate;
        value = amplitude * std::sin(2 * std::numbers::pi * hz * t);
      }
      out[2 * i] = out[2 * i + 1] = static_cast<std::int16_t>(std::lround(value));
    }
  }
};

HRESULT Play(Tone& tone, const wchar_t* report_path) {
  RenderStream stream;
  RETURN_IF_FAILED(OpenRenderStream(kBufferDuration, &stream));
  IAudioClient* const client = stream.client.Get();
  IAudioRenderClient* const render = stream.render.Get();
  const UINT32 buffer_frames = stream.buffer_frames;
  ComPtr<IAudioClock> clock;
  RETURN_IF_FAILED(client->GetService(IID_PPV_ARGS(&clock)));

  BYTE* data = nullptr;
  RETURN_IF_FAILED(render->GetBuffer(buffer_frames, &data));
  tone.Fill(reinterpret_cast<std::int16_t*>(data), buffer_frames);
  RETURN_IF_FAILED(render->ReleaseBuffer(buffer_frames, 0));
  RETURN_IF_FAILED(client->Start());

  bool reported = report_path == nullptr;
  while (true) {
    Sleep(10);
    UINT32 padding = 0;
    RETURN_IF_FAILED(client->GetCurrentPadding(&padding));
    if (tone.next >= tone.total_frames) {
      if (padding == 0) break;
      continue;
    }
    const UINT32 room = buffer_frames - padding;
    if (room > 0) {
      RETURN_IF_FAILED(render->GetBuffer(room, &data));
      tone.Fill(reinterpret_cast<std::int16_t*>(data), room);
      RETURN_IF_FAILED(render->ReleaseBuffer(room, 0));
    }
    UINT64 frequency = 0;
    UINT64 position = 0;
    UINT64 qpc_time = 0;
    if (!reported && SUCCEEDED(clock->GetFrequency(&frequency)) && frequency > 0 &&
        SUCCEEDED(clock->GetPosition(&position, &qpc_time)) && position > 0) {
      // The clock's position is the frame the device plays at `qpc_time`.
      const double played = static_cast<double>(position) / static_cast<double>(frequency);
      const double onset = static_cast<double>(tone.silence_frames) / kRate;
      const auto onset_time =
          static_cast<long long>(static_cast<double>(qpc_time) + (onset - played) * 1e7);
      REFERENCE_TIME latency = 0;
      client->GetStreamLatency(&latency);
      if (FILE* report = _wfopen(report_path, L"w")) {
        std::fprintf(report, "%lld %lld\n", onset_time, static_cast<long long>(latency));
        std::fclose(report);
      }
      reported = true;
    }
  }
  RETURN_IF_FAILED(client->Stop());
  return S_OK;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 4) return 1;
  Tone tone;
  tone.hz = std::wcstod(argv[1], nullptr);
  tone.amplitude = std::wcstod(argv[2], nullptr);
  const std::uint64_t silence_ms = argc > 4 ? std::wcstoull(argv[4], nullptr, 10) : 0;
  tone.silence_frames = silence_ms * kRate / 1000;
  tone.total_frames = tone.silence_frames + std::wcstoull(argv[3], nullptr, 10) * kRate / 1000;
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
  const HRESULT hr = Play(tone, argc > 5 ? argv[5] : nullptr);
  CoUninitialize();
  return SUCCEEDED(hr) ? 0 : static_cast<int>(hr);
}
