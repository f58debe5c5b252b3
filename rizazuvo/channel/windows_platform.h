// The Windows implementations of the recorder's platform interfaces
// (windows build only). Each forwards to the Win32, COM, Core Audio and
// Media Foundation calls behind its interface and passes their results on
// unchanged.
#pragma once

#include <memory>

#include "rizazuvo/capture/capture_platform.h"
#include "rizazuvo/sources/audio_session_system.h"
#include "rizazuvo/sources/process_system.h"
#include "rizazuvo/sources/system_probe.h"
#include "rizazuvo/sources/window_system.h"

std::unique_ptr<WindowSystem> CreateWin32WindowSystem();
std::unique_ptr<ProcessSystem> CreateWin32ProcessSystem();
std::unique_ptr<AudioSessionSystem> CreateWin32AudioSessionSystem();
std::unique_ptr<SystemProbe> CreateWin32SystemProbe();
std::unique_ptr<CapturePlatform> CreateWin32CapturePlatform();
