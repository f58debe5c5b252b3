// Test support: a room in which the app's audio plays from a loudspeaker and
// comes back into the microphone. The echo is made from the app's own
// samples as the loudspeaker plays them (mixed to mono, softly saturated,
// delayed, convolved with an exponentially decaying random impulse
// response), never from anything a canceller is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "rizazuvo/signal/real_fft.h"

struct EchoRoomConfig {
  // From the app's capture to the direct sound at the microphone: render
  // buffer plus loudspeaker latency. At least kMinDelayMs.
  double delay_ms = 25;
  // Reverberation time: the impulse response falls by 60 dB over it.
  double rt60_s = 0.3;
  // Echo power relative to the app's power (the impulse response's energy).
  double echo_db = -3;
  // The loudspeaker's soft saturation: it plays tanh(drive x) / drive.
  // 0 is a linear loudspeaker; 1.5 rounds off the loudest peaks of speech at
  // -20 dBFS; 4 drives it well into saturation.
  double drive = 0;
  // The room's noise at the microphone, RMS in dBFS (white).
  double noise_dbfs = -70;
  // A microphone with two capsules: each channel has its own impulse
  // response and its own noise. Otherwise both channels are equal.
  bool distinct_channels = false;
  unsigned seed = 1;
};

// The rooms the canceller is measured in. `drive` is the loudspeaker's
// saturation (see EchoRoomConfig::drive): the tests through the mixer drive
// it harder than the canceller's own.
inline EchoRoomConfig LaptopRoom(double drive) {
  return {.delay_ms = 25, .rt60_s = 0.3, .echo_db = -3, .drive = drive};
}
inline EchoRoomConfig BluetoothRoom() {
  return {.delay_ms = 190, .rt60_s = 0.35, .echo_db = -6, .seed = 2};
}
inline EchoRoomConfig QuietRoom() {
  return {.delay_ms = 12, .rt60_s = 0.15, .echo_db = -15, .noise_dbfs = -85, .seed = 3};
}
inline EchoRoomConfig LoudRoom(double drive) {
  return {.delay_ms = 40, .rt60_s = 0.5, .echo_db = 0, .drive = drive, .seed = 4};
}

class EchoRoom {
 public:
  static constexpr double kMinDelayMs = 3;

  explicit EchoRoom(const EchoRoomConfig& config);
  ~EchoRoom();

  // The next `frames` frames of the app (interleaved stereo; null: silence)
  // go to the loudspeaker; writes the echo they cause at the microphone for
  // the same frames, interleaved stereo, full scale 1.0.
  void Play(const std::int16_t* app, std::size_t frames, float* echo);
  // The room's noise for the next `frames` frames, interleaved stereo.
  void Noise(std::size_t frames, float* noise);
  // Someone moved: a new impulse response from now on (same delay, RT60 and
  // level).
  void ChangeImpulseResponse(unsigned seed);

  // Power of the noise floor per sample (full scale 1.0).
  double noise_power() const;
  const EchoRoomConfig& config() const { return config_; }

 private:
  struct Convolver;
  EchoRoomConfig config_;
  std::size_t delay_frames_;
  std::vector<std::unique_ptr<Convolver>> channels_;
  // The loudspeaker's output not yet convolved (starts with the delay's
  // silence), and echo computed ahead of the frames asked for, per channel.
  std::vector<float> delayed_;
  std::vector<float> echo_ahead_[2];
  std::mt19937 noise_random_;
  std::normal_distribution<float> normal_{0.0f, 1.0f};
};

// The impulse response used by EchoRoom, for tests of the adaptive filter:
// `length` taps at `rate`, energy 10^(energy_db/10), decaying by 60 dB over
// rt60_s, a direct path first.
std::vector<float> RoomImpulseResponse(std::size_t length, double rate, double rt60_s,
                                       double energy_db, unsigned seed);
