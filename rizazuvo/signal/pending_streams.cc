#include "rizazuvo/signal/pending_streams.h"

#include <algorithm>

std::size_t PendingStreams::Due(bool final) {
  const std::size_t mic_frames = mic_.frames();
  const std::size_t app_frames = app_.frames();
  if (!final) {
    // Normally the microphone paces the output. App audio far ahead of it
    // means the microphone delivers nothing: the app audio goes on against
    // silence until the microphone comes back, so the app stays in time in
    // the file and nothing piles up in memory.
    if (mic_frames > 0) mic_stalled_ = false;
    if (app_frames > mic_frames + kMaxAppLeadFrames) mic_stalled_ = true;
  }
  if (final || mic_stalled_) return std::max(mic_frames, app_frames);
  if (app_frames < mic_frames) {
    // App audio that is due may still be on its way: its place goes on as
    // silence only once it is kAppLatencyFrames overdue.
    return std::max(app_frames,
                    mic_frames > kAppLatencyFrames ? mic_frames - kAppLatencyFrames : 0);
  }
  return mic_frames;
}

void PendingStreams::DropOldest(std::size_t frames) {
  mic_.Consume(frames);
  app_.Consume(frames);
}

std::size_t PendingStreams::longest() const { return std::max(mic_.frames(), app_.frames()); }

void PendingStreams::Clear() {
  mic_.Clear();
  app_.Clear();
  mic_stalled_ = false;
}
