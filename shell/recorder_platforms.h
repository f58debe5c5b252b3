// The three platform objects the recorder reaches the system through.
#pragma once

#include <memory>

#include "rizazuvo/capture_platform.h"
#include "rizazuvo/system_probe.h"
#include "rizazuvo/window_system.h"

struct RecorderPlatforms {
  std::unique_ptr<WindowSystem> windows;
  std::unique_ptr<SystemProbe> probe;
  std::unique_ptr<CapturePlatform> capture;
};

#if defined(_WIN32)
// The Windows implementations.
RecorderPlatforms CreateRecorderPlatforms();
#endif
