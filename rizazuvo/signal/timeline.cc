#include "rizazuvo/signal/timeline.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kNominalRate = static_cast<double>(kSampleRate) / kTimeUnitsPerSecond;
constexpr auto kGapTolerance = static_cast<double>(kGapToleranceFrames);
// Some stamps are not capture times: Wine's are when the sound server
// handed the packet over, bunched in twos and threes and up to 20 ms off,
// while the audio itself runs on unbroken. A packet counts as following
// lost time only beyond twice the largest recent deviation of its stream's
// stamps; that measure starts at 10 ms and, while the stamps stay close,
// sinks by 1 ms a second to the 4 ms floor.
constexpr double kJitterMargin = 2.0;
constexpr double kInitialJitter = 10.0 * kSampleRate / 1000;
constexpr double kJitterDecay = 0.001;  // frames per frame: 1 ms a second
// Until a stream's rate is measured (its first seconds) its stamps are
// compared with the previous packet's alone, whose own error adds in.
constexpr double kEarlyGapTolerance = 50.0 * kSampleRate / 1000;

}  // namespace

Timeline::StampJitter::StampJitter() : level_(kInitialJitter) {}

double Timeline::StampJitter::Tolerance(const StreamClock& clock) const {
  return clock.rate_measured() ? std::max(kGapTolerance, kJitterMargin * level_)
                               : kEarlyGapTolerance;
}

double Timeline::StampJitter::Place(const StreamClock& clock, const LastPacket& last, double time,
                                    std::size_t frames) {
  const double expected_end = last.position + static_cast<double>(last.frames);
  // Along the fitted clock once its rate is known, which averages out the
  // jitter of single stamps; before, from the previous packet.
  const double by_time =
      clock.rate_measured()
          ? clock.PositionAt(time)
          : last.position + (time - static_cast<double>(last.time)) * clock.rate();
  const double deviation = by_time - expected_end;
  if (deviation > Tolerance(clock)) return by_time;  // time was lost
  // Anything else is the stamps' jitter: the packet follows on from the one
  // before, and the tolerance learns how far this stream's stamps wander.
  level_ = std::max(std::abs(deviation), level_ - static_cast<double>(frames) * kJitterDecay);
  return expected_end;
}

Timeline::Timeline() : mic_clock_(kNominalRate), app_clock_(kNominalRate) {}

bool Timeline::HasUsableTime(const CapturedPacket& packet, const std::optional<LastPacket>& last) {
  if (packet.time == 0 || (packet.flags & kBufferFlagsTimestampError) != 0) return false;
  return !last || packet.time > last->time;
}

double Timeline::Position(double time) const { return mic_clock_.PositionAt(time) - cut_; }

double Timeline::AppInputPosition(double input) const { return Position(app_clock_.TimeAt(input)); }

double Timeline::AppToTimeline() const { return mic_clock_.rate() / app_clock_.rate(); }

double Timeline::PlacementTolerance() const {
  return std::max(mic_stamps_.Tolerance(mic_clock_), app_stamps_.Tolerance(app_clock_));
}

double Timeline::app_rate_ratio() const { return app_clock_.rate() / mic_clock_.rate(); }

std::size_t Timeline::PlaceMic(const CapturedPacket& packet, double mic_end) {
  if (!HasUsableTime(packet, mic_last_)) {
    // Right after the microphone's previous audio; a timed packet later is
    // measured from the end of this one too.
    if (mic_last_) mic_last_->frames += packet.frames;
    return 0;
  }
  const auto time = static_cast<double>(packet.time);
  // Where the packet belongs on the microphone's unbroken clock.
  double position = mic_end + cut_;
  if (mic_last_) {
    position = mic_stamps_.Place(mic_clock_, *mic_last_, time, packet.frames);
  } else if (mic_clock_.anchored() && !resync_) {
    position = mic_clock_.PositionAt(time);  // placed by the app's first packet
  }
  std::size_t silence = 0;
  if (resync_) {
    // First timed packet since the start or a pause: it goes where the file
    // now ends.
    resync_ = false;
  } else {
    const double missing = position - cut_ - mic_end;
    if (missing > static_cast<double>(kMaxPendingFramesWhileFailing)) {
      // No lost time is that long: the stamp is wrong. The silence stays
      // bounded, and the stamp does not move the clock; the packets after
      // it say where the microphone really is.
      if (mic_last_) mic_last_->frames += packet.frames;
      return kMaxPendingFramesWhileFailing;
    }
    if (missing >= 1) silence = static_cast<std::size_t>(std::llround(missing));
  }
  // Whatever could not be placed by time (a gap beyond the cap, a packet
  // earlier than the end of the audio before it, a resync) moves the
  // timeline's origin, so the app follows the microphone where it really is.
  cut_ = position - (mic_end + static_cast<double>(silence));
  mic_clock_.Observe(static_cast<std::int64_t>(packet.time), position);
  mic_last_ = LastPacket{packet.time, position, packet.frames};
  return silence;
}

Timeline::AppPlacement Timeline::AppByPosition(const CapturedPacket& packet, bool run_open) {
  if (app_last_) app_last_->frames += packet.frames;
  if (run_open) app_input_end_ += static_cast<double>(packet.frames);
  return {AppPlace::kByPosition, app_input_end_};
}

Timeline::AppPlacement Timeline::PlaceApp(const CapturedPacket& packet, double mic_end,
                                          double app_end, bool run_open) {
  if (!HasUsableTime(packet, app_last_)) return AppByPosition(packet, run_open);
  const auto time = static_cast<double>(packet.time);
  if (!mic_clock_.anchored()) {
    // Nothing from the microphone yet: this time is where the file now ends.
    mic_clock_.Restart(static_cast<std::int64_t>(packet.time), mic_end + cut_);
    resync_ = false;
  } else if (resync_) {
    cut_ = mic_clock_.PositionAt(time) - mic_end;
    resync_ = false;
  }
  if (Position(time) - app_end > static_cast<double>(kMaxPendingFramesWhileFailing)) {
    // Further ahead than anything pending could be: the stamp is wrong.
    return AppByPosition(packet, run_open);
  }
  bool new_run = !run_open;
  double position = app_input_end_;
  if (app_last_) {
    position = app_stamps_.Place(app_clock_, *app_last_, time, packet.frames);
    if (position > app_input_end_) {
      // The app lost time, or played nothing for a while: skip it in the
      // input count and place what follows by its own time.
      new_run = true;
    }
  } else {
    app_clock_.Restart(static_cast<std::int64_t>(packet.time), position);
  }
  return {new_run ? AppPlace::kNewRun : AppPlace::kInRun, position};
}

void Timeline::AppPlaced(const CapturedPacket& packet, double input_position) {
  app_clock_.Observe(static_cast<std::int64_t>(packet.time), input_position);
  app_last_ = LastPacket{packet.time, input_position, packet.frames};
  app_input_end_ = input_position + static_cast<double>(packet.frames);
}

void Timeline::Cut(double frames) { cut_ += frames; }

void Timeline::Resync() { resync_ = true; }

void Timeline::MicrophoneChanged() {
  // Placed from the old device's last packet until the new one's rate is
  // measured; the old device's points would only tilt the fit.
  if (mic_last_) {
    mic_clock_.Restart(static_cast<std::int64_t>(mic_last_->time), mic_last_->position);
  }
  mic_stamps_ = {};
}

void Timeline::AppStreamRestarted() {
  app_last_.reset();
  app_stamps_ = {};
}

void Timeline::Reset() {
  mic_clock_.Reset();
  app_clock_.Reset();
  mic_stamps_ = {};
  app_stamps_ = {};
  cut_ = 0;
  resync_ = true;
  mic_last_.reset();
  app_last_.reset();
  app_input_end_ = 0;
}
