#include "rizazuvo/signal/mixer.h"

#include <algorithm>

Mixer::Mixer(MediaWriter* writer, std::atomic<double>* level) : writer_(writer, level) {}

void Mixer::set_writer(MediaWriter* writer) { writer_.set_writer(writer); }

double Mixer::PlacedStart() const {
  return static_cast<double>(writer_.frames_written() + cleaner_.frames());
}
double Mixer::MicEnd() const {
  return PlacedStart() + static_cast<double>(pending_.mic().frames());
}
double Mixer::AppEnd() const {
  return PlacedStart() + static_cast<double>(pending_.app().frames());
}

void Mixer::AddMic(const CapturedPacket& packet) {
  const std::size_t silence = timeline_.PlaceMic(packet, MicEnd());
  if (silence > 0) AppendMic(nullptr, silence);
  AppendMic(packet.samples, packet.frames);
}

void Mixer::AddApp(const CapturedPacket& packet) {
  const Timeline::AppPlacement placement =
      timeline_.PlaceApp(packet, MicEnd(), AppEnd(), aligner_.run_open());
  if (placement.place == Timeline::AppPlace::kByPosition) {
    aligner_.AddByPosition(packet, timeline_, pending_.app(), PlacedStart());
  } else {
    if (placement.place == Timeline::AppPlace::kNewRun) {
      aligner_.EndRun(pending_.app());
      aligner_.StartRun(packet.time, placement.input_position, timeline_, pending_.app(),
                        PlacedStart());
    }
    timeline_.AppPlaced(packet, placement.input_position);
    aligner_.AddToRun(packet, timeline_, pending_.app(), PlacedStart());
  }
  ForwardCorrections();
  if (writer_.failing()) KeepNewestWhileFailing();
}

void Mixer::AppendMic(const std::int16_t* samples, std::size_t frames) {
  pending_.mic().Append(samples, frames);
  if (writer_.failing()) KeepNewestWhileFailing();
}

void Mixer::AppendApp(const std::int16_t* samples, std::size_t frames) {
  pending_.app().Append(samples, frames);
  if (writer_.failing()) KeepNewestWhileFailing();
}

void Mixer::ForwardCorrections() {
  for (const AppAligner::Correction& correction : aligner_.TakeCorrections()) {
    cleaner_.ShiftReference(correction.at, correction.frames);
  }
}

void Mixer::DiscardPending() {
  pending_.Clear();
  cleaner_.DropHeld();
  // The streams' clocks go on measuring; only where the file stands moves.
  timeline_.Resync();
  aligner_.Reset();
}

void Mixer::MicrophoneChanged() {
  timeline_.MicrophoneChanged();
  // The new device's audio follows what the old one delivered.
  cleaner_.MicrophoneChanged(pending_.mic().frames());
}

void Mixer::AppStreamRestarted() {
  aligner_.EndRun(pending_.app());
  timeline_.AppStreamRestarted();
}

void Mixer::Reset() {
  DiscardPending();
  writer_.Reset();
  timeline_.Reset();
  cleaner_.Reset();
}

void Mixer::KeepNewestWhileFailing() {
  const std::size_t longest = cleaner_.frames() + pending_.longest();
  if (longest <= kMaxPendingFramesWhileFailing) return;
  const std::size_t excess = longest - kMaxPendingFramesWhileFailing;
  std::size_t dropped = cleaner_.DropOldest(excess);
  if (dropped < excess) {
    pending_.DropOldest(excess - dropped);
    cleaner_.Skip(excess - dropped);
    dropped = excess;
  }
  // Frames dropped unwritten shift every later position on the timeline.
  timeline_.Cut(static_cast<double>(dropped));
}

Hresult Mixer::MixAndWrite(bool final) {
  if (final) aligner_.EndRun(pending_.app());
  std::size_t frames = pending_.Due(final);
  if (frames > pending_.app().frames() && aligner_.run_open()) {
    // The app has not delivered for longer than it is waited for: its run
    // ends here, and its last frames go out in their place. What it
    // delivers next is placed by its own time.
    aligner_.EndRun(pending_.app());
    frames = std::max(frames, std::min(pending_.app().frames(), pending_.mic().frames()));
  }
  cleaner_.Clean(pending_.mic(), pending_.app(), frames);
  if (final) cleaner_.Flush();
  const Hresult hr = writer_.MixAndWrite(cleaner_.mic(), cleaner_.app(), cleaner_.mic().frames());
  if (Failed(hr)) KeepNewestWhileFailing();
  return hr;
}

Hresult Mixer::WriteChunk(const std::int16_t* chunk, std::size_t frames) {
  return writer_.WriteChunk(chunk, frames);
}

std::size_t Mixer::mic_pending_frames() const {
  return cleaner_.frames() + pending_.mic().frames();
}
std::size_t Mixer::app_pending_frames() const {
  return cleaner_.frames() + pending_.app().frames();
}
std::uint64_t Mixer::frames_written() const { return writer_.frames_written(); }
std::size_t Mixer::pending_capacity_bytes() const {
  return pending_.capacity_bytes() + cleaner_.capacity_bytes();
}
double Mixer::app_rate_ratio() const { return timeline_.app_rate_ratio(); }
