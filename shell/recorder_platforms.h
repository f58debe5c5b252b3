// The platform objects the recorder reaches the system through, and where
// it keeps its recording journals.
#pragma once

#include <memory>

#include "base/utf.h"
#include "rizazuvo/capture/capture_platform.h"
#include "rizazuvo/journal/journal_file.h"
#include "rizazuvo/sources/audio_session_system.h"
#include "rizazuvo/sources/process_system.h"
#include "rizazuvo/sources/system_probe.h"
#include "rizazuvo/sources/window_system.h"

struct RecorderPlatforms {
  std::unique_ptr<WindowSystem> windows;
  std::unique_ptr<ProcessSystem> processes;
  std::unique_ptr<AudioSessionSystem> sessions;
  std::unique_ptr<SystemProbe> probe;
  std::unique_ptr<CapturePlatform> capture;
  std::unique_ptr<JournalFileSystem> journal_files;
  // This user's journal folder; empty when it cannot be found (the
  // recorder then keeps no journals).
  Utf16String journal_folder;
};

#if defined(_WIN32)
// The Windows implementations.
RecorderPlatforms CreateRecorderPlatforms();
#endif
