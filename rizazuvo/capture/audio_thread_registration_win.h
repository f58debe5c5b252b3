// The worker thread as an audio task of the multimedia class scheduler, so
// that it reads the engine's buffers in time on a loaded machine. Windows
// build only.
#pragma once

#include <windows.h>

#include <memory>

#include "base/status.h"
#include "rizazuvo/capture/capture_platform.h"

// AvSetMmThreadCharacteristicsW(L"Audio") for the calling thread, reverted
// by Revert or on destruction, on the same thread.
class AudioThreadRegistration final : public PlatformRegistration {
 public:
  // Null when the scheduler refuses.
  static std::unique_ptr<AudioThreadRegistration> Register();
  ~AudioThreadRegistration() override;

  // AvRevertMmThreadCharacteristics; the status of the revert, then kSOk.
  Hresult Revert();

 private:
  explicit AudioThreadRegistration(HANDLE task) : task_(task) {}
  HANDLE task_;
};
