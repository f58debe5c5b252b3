// Cleans the microphone of the app's own sound as it comes back through the
// room when the user listens on speakers. The reference is the app's audio
// as the mixer placed it on the timeline (after the resampler): that is what
// the loudspeaker played, and its echo reaches the microphone after it,
// never before.
//
// The mixer hands both streams over at the same timeline positions, in
// order. The canceller may hold back up to kLatencyFrames of the microphone
// (its filter bank works on whole blocks); what it hands back is the
// cleaned microphone from the first frame it was given, in order, so frame n
// of its output is frame n of its input. The mixer keeps the app audio of
// the frames held and writes them once they come out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class EchoCanceller {
 public:
  // The most microphone frames the canceller holds back between calls.
  static const std::size_t kLatencyFrames;

  EchoCanceller();
  ~EchoCanceller();
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  // Takes the next `frames` frames of the timeline: the microphone and the
  // app as placed, both interleaved stereo (`app` null: silence). Writes the
  // cleaned microphone frames that are ready to `out` (interleaved stereo,
  // room for `frames` + kLatencyFrames frames; it may be `mic` itself only if
  // that has the room) and returns how many: the frames held before the call
  // come out first, then the new ones, and at most kLatencyFrames stay held.
  std::size_t Process(const std::int16_t* mic, const std::int16_t* app, std::int16_t* out,
                      std::size_t frames);
  // Writes every frame still held (at most kLatencyFrames) to `out` and
  // returns how many; nothing is held afterwards. The end of a recording.
  std::size_t Flush(std::int16_t* out);
  std::size_t held_frames() const;

  // Paused: the frames held are dropped; what was learnt of the room is kept.
  void DropHeld();
  // Another microphone, so another room: everything learnt is forgotten and
  // nothing is held.
  void Reset();
  // The app's audio from the next Process on sits `frames` timeline frames
  // later than it would have without a correction of its placement (silence
  // put in: positive; a skip: negative; a steering step: a fraction). The
  // echo that audio causes has not moved, so the model of the room moves by
  // the opposite amount instead of being learnt again.
  void ShiftReference(double frames);

 private:
  struct State;
  std::unique_ptr<State> state_;
};
