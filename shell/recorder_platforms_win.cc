#include "rizazuvo/channel/windows_platform.h"
#include "shell/recorder_platforms.h"

RecorderPlatforms CreateRecorderPlatforms() {
  RecorderPlatforms platforms;
  platforms.windows = CreateWin32WindowSystem();
  platforms.processes = CreateWin32ProcessSystem();
  platforms.sessions = CreateWin32AudioSessionSystem();
  platforms.probe = CreateWin32SystemProbe();
  platforms.capture = CreateWin32CapturePlatform();
  platforms.journal_files = CreateJournalFileSystem();
  if (Failed(UserJournalFolder(&platforms.journal_folder))) platforms.journal_folder.clear();
  return platforms;
}
