// Puts the app's audio where the timeline says it belongs: a run of it goes
// through the resampler at the measured ratio of the two clocks, steered so
// that it stays where its time stamps put it. A small error bends the pitch
// slightly (steering); a large one is put right at once with silence or a
// skip. Each of these corrections moves the app's audio against the echo it
// caused, and is reported so that the echo canceller can follow.
//
// The app's placed audio is appended to a PendingAudio whose first frame is
// at timeline position `start`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rizazuvo/signal/captured_packet.h"
#include "rizazuvo/signal/pending_audio.h"
#include "rizazuvo/signal/resampler.h"
#include "rizazuvo/signal/timeline.h"

class AppAligner {
 public:
  // From `at` frames into the app's pending audio (as it was when made) the
  // audio sits `frames` timeline frames later than it would have without
  // the correction (earlier if negative).
  struct Correction {
    std::size_t at;
    double frames;
  };

  bool run_open() const { return run_open_; }

  // After the app's previous audio: into the open run, else as it is.
  void AddByPosition(const CapturedPacket& packet, const Timeline& timeline, PendingAudio& app,
                     double start);
  // Starts a new run at capture time `time`, app input frame `input_position`.
  void StartRun(std::uint64_t time, double input_position, const Timeline& timeline,
                PendingAudio& app, double start);
  // A timed packet of the open run.
  void AddToRun(const CapturedPacket& packet, const Timeline& timeline, PendingAudio& app,
                double start);
  // Lets the resampler give out its last input, followed by silence; the
  // run ends.
  void EndRun(PendingAudio& app);
  // Forgets the run (paused: its audio is dropped).
  void Reset();

  // The corrections made since the last call, in order.
  std::vector<Correction> TakeCorrections();

 private:
  // Silence before a packet, at most the pending cap; returns what was put in.
  static std::size_t Pad(PendingAudio& app, double frames);
  // Corrects the resampler's step toward where the time stamps put the app
  // audio, then moves its output to the pending app audio.
  void SteerAndPull(const Timeline& timeline, PendingAudio& app, double start);
  void Report(std::size_t at, double frames);

  // A run of app audio is open in the resampler; its input frame 0 is app
  // input frame `run_origin_`.
  bool run_open_ = false;
  double run_origin_ = 0;
  Resampler resampler_;
  std::vector<Correction> corrections_;
};
