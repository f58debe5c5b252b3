// One recording's signal path, stage after stage in the order the audio
// flows: each packet is placed on the timeline by its capture time
// (Timeline); the app's audio is resampled onto the microphone's clock and
// kept where its time stamps put it (AppAligner); both wait, paired frame by
// frame, until the microphone paces them on (PendingStreams); the
// microphone is cleaned of the app's echo (MicrophoneCleaner); the two are
// mixed, metered and written in chunks (ChunkWriter). The mixer composes the
// stages and holds no state of its own. Worker thread only, except `level`,
// which the main thread reads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/status.h"
#include "rizazuvo/signal/media_writer.h"
#include "rizazuvo/signal/app_aligner.h"
#include "rizazuvo/signal/audio_format.h"
#include "rizazuvo/signal/captured_packet.h"
#include "rizazuvo/signal/chunk_writer.h"
#include "rizazuvo/signal/microphone_cleaner.h"
#include "rizazuvo/signal/pending_streams.h"
#include "rizazuvo/signal/timeline.h"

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
  // are measured afresh, the time since the last packet of the one before
  // becomes silence, and the echo canceller learns the new room.
  void MicrophoneChanged();
  // The app's stream was activated anew: its next packet starts a new run,
  // placed by its own time, and its stamps are measured afresh. The time
  // in between is silence in the app's track.
  void AppStreamRestarted();
  // A new recording: nothing pending, the sample clock back at 0.
  void Reset();

  // Writes what the microphone paces, waiting briefly for due app audio and
  // for the echo canceller's latency (everything left when `final`).
  Hresult MixAndWrite(bool final);
  // One chunk at the current place on the sample clock.
  Hresult WriteChunk(const std::int16_t* chunk, std::size_t frames);

  // Frames of each stream not yet written (those in the canceller included).
  std::size_t mic_pending_frames() const;
  std::size_t app_pending_frames() const;
  std::uint64_t frames_written() const;
  // Memory held by the pending audio of every stage.
  std::size_t pending_capacity_bytes() const;
  // App frames per microphone frame as measured from the time stamps (1.0
  // until measured).
  double app_rate_ratio() const;

 private:
  // Timeline positions: the placed audio waiting in pending_ starts where
  // what the cleaner has taken in ends.
  double PlacedStart() const;
  double MicEnd() const;
  double AppEnd() const;
  // Hands the aligner's corrections of the app's place to the cleaner.
  void ForwardCorrections();
  // While writes fail: drops the same number of the oldest frames from both
  // streams until neither holds more than the cap.
  void KeepNewestWhileFailing();

  Timeline timeline_;
  AppAligner aligner_;
  PendingStreams pending_;
  MicrophoneCleaner cleaner_;
  ChunkWriter writer_;
};
