// Media Foundation reached through run-time loading. Windows N and KN
// editions lack mfplat.dll and mfreadwrite.dll until the Media Feature Pack
// is installed; a program importing them would not start there at all, so
// nothing in the bundle imports them and the recorder asks for them here.
#pragma once

#include <windows.h>

#include <mfapi.h>
#include <mfidl.h>
#include <mfreadwrite.h>

#include "base/status.h"

// The Media Foundation functions the recorder calls (decltype keeps each
// pointer's type equal to the SDK's declaration).
struct MediaFoundationFunctions {
  decltype(&::MFStartup) MFStartup = nullptr;
  decltype(&::MFShutdown) MFShutdown = nullptr;
  decltype(&::MFTEnumEx) MFTEnumEx = nullptr;
  decltype(&::MFCreateMediaType) MFCreateMediaType = nullptr;
  decltype(&::MFCreateMemoryBuffer) MFCreateMemoryBuffer = nullptr;
  decltype(&::MFCreateSample) MFCreateSample = nullptr;
  decltype(&::MFCreateAttributes) MFCreateAttributes = nullptr;
  decltype(&::MFCreateSinkWriterFromURL) MFCreateSinkWriterFromURL = nullptr;
};

// Loads mfplat.dll and mfreadwrite.dll from the system folder and resolves
// every function; thread-safe. The first success is kept for the life of
// the process (the DLLs stay loaded) and later calls answer it at once. A
// failure is not kept: the next call tries again, since the Media Feature
// Pack can be installed while the program runs. On failure *functions is
// null and the status is HRESULT_FROM_WIN32 of the loader's error, for a
// missing DLL 0x8007007E.
Hresult LoadMediaFoundation(const MediaFoundationFunctions** functions);

// One load from the named DLLs into `functions`, nothing kept process-wide:
// the modules are freed again on failure and left loaded on success.
Hresult LoadMediaFoundationFrom(const wchar_t* platform_dll, const wchar_t* read_write_dll,
                                MediaFoundationFunctions* functions);
