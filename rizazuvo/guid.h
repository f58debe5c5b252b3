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
