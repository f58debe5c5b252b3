// The binary layout of a Windows GUID, and the Media Foundation type ids the
// recorder names, so portable code can state and compare them.
#pragma once

#include <cstdint>

struct Guid {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];

  friend bool operator==(const Guid&, const Guid&) = default;
};

// MFMediaType_Audio.
inline constexpr Guid kMfMediaTypeAudio = {
    0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// MFAudioFormat_AAC.
inline constexpr Guid kMfAudioFormatAac = {
    0x00001610, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// MFAudioFormat_PCM.
inline constexpr Guid kMfAudioFormatPcm = {
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// MF_TRANSCODE_CONTAINERTYPE, the sink writer attribute that names the
// container, and its value MFTranscodeContainerType_MPEG4.
inline constexpr Guid kMfTranscodeContainerType = {
    0x150FF23F, 0x4ABC, 0x478B, {0xAC, 0x4F, 0xE1, 0x91, 0x6F, 0xBA, 0x1C, 0xCA}};
inline constexpr Guid kMfTranscodeContainerTypeMpeg4 = {
    0xDC6CD05D, 0xB9D0, 0x40EF, {0xBD, 0x35, 0xFA, 0x62, 0x2C, 0x1A, 0xB2, 0x8A}};
