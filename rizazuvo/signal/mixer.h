// The pending microphone and app audio of one recording, placed on one
// timeline and mixed with saturation into chunks of at most 100 ms, metered
// and time-stamped on the sample clock. Worker thread only, except `level`,
// which the main thread reads.
//
// The timeline is the microphone's sample clock: position n is the n-th
// frame the file will hold. Each packet arrives with its capture time (the
// performance-counter position of its first frame) and is placed by it:
// - time lost by either stream (the engine's buffer overflowed while the
//   worker was late) is put back as silence before the packet that follows
//   it, so neither stream falls behind the other;
// - app audio that is due but has not arrived yet is waited for, up to
//   kAppLatencyFrames, before its place is written as silence;
// - the app stream, which may run on another device's clock, is mapped onto
//   the microphone's through both streams' time stamps and resampled by the
//   measured ratio, steered so that it stays where its time stamps put it.
// A packet without a usable time (flagged as uncertain, zero, or earlier
// than the one before) is placed right after its stream's previous audio.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/status.h"
#include "rizazuvo/media_writer.h"
#include "rizazuvo/signal/captured_packet.h"
#include "rizazuvo/signal/resampler.h"
#include "rizazuvo/signal/stream_clock.h"

inline constexpr std::uint32_t kSampleRate = 48000;
inline constexpr std::uint32_t kChannels = 2;
inline constexpr std::size_t kMaxChunkFrames = 4800;  // 100 ms
// Media time stamps and durations count 100 ns units; so do capture times.
inline constexpr std::uint64_t kTimeUnitsPerSecond = 10000000;
// App audio further ahead of the microphone than this means the microphone
// has stopped delivering; the app audio is then written against silence
// until the microphone delivers again or the recording is paused: a pause
// drops everything pending, so after it the microphone paces again.
inline constexpr std::size_t kMaxAppLeadFrames = 2 * kSampleRate;
// While the writer keeps failing, pending audio is capped at its newest
// 30 s: the oldest frames go from both streams alike, so that microphone and
// app stay paired as they were captured (the app may lead by up to 2 s).
// The same cap bounds the silence put in for a single gap, so that a bogus
// time stamp cannot make the recorder allocate without limit.
inline constexpr std::size_t kMaxPendingFramesWhileFailing = 30 * kSampleRate;
// How long app audio that is due is waited for. Loopback packets arrive a
// period (10 ms) after their first frame was captured, and on a loaded
// machine up to a few periods later than the microphone's; 60 ms covers
// that with room to spare and is not noticeable in the level meter.
inline constexpr std::size_t kAppLatencyFrames = 60 * kSampleRate / 1000;
// A packet that starts later than its stream's previous audio ends by more
// than this has lost the time in between. Time stamps of real devices
// jitter by about a millisecond; a lost packet is 10 ms.
inline constexpr std::size_t kGapToleranceFrames = 4 * kSampleRate / 1000;

// Interleaved stereo samples waiting to be written. Consuming from the front
// only advances an offset; the consumed part is reclaimed on a later append
// once it is at least as large as what remains, so every sample is moved at
// most once on average however long the backlog.
class PendingAudio {
 public:
  // `samples` null appends silence.
  void Append(const std::int16_t* samples, std::size_t frames);
  // Room for `frames` more frames at the end, filled with silence, for the
  // caller to write into.
  std::int16_t* Grow(std::size_t frames);
  // Drops up to `frames` frames from the front.
  void Consume(std::size_t frames);
  void Clear();

  std::size_t frames() const { return (data_.size() - offset_) / kChannels; }
  std::size_t sample_count() const { return data_.size() - offset_; }
  const std::int16_t* samples() const { return data_.data() + offset_; }
  std::size_t capacity_bytes() const { return data_.capacity() * sizeof(std::int16_t); }

 private:
  void Reclaim();

  std::vector<std::int16_t> data_;
  std::size_t offset_ = 0;  // samples already consumed at the front of data_
};

class Mixer {
 public:
  // `writer` may be null (nothing is written); `level` is the session's and
  // may be null.
  Mixer(MediaWriter* writer, std::atomic<double>* level);

  void set_writer(MediaWriter* writer);

  // One packet of each stream, placed on the timeline by its time.
  void AddMic(const CapturedPacket& packet);
  void AddApp(const CapturedPacket& packet);
  // Whole interleaved stereo frames without a time: placed by position.
  // `samples` null appends silence.
  void AppendMic(const std::int16_t* samples, std::size_t frames);
  void AppendApp(const std::int16_t* samples, std::size_t frames);
  // Paused: pending audio is dropped, and a microphone stall ends with it.
  // The next packet of either stream continues the file where it stands.
  void DiscardPending();
  // The microphone is another device from its next packet on: its stamps
  // are measured afresh, and the time since the last packet of the one
  // before becomes silence.
  void MicrophoneChanged();
  // The app's stream was activated anew: its next packet starts a new run,
  // placed by its own time, and its stamps are measured afresh. The time
  // in between is silence in the app's track.
  void AppStreamRestarted();
  // A new recording: nothing pending, the sample clock back at 0.
  void Reset();

  // Writes what the microphone paces, waiting briefly for due app audio
  // (everything left when `final`).
  Hresult MixAndWrite(bool final);
  // One chunk at the current place on the sample clock.
  Hresult WriteChunk(const std::int16_t* chunk, std::size_t frames);

  std::size_t mic_pending_frames() const;
  std::size_t app_pending_frames() const;
  std::uint64_t frames_written() const;
  // Memory held by both pending arrays.
  std::size_t pending_capacity_bytes() const;
  // App frames per microphone frame as measured from the time stamps (1.0
  // until measured).
  double app_rate_ratio() const;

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

  double mic_end() const { return static_cast<double>(frames_written_ + mic_.frames()); }
  double app_end() const { return static_cast<double>(frames_written_ + app_.frames()); }
  // Where capture time `time` is on the timeline.
  double TimelinePosition(double time) const;
  // Timeline frames per app input frame.
  double AppToTimeline() const;

  // Right after the app's previous audio, in the open run if there is one.
  void AddAppByPosition(const CapturedPacket& packet);
  // Silence before a packet, at most the pending cap; returns what was put in.
  std::size_t PadApp(double frames);
  // Starts a new run of app audio at `time` with input frame `position`.
  void StartAppRun(std::uint64_t time, double position);
  // Lets the resampler give out its last input, followed by silence.
  void FlushApp();
  // Corrects the resampler's step toward where the time stamps put the app
  // audio, then moves its output to the pending app audio.
  void SteerAndPullApp();

  // Mixes the first `frames` frames of both streams into chunk_; returns the
  // chunk's peak magnitude (0 to 32768).
  int MixChunk(std::size_t frames);
  // Drops the same number of the oldest frames from both streams until
  // neither holds more than the cap.
  void KeepNewestWhileFailing();

  MediaWriter* writer_;
  std::atomic<double>* level_;
  PendingAudio mic_;
  PendingAudio app_;
  std::vector<std::int16_t> chunk_;
  std::uint64_t frames_written_ = 0;
  // Set once the app ran the full lead ahead; cleared when the microphone
  // delivers again.
  bool mic_stalled_ = false;
  // The last write failed and none has succeeded since.
  bool writes_failing_ = false;

  // The microphone's clock counts its frames as if nothing were ever cut
  // out; `cut_` is how far that count is ahead of the timeline (paused and
  // capped time, and where the microphone was placed by position).
  StreamClock mic_clock_;
  double cut_ = 0;
  std::optional<LastPacket> mic_last_;
  StampJitter mic_stamps_;
  // After a start or a pause the next timed packet of either stream is
  // placed at the current end of the file.
  bool resync_ = true;

  // The app's clock counts input frames; time it lost is skipped in the count.
  StreamClock app_clock_;
  std::optional<LastPacket> app_last_;
  StampJitter app_stamps_;
  double app_input_end_ = 0;
  // A run of app audio is open in the resampler; its input frame 0 is app
  // input frame `run_origin_`.
  bool app_run_open_ = false;
  double run_origin_ = 0;
  Resampler resampler_;
};
