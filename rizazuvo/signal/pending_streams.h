// The microphone's and the app's audio as placed on the timeline, from the
// same position on, waiting to go on down the path; and the rule for how
// much goes on at each pass. The microphone paces: app audio that is due but
// has not arrived yet is waited for, up to kAppLatencyFrames, before its
// place goes on as silence; app audio far ahead of the microphone means the
// microphone has stopped delivering, and the app then goes on alone.
#pragma once

#include <cstddef>

#include "rizazuvo/signal/audio_format.h"
#include "rizazuvo/signal/pending_audio.h"

// App audio further ahead of the microphone than this means the microphone
// has stopped delivering; the app audio is then written against silence
// until the microphone delivers again or the recording is paused: a pause
// drops everything pending, so after it the microphone paces again.
inline constexpr std::size_t kMaxAppLeadFrames = 2 * kSampleRate;
// How long app audio that is due is waited for. Loopback packets arrive a
// period (10 ms) after their first frame was captured, and on a loaded
// machine up to a few periods later than the microphone's; 60 ms covers
// that with room to spare and is not noticeable in the level meter.
inline constexpr std::size_t kAppLatencyFrames = 60 * kSampleRate / 1000;

class PendingStreams {
 public:
  PendingAudio& mic() { return mic_; }
  PendingAudio& app() { return app_; }
  const PendingAudio& mic() const { return mic_; }
  const PendingAudio& app() const { return app_; }

  // How many frames of both go on now (everything when `final`).
  std::size_t Due(bool final);
  // Drops `frames` of the oldest frames from both streams alike.
  void DropOldest(std::size_t frames);
  std::size_t longest() const;
  // Paused: everything pending goes, and a microphone stall ends with it.
  void Clear();

  std::size_t capacity_bytes() const { return mic_.capacity_bytes() + app_.capacity_bytes(); }

 private:
  PendingAudio mic_;
  PendingAudio app_;
  // Set once the app ran the full lead ahead; cleared when the microphone
  // delivers again.
  bool mic_stalled_ = false;
};
