// The test helpers' render stream: the default render endpoint in shared
// mode, 48000 Hz, 2 channels, 16 bits, converted by the engine where its
// mix format differs (the same settings the recorder's capture clients use).
#pragma once

#include <windows.h>
// clang-format off
#include <audioclient.h>
#include <mmdeviceapi.h>
// clang-format on

#include <wrl/client.h>

struct RenderStream {
  Microsoft::WRL::ComPtr<IAudioClient> client;
  Microsoft::WRL::ComPtr<IAudioRenderClient> render;
  UINT32 buffer_frames = 0;
};

// Opens and initialises the stream with a buffer of `buffer_duration`
// (100 ns units); not started.
inline HRESULT OpenRenderStream(REFERENCE_TIME buffer_duration, RenderStream* stream) {
  Microsoft::WRL::ComPtr<IMMDeviceEnumerator> enumerator;
  HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                IID_PPV_ARGS(&enumerator));
  if (FAILED(hr)) return hr;
  Microsoft::WRL::ComPtr<IMMDevice> device;
  hr = enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device);
  if (FAILED(hr)) return hr;
  hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, &stream->client);
  if (FAILED(hr)) return hr;
  WAVEFORMATEX format = {};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = 2;
  format.nSamplesPerSec = 48000;
  format.wBitsPerSample = 16;
  format.nBlockAlign = 4;
  format.nAvgBytesPerSec = 48000 * 4;
  hr = stream->client->Initialize(
      AUDCLNT_SHAREMODE_SHARED,
      AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY,
      buffer_duration, 0, &format, nullptr);
  if (FAILED(hr)) return hr;
  hr = stream->client->GetBufferSize(&stream->buffer_frames);
  if (FAILED(hr)) return hr;
  return stream->client->GetService(IID_PPV_ARGS(&stream->render));
}
