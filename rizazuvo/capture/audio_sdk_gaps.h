// Declarations the Windows SDK has and mingw-w64's headers lack, with the
// values of the public documentation (audioclientactivationparams.h).
// Windows build only; everything is guarded so a newer mingw-w64 that
// declares them itself wins. Also the one include order of the audio and
// media headers that mingw-w64 accepts: audioclient.h before mfapi.h
// redefines a DirectShow type.
#pragma once

#include <windows.h>
// clang-format off
#include <mfapi.h>
#include <audioclient.h>
#include <mmdeviceapi.h>
// clang-format on

#ifndef VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK
#define VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK L"VAD\\Process_Loopback"
#endif

#if !defined(__audioclientactivationparams_h__) && !defined(FR_AUDIOCLIENT_ACTIVATION_PARAMS)
#define FR_AUDIOCLIENT_ACTIVATION_PARAMS

typedef enum AUDIOCLIENT_ACTIVATION_TYPE {
  AUDIOCLIENT_ACTIVATION_TYPE_DEFAULT = 0,
  AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK = 1,
} AUDIOCLIENT_ACTIVATION_TYPE;

typedef enum PROCESS_LOOPBACK_MODE {
  PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE = 0,
  PROCESS_LOOPBACK_MODE_EXCLUDE_TARGET_PROCESS_TREE = 1,
} PROCESS_LOOPBACK_MODE;

typedef struct AUDIOCLIENT_PROCESS_LOOPBACK_PARAMS {
  DWORD TargetProcessId;
  PROCESS_LOOPBACK_MODE ProcessLoopbackMode;
} AUDIOCLIENT_PROCESS_LOOPBACK_PARAMS;

typedef struct AUDIOCLIENT_ACTIVATION_PARAMS {
  AUDIOCLIENT_ACTIVATION_TYPE ActivationType;
  union {
    AUDIOCLIENT_PROCESS_LOOPBACK_PARAMS ProcessLoopbackParams;
  };
} AUDIOCLIENT_ACTIVATION_PARAMS;

#endif
