#pragma once

#include <cstdint>

#include "base/utf.h"
#include "messaging/encodable_value.h"

class WindowSystem;  // rizazuvo/sources/window_system.h

// A process that owns a visible, titled top-level window that is not
// cloaked (or is cloaked only for being on another virtual desktop), or the
// packaged app shown in such a window of the app frame host, minimised or
// not.
struct AppAudioSource {
  std::uint32_t processId = 0;
  Utf16String displayName;  // title of the process's first such window (or frame)
  Utf16String subtitle;     // file name of its executable; may be empty
};

// The capturable desktop apps, one entry per process, sorted by name.
flutter::EncodableValue ListAppAudioSources(WindowSystem& windows);

// The file name of the process's executable, or "" when it cannot be read.
Utf16String ProcessImageFileName(WindowSystem& windows, std::uint32_t process_id);
