// The 32-bit status every audio, media and COM step reports: negative is a
// failure. Portable code carries it as Hresult; the Windows adapters pass
// HRESULT values through unchanged (the constants below equal the SDK's).
#pragma once

#include <cstdint>

using Hresult = std::int32_t;

inline constexpr Hresult kSOk = 0;
inline constexpr Hresult kSFalse = 1;
inline constexpr Hresult kENotImpl = static_cast<Hresult>(0x80004001u);
inline constexpr Hresult kEPointer = static_cast<Hresult>(0x80004003u);
inline constexpr Hresult kEAbort = static_cast<Hresult>(0x80004004u);
inline constexpr Hresult kEFail = static_cast<Hresult>(0x80004005u);
inline constexpr Hresult kEUnexpected = static_cast<Hresult>(0x8000FFFFu);
inline constexpr Hresult kEOutOfMemory = static_cast<Hresult>(0x8007000Eu);
inline constexpr Hresult kEInvalidArg = static_cast<Hresult>(0x80070057u);

constexpr bool Succeeded(Hresult hr) { return hr >= 0; }
constexpr bool Failed(Hresult hr) { return hr < 0; }

// HRESULT_FROM_WIN32: facility 7, as the SDK macro builds it.
constexpr Hresult HresultFromWin32(std::uint32_t code) {
  return code == 0 ? kSOk
                   : static_cast<Hresult>((code & 0x0000FFFFu) | (7u << 16) | 0x80000000u);
}
