// The fixed values with which the recorder asks the platform for its audio
// streams and its file writer: the capture format, the audio clients'
// stream flags, the process-loopback activation, and the writer's output
// and input media types with their attributes in the order they are set.
// The worker hands these to the CapturePlatform; the Windows adapters pass
// them on to Core Audio and Media Foundation unchanged.
#pragma once

#include <cstdint>
#include <span>

#include "base/utf.h"
#include "rizazuvo/capture/guid.h"

// WAVEFORMATEX, field by field.
struct WaveFormat {
  std::uint16_t format_tag;
  std::uint16_t channels;
  std::uint32_t samples_per_second;
  std::uint32_t average_bytes_per_second;
  std::uint16_t block_align;
  std::uint16_t bits_per_sample;
  std::uint16_t extra_size;

  friend bool operator==(const WaveFormat&, const WaveFormat&) = default;
};

// 16-bit PCM, stereo interleaved, 48000 frames per second: what both streams
// deliver and what the encoder takes.
inline constexpr WaveFormat kCaptureFormat{
    .format_tag = 1,  // WAVE_FORMAT_PCM
    .channels = 2,
    .samples_per_second = 48000,
    .average_bytes_per_second = 192000,
    .block_align = 4,
    .bits_per_sample = 16,
    .extra_size = 0,
};

// The arguments of IAudioClient::Initialize.
struct AudioClientSettings {
  std::uint32_t share_mode;
  std::uint32_t stream_flags;
  std::int64_t buffer_duration;  // 100 ns units; 0 lets the engine choose
  std::int64_t periodicity;
  WaveFormat format;

  friend bool operator==(const AudioClientSettings&, const AudioClientSettings&) = default;
};

inline constexpr std::uint32_t kShareModeShared = 0;               // AUDCLNT_SHAREMODE_SHARED
inline constexpr std::uint32_t kStreamFlagsLoopback = 0x00020000;  // AUDCLNT_STREAMFLAGS_LOOPBACK
inline constexpr std::uint32_t kStreamFlagsEventCallback = 0x00040000;   // ..._EVENTCALLBACK
inline constexpr std::uint32_t kStreamFlagsAutoConvertPcm = 0x80000000;  // ..._AUTOCONVERTPCM
// AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY. Without it the engine converts
// rates with its cheapest resampler, which the stream-flag constants page
// (learn.microsoft.com/windows/win32/coreaudio/audclnt-streamflags-xxx-constants)
// advises against for audio meant for human ears: a 44.1 kHz mix or a
// 16 kHz headset microphone goes through the converter on every recording.
inline constexpr std::uint32_t kStreamFlagsSrcDefaultQuality = 0x08000000;

// The microphone: event-driven, the engine converts to the capture format
// at its default quality.
inline constexpr AudioClientSettings kMicrophoneClientSettings{
    kShareModeShared,
    kStreamFlagsAutoConvertPcm | kStreamFlagsSrcDefaultQuality | kStreamFlagsEventCallback, 0, 0,
    kCaptureFormat};
// The process-loopback stream: the same, plus loopback.
inline constexpr AudioClientSettings kAppLoopbackClientSettings{
    kShareModeShared,
    kStreamFlagsAutoConvertPcm | kStreamFlagsSrcDefaultQuality | kStreamFlagsEventCallback |
        kStreamFlagsLoopback,
    0, 0, kCaptureFormat};

// AUDIOCLIENT_ACTIVATION_PARAMS for process loopback: 12 bytes.
struct ProcessLoopbackParams {
  std::uint32_t activation_type;
  std::uint32_t target_process_id;
  std::uint32_t loopback_mode;

  friend bool operator==(const ProcessLoopbackParams&, const ProcessLoopbackParams&) = default;
};
static_assert(sizeof(ProcessLoopbackParams) == 12);

inline constexpr std::uint32_t kActivationTypeProcessLoopback = 1;
// The process and every process it started, and theirs in turn.
inline constexpr std::uint32_t kLoopbackModeIncludeTargetProcessTree = 0;
// PROPVARIANT type of the parameters: VT_BLOB.
inline constexpr std::uint16_t kVariantTypeBlob = 65;

constexpr ProcessLoopbackParams MakeProcessLoopbackParams(std::uint32_t process_id) {
  return {kActivationTypeProcessLoopback, process_id, kLoopbackModeIncludeTargetProcessTree};
}

// VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK, NUL-terminated.
inline constexpr Utf16Char kProcessLoopbackDevicePath[] = {'V', 'A', 'D', '\\', 'P', 'r', 'o',
                                                           'c', 'e', 's', 's',  '_', 'L', 'o',
                                                           'o', 'p', 'b', 'a',  'c', 'k', 0};

// The media-type attributes the writer sets, named after their MF_MT_ keys.
enum class MediaAttribute {
  kMajorType,               // MF_MT_MAJOR_TYPE (GUID)
  kSubtype,                 // MF_MT_SUBTYPE (GUID)
  kAudioBitsPerSample,      // MF_MT_AUDIO_BITS_PER_SAMPLE
  kAudioSamplesPerSecond,   // MF_MT_AUDIO_SAMPLES_PER_SECOND
  kAudioNumChannels,        // MF_MT_AUDIO_NUM_CHANNELS
  kAverageBitrate,          // MF_MT_AVG_BITRATE (bits per second)
  kAudioAvgBytesPerSecond,  // MF_MT_AUDIO_AVG_BYTES_PER_SECOND
  kAudioBlockAlignment,     // MF_MT_AUDIO_BLOCK_ALIGNMENT
  kAllSamplesIndependent,   // MF_MT_ALL_SAMPLES_INDEPENDENT
};

// One attribute: a GUID value for the two type keys, a UINT32 otherwise.
struct MediaTypeAttribute {
  MediaAttribute key;
  Guid guid_value;
  std::uint32_t uint32_value;

  static constexpr MediaTypeAttribute Type(MediaAttribute key, Guid value) {
    return {key, value, 0};
  }
  static constexpr MediaTypeAttribute Number(MediaAttribute key, std::uint32_t value) {
    return {key, Guid{}, value};
  }
  constexpr bool is_guid() const {
    return key == MediaAttribute::kMajorType || key == MediaAttribute::kSubtype;
  }

  friend bool operator==(const MediaTypeAttribute&, const MediaTypeAttribute&) = default;
};

// The encoded stream: AAC, stereo, 48000 Hz, 192 kbit/s. The AAC encoder
// reads its bit rate from the average bytes per second (24000 bytes are
// 192 kbit/s) and would fall back to 96 kbit/s without it, so that comes
// last, after the average bit rate.
inline constexpr MediaTypeAttribute kAacOutputType[] = {
    MediaTypeAttribute::Type(MediaAttribute::kMajorType, kMfMediaTypeAudio),
    MediaTypeAttribute::Type(MediaAttribute::kSubtype, kMfAudioFormatAac),
    MediaTypeAttribute::Number(MediaAttribute::kAudioBitsPerSample, 16),
    MediaTypeAttribute::Number(MediaAttribute::kAudioSamplesPerSecond, 48000),
    MediaTypeAttribute::Number(MediaAttribute::kAudioNumChannels, 2),
    MediaTypeAttribute::Number(MediaAttribute::kAverageBitrate, 192000),
    MediaTypeAttribute::Number(MediaAttribute::kAudioAvgBytesPerSecond, 24000),
};

// What the writer is given: the capture format, unconverted.
inline constexpr MediaTypeAttribute kPcmInputType[] = {
    MediaTypeAttribute::Type(MediaAttribute::kMajorType, kMfMediaTypeAudio),
    MediaTypeAttribute::Type(MediaAttribute::kSubtype, kMfAudioFormatPcm),
    MediaTypeAttribute::Number(MediaAttribute::kAudioBitsPerSample, 16),
    MediaTypeAttribute::Number(MediaAttribute::kAudioSamplesPerSecond, 48000),
    MediaTypeAttribute::Number(MediaAttribute::kAudioNumChannels, 2),
    MediaTypeAttribute::Number(MediaAttribute::kAudioBlockAlignment, 4),
    MediaTypeAttribute::Number(MediaAttribute::kAudioAvgBytesPerSecond, 192000),
    MediaTypeAttribute::Number(MediaAttribute::kAllSamplesIndependent, 1),
};

// The writer's two media types.
struct MediaWriterFormat {
  std::span<const MediaTypeAttribute> output_type;
  std::span<const MediaTypeAttribute> input_type;
};

inline constexpr MediaWriterFormat kAacWriterFormat{kAacOutputType, kPcmInputType};
