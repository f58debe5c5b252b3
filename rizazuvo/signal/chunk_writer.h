// The end of the signal path: the microphone and the app audio mixed with
// saturation into chunks of at most 100 ms, each metered into the level and
// handed to the writer with its place on the sample clock (the frames
// written so far).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/status.h"
#include "rizazuvo/signal/media_writer.h"
#include "rizazuvo/signal/pending_audio.h"

class ChunkWriter {
 public:
  // `writer` may be null (nothing is written, the clock stands); `level` is
  // the session's and may be null.
  ChunkWriter(MediaWriter* writer, std::atomic<double>* level);

  void set_writer(MediaWriter* writer) { writer_ = writer; }

  // Mixes the first `frames` frames of both (past the end of either, the
  // other alone) and writes them chunk by chunk, consuming each chunk written
  // from both. A failing write stops the pass and leaves its chunk in place
  // for the next one; its status is returned.
  Hresult MixAndWrite(PendingAudio& mic, PendingAudio& app, std::size_t frames);
  // One chunk at the current place on the sample clock.
  Hresult WriteChunk(const std::int16_t* chunk, std::size_t frames);

  std::uint64_t frames_written() const { return frames_written_; }
  // The last write failed and none has succeeded since.
  bool failing() const { return failing_; }
  // A new recording: the sample clock back at 0.
  void Reset();

 private:
  // Mixes the first `frames` frames of both into chunk_; returns the chunk's
  // peak magnitude (0 to 32768).
  int MixChunk(const PendingAudio& mic, const PendingAudio& app, std::size_t frames);

  MediaWriter* writer_;
  std::atomic<double>* level_;
  std::vector<std::int16_t> chunk_;
  std::uint64_t frames_written_ = 0;
  bool failing_ = false;
};
