// Where each packet goes on the timeline: the microphone's sample clock, on
// which position n is the n-th frame the file will hold. Each packet arrives
// with its capture time (the performance-counter position of its first
// frame) and is placed by it:
// - time lost by either stream (the engine's buffer overflowed while the
//   worker was late) is put back as silence before the packet that follows
//   it, so neither stream falls behind the other;
// - the app stream, which may run on another device's clock, is mapped onto
//   the microphone's through both streams' time stamps (AppAligner resamples
//   and steers it there).
// A packet without a usable time (flagged as uncertain, zero, or earlier
// than the one before) is placed right after its stream's previous audio.
//
// Positions are timeline frames; the caller says where each stream's audio
// placed so far ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "rizazuvo/signal/audio_format.h"
#include "rizazuvo/signal/captured_packet.h"
#include "rizazuvo/signal/stream_clock.h"

// A packet that starts later than its stream's previous audio ends by more
// than this has lost the time in between. Time stamps of real devices
// jitter by about a millisecond; a lost packet is 10 ms.
inline constexpr std::size_t kGapToleranceFrames = 4 * kSampleRate / 1000;

class Timeline {
 public:
  // Where an app packet goes.
  enum class AppPlace {
    kByPosition,  // right after the app's previous audio
    kInRun,       // by its time, continuing the open run
    kNewRun,      // by its time, in a new run (time lost, or the first)
  };
  struct AppPlacement {
    AppPlace place;
    // The packet's first frame in app input frames (timed places only).
    double input_position;
  };

  Timeline();

  // A microphone packet, with the microphone's audio so far ending at
  // `mic_end`: returns how many frames of silence go before it.
  std::size_t PlaceMic(const CapturedPacket& packet, double mic_end);

  // An app packet, with the microphone's audio ending at `mic_end`, the
  // app's at `app_end`, and a run of it open in the resampler or not. A
  // timed placement is completed with AppPlaced once its run is set up.
  AppPlacement PlaceApp(const CapturedPacket& packet, double mic_end, double app_end,
                        bool run_open);
  void AppPlaced(const CapturedPacket& packet, double input_position);

  // Where capture time `time` is on the timeline.
  double Position(double time) const;
  // Where the app's input frame `input` belongs on the timeline.
  double AppInputPosition(double input) const;
  // Timeline frames per app input frame.
  double AppToTimeline() const;
  // How far the app's place may be off before it is put right at once: an
  // error is only as good as both streams' stamps.
  double PlacementTolerance() const;
  // App frames per microphone frame as measured from the time stamps (1.0
  // until measured).
  double app_rate_ratio() const;

  // `frames` frames were dropped unwritten: every later position shifts.
  void Cut(double frames);
  // After a pause the next timed packet of either stream is placed at the
  // current end of the file.
  void Resync();
  // The microphone is another device from its next packet on.
  void MicrophoneChanged();
  // The app's stream is a new one from its next packet on: that packet is
  // placed by its own time, and its stamps are measured afresh.
  void AppStreamRestarted();
  // A new recording.
  void Reset();

 private:
  // The last timed packet of a stream: its time and where its first frame
  // went (on the microphone's unbroken clock, or in app input frames), and
  // the frames it and any untimed packets after it brought.
  struct LastPacket {
    std::uint64_t time;
    double position;
    std::size_t frames;
  };

  // How far a stream's time stamps wander from where its audio says they
  // should be, and so how late a packet must be to have followed lost time.
  class StampJitter {
   public:
    StampJitter();
    // Where the packet at `time` goes, given the stream's last packet: right
    // after it, or further on if time was lost in between.
    double Place(const StreamClock& clock, const LastPacket& last, double time, std::size_t frames);
    // How far past the end of its previous audio a packet's time must put
    // it to count as following lost time.
    double Tolerance(const StreamClock& clock) const;

   private:
    double level_;  // frames
  };

  // Whether the packet's time can place it, given the last one.
  static bool HasUsableTime(const CapturedPacket& packet, const std::optional<LastPacket>& last);
  AppPlacement AppByPosition(const CapturedPacket& packet, bool run_open);

  // The microphone's clock counts its frames as if nothing were ever cut
  // out; `cut_` is how far that count is ahead of the timeline (paused and
  // capped time, and where the microphone was placed by position).
  StreamClock mic_clock_;
  double cut_ = 0;
  std::optional<LastPacket> mic_last_;
  StampJitter mic_stamps_;
  bool resync_ = true;

  // The app's clock counts input frames; time it lost is skipped in the count.
  StreamClock app_clock_;
  std::optional<LastPacket> app_last_;
  StampJitter app_stamps_;
  double app_input_end_ = 0;
};
