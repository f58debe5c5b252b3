#pragma once

#include <cstdint>
#include <memory>

#include "base/utf.h"
#include "messaging/encodable_value.h"

class AudioSessionSystem;     // rizazuvo/sources/audio_session_system.h
class ProcessSystem;          // rizazuvo/sources/process_system.h
class VirtualDesktopManager;  // rizazuvo/sources/window_system.h
class WindowSystem;           // rizazuvo/sources/window_system.h

// A process the user can record: one that owns a visible, titled top-level
// window that is not cloaked (or is cloaked only for being on another
// virtual desktop), or the packaged app shown in such a window of the app
// frame host, minimised or not; or, without such a window, one that holds
// an audio session on an active render endpoint and does not descend from
// an app listed through its window.
struct AppAudioSource {
  std::uint32_t processId = 0;
  // The title of the process's first such window (or frame); for a
  // process listed through its audio session, its executable's description.
  Utf16String displayName;
  Utf16String subtitle;  // file name of its executable; may be empty
};

// What the listing reaches the system through.
struct SourcePlatforms {
  WindowSystem& windows;
  ProcessSystem& processes;
  AudioSessionSystem& sessions;
};

// "listAppAudioSources". Builds the list afresh at every call, on the
// calling thread (the main thread, whose COM apartment the virtual desktop
// manager and the audio sessions use); between calls it keeps only the
// virtual desktop manager. The platforms must outlive it.
class AppAudioSourceLister {
 public:
  explicit AppAudioSourceLister(SourcePlatforms platforms);
  ~AppAudioSourceLister();
  AppAudioSourceLister(const AppAudioSourceLister&) = delete;
  AppAudioSourceLister& operator=(const AppAudioSourceLister&) = delete;

  // The capturable apps, one entry per process, sorted by name. Never
  // fails: what cannot be asked is left out, and a failure among the audio
  // sessions never costs a window's entry.
  flutter::EncodableValue List();

 private:
  SourcePlatforms platforms_;
  // Made at the first question about a window's desktop; made again after
  // it fails (Explorer restarted).
  std::unique_ptr<VirtualDesktopManager> desktops_;
};

// The file name of the process's executable, or "" when it cannot be read.
Utf16String ProcessImageFileName(WindowSystem& windows, std::uint32_t process_id);

// The name a process listed through its audio session goes by: the
// FileDescription of the executable at `path` in the first language its
// version resource lists (\VarFileInfo\Translation); without one, or when
// it is empty, the file name without its extension.
Utf16String ExecutableDisplayName(ProcessSystem& processes, const Utf16String& path);
