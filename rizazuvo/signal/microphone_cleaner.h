// The echo canceller in the path: takes the placed microphone and app audio
// frame by frame of the timeline, cleans the microphone against the app's
// audio (what the loudspeaker played) and keeps the cleaned microphone with
// the app audio of the same frames for the mix. The canceller holds back up
// to EchoCanceller::kLatencyFrames of the microphone; the app audio of those
// frames waits here with them, so frame n of the output is frame n of the
// timeline.
//
// The canceller sees every frame, but its output is used only where an echo
// can be: while the app plays and for kEchoSpanFrames after. Elsewhere the
// microphone goes on as it came, at once and bit for bit. Digital silence in
// the microphone (time it lost, a muted device) hears no echo either and
// stays silent.
//
// Events that concern a later frame (a correction of the app's placement, a
// new microphone) are kept with the frame they concern and reach the
// canceller just before that frame does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rizazuvo/signal/echo_canceller.h"
#include "rizazuvo/signal/pending_audio.h"

// How long the app's sound can still come back after it stopped playing:
// the loudspeaker's delay (up to 250 ms) and the room's reverberation, by
// then 60 dB down even in a reverberant office.
inline constexpr std::size_t kEchoSpanFrames = kSampleRate;
// Corrections of the app's place come with nearly every packet while it is
// steered, most of them a few thousandths of a frame. They are added up and
// handed to the canceller once they reach this (a phase error of 0.04 rad at
// 6 kHz), and merged when they concern frames closer than kShiftMergeFrames.
inline constexpr double kSmallestShiftFrames = 0.05;
inline constexpr std::size_t kShiftMergeFrames = 2048;
// A microphone always hears some noise: this many frames of exact zeros in a
// row (1 ms) are silence put in, not sound.
inline constexpr std::size_t kSilentRunFrames = kSampleRate / 1000;

class MicrophoneCleaner {
 public:
  // Cleans the first `frames` frames of `mic` and `app` (silence past the
  // end of either) and consumes them from both.
  void Clean(PendingAudio& mic, PendingAudio& app, std::size_t frames);
  // What the canceller holds comes out: the end of a recording.
  void Flush();

  // The cleaned microphone, ready to be mixed, and the app audio from the
  // same frame on (that of the held frames included).
  PendingAudio& mic() { return mic_; }
  PendingAudio& app() { return app_; }
  // Frames taken in and not yet consumed from mic() (held ones included).
  std::size_t frames() const { return mic_.frames() + held_frames(); }
  // Frames taken in that are not ready yet.
  std::size_t held_frames() const { return static_cast<std::size_t>(taken_ - ready_end_); }
  std::size_t capacity_bytes() const { return mic_.capacity_bytes() + app_.capacity_bytes(); }

  // Drops at least `frames` of the oldest frames taken in, from the cleaned
  // ones on (all held ones once those are gone); returns how many went.
  std::size_t DropOldest(std::size_t frames);
  // `frames` frames of the timeline were dropped before reaching here.
  void Skip(std::size_t frames);

  // The app's audio from `at` frames after the next frame taken in sits
  // `frames` later than it would have without a correction of its place.
  void ShiftReference(std::size_t at, double frames);
  // Another microphone, so another room, from `at` frames after the next
  // frame taken in.
  void MicrophoneChanged(std::size_t at);
  // Paused: everything taken in goes; what was learnt of the room stays.
  void DropHeld();
  // A new recording.
  void Reset();

 private:
  struct Event {
    std::uint64_t at;  // in frames taken in since Reset
    double shift;
    bool new_room;
  };

  void Schedule(Event event);
  void Apply(const Event& event);
  // Applies the events due at or before the next frame taken in.
  void ApplyDue();
  // `frames` frames of `pending` from frame `from` on, silence past its end;
  // null when all of them are past its end.
  const std::int16_t* Input(const PendingAudio& pending, std::size_t from, std::size_t frames,
                            std::vector<std::int16_t>& scratch);
  // Notes where the next `frames` frames of the app make an echo possible.
  void NoteEcho(const std::int16_t* app, std::size_t frames);
  // Whether frame `frame` may hold an echo, and up to which frame that
  // stays so.
  bool EchoPossible(std::uint64_t frame, std::uint64_t* until) const;
  // Makes ready what can be: the canceller's frames [first, first + count)
  // are in `cleaned`.
  void MakeReady(const std::int16_t* cleaned, std::uint64_t first, std::size_t count);
  // Zeroes the `frames` cleaned frames at `out` where the microphone's frames
  // at the front of raw_ are in a run of digital silence.
  void KeepSilence(std::int16_t* out, std::size_t frames);
  // Takes the canceller's last frames out and makes them ready.
  void FlushCanceller();
  // Everything taken in is gone, ready or not.
  void DropTaken();

  EchoCanceller canceller_;
  PendingAudio mic_;
  PendingAudio app_;
  // The microphone as it came, from ready_end_ to taken_.
  PendingAudio raw_;
  // Frames since Reset: taken in (or skipped), out of the canceller, ready.
  std::uint64_t taken_ = 0;
  std::uint64_t cleaned_end_ = 0;
  std::uint64_t ready_end_ = 0;
  // [from, to) spans of frames that may hold an echo, oldest first.
  struct Span {
    std::uint64_t from, to;
  };
  std::vector<Span> echo_spans_;
  // Zero frames of the microphone in a row just before ready_end_.
  std::size_t zero_run_ = 0;
  std::vector<Event> events_;  // by `at`
  // Corrections too small to hand over yet.
  double shift_owed_ = 0;
  std::vector<std::int16_t> mic_scratch_;
  std::vector<std::int16_t> app_scratch_;
  std::vector<std::int16_t> silence_;
  std::vector<std::int16_t> cleaned_;
};
