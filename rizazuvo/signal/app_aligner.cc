#include "rizazuvo/signal/app_aligner.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// The app's placement error is corrected over about this many frames (2 s):
// slowly enough that the jitter of the time stamps is not heard as a wobble
// in pitch, quickly enough that drift never builds up to a millisecond.
constexpr double kSteerFrames = 2.0 * kSampleRate;
// The most the pitch of the app audio is bent to correct its place (0.5 %);
// a larger error is put right at once with silence or a skip.
constexpr double kMaxSteer = 0.005;

}  // namespace

std::size_t AppAligner::Pad(PendingAudio& app, double frames) {
  if (!(frames >= 1.0)) return 0;
  const auto silence = static_cast<std::size_t>(
      std::min(std::llround(frames), static_cast<long long>(kMaxPendingFramesWhileFailing)));
  app.Append(nullptr, silence);
  return silence;
}

void AppAligner::Report(std::size_t at, double frames) {
  if (frames == 0) return;
  if (!corrections_.empty() && corrections_.back().at == at) {
    corrections_.back().frames += frames;
  } else {
    corrections_.push_back({at, frames});
  }
}

std::vector<AppAligner::Correction> AppAligner::TakeCorrections() {
  std::vector<Correction> taken;
  taken.swap(corrections_);
  return taken;
}

void AppAligner::AddByPosition(const CapturedPacket& packet, const Timeline& timeline,
                               PendingAudio& app, double start) {
  if (run_open_) {
    resampler_.Push(packet.samples, packet.frames);
    SteerAndPull(timeline, app, start);
  } else {
    app.Append(packet.samples, packet.frames);
  }
}

void AppAligner::StartRun(std::uint64_t time, double input_position, const Timeline& timeline,
                          PendingAudio& app, double start) {
  // Where the run's first frame belongs: silence before it after lost time
  // keeps the app where it was, so it is no correction.
  const double target = timeline.Position(static_cast<double>(time));
  const double end = start + static_cast<double>(app.frames());
  if (target > end) Pad(app, std::ceil(target - end));
  resampler_.Reset();
  run_origin_ = input_position;
  run_open_ = true;
  const double ratio = timeline.AppToTimeline();
  resampler_.set_step(1.0 / ratio);
  // A first frame due before the end of what is already placed (or
  // written) loses its head, so that the rest is in time.
  const double late = start + static_cast<double>(app.frames()) - target;
  if (late > 0) resampler_.Skip(late / ratio);
}

void AppAligner::AddToRun(const CapturedPacket& packet, const Timeline& timeline, PendingAudio& app,
                          double start) {
  resampler_.Push(packet.samples, packet.frames);
  SteerAndPull(timeline, app, start);
}

void AppAligner::EndRun(PendingAudio& app) {
  if (!run_open_) return;
  resampler_.Push(nullptr, Resampler::kTaps);
  const std::size_t frames = resampler_.Available();
  resampler_.Pull(app.Grow(frames), frames);
  run_open_ = false;
}

void AppAligner::Reset() {
  resampler_.Reset();
  run_open_ = false;
}

void AppAligner::SteerAndPull(const Timeline& timeline, PendingAudio& app, double start) {
  const double ratio = timeline.AppToTimeline();
  const double input = run_origin_ + resampler_.read_position();
  double error = timeline.AppInputPosition(input) - (start + static_cast<double>(app.frames()));
  const double tolerance = timeline.PlacementTolerance();
  if (error > tolerance) {
    const std::size_t at = app.frames();
    const std::size_t silence = Pad(app, error);
    Report(at, static_cast<double>(silence));
    error -= static_cast<double>(silence);
  } else if (error < -tolerance) {
    resampler_.Skip(-error / ratio);
    Report(app.frames(), error);
    error = 0;
  }
  const double steer = std::clamp(error / kSteerFrames, -kMaxSteer, kMaxSteer);
  resampler_.set_step((1.0 - steer) / ratio);
  const std::size_t frames = resampler_.Available();
  if (frames > 0) {
    // Each frame pulled at the steered step moves the audio after it by
    // `steer` frames against the unsteered step.
    Report(app.frames(), steer * static_cast<double>(frames));
    resampler_.Pull(app.Grow(frames), frames);
  }
}
