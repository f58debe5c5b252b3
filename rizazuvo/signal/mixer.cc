#include "rizazuvo/signal/mixer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace {

// An emptied array bigger than a normal recording ever needs (the app's lead
// plus a margin) gives its memory back, so one long backlog does not pin its
// peak for the rest of the recording.
constexpr std::size_t kKeptCapacitySamples = 3 * kSampleRate * kChannels;

void ReleaseIfOversized(std::vector<std::int16_t>& data) {
  if (data.empty() && data.capacity() > kKeptCapacitySamples) {
    std::vector<std::int16_t>().swap(data);
  }
}

// The saturating sum of two sample runs into `out`; [low, high] is widened to
// cover every sum.
void MixSaturated(const std::int16_t* mic, const std::int16_t* app, std::int16_t* out,
                  std::size_t count, std::int16_t& high, std::int16_t& low) {
  std::size_t i = 0;
#if defined(__SSE2__) || defined(_M_X64)
  // Saturating addition is one instruction here; compilers do not find it
  // from portable code.
  __m128i highs = _mm_set1_epi16(high);
  __m128i lows = _mm_set1_epi16(low);
  for (; i + 16 <= count; i += 16) {
    const __m128i a = _mm_adds_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mic + i)),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(app + i)));
    const __m128i b =
        _mm_adds_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mic + i + 8)),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(app + i + 8)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), b);
    highs = _mm_max_epi16(highs, _mm_max_epi16(a, b));
    lows = _mm_min_epi16(lows, _mm_min_epi16(a, b));
  }
  std::int16_t lanes[8];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), highs);
  high = *std::max_element(lanes, lanes + 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), lows);
  low = *std::min_element(lanes, lanes + 8);
#endif
  for (; i < count; ++i) {
    // Kept in 16-bit lanes so that it vectorises well where the loop above is
    // not built: the wrapped sum overflowed when both addends share a sign
    // that it lacks, and then becomes the limit of that sign.
    const auto x = static_cast<std::uint16_t>(mic[i]);
    const auto y = static_cast<std::uint16_t>(app[i]);
    const auto wrapped = static_cast<std::uint16_t>(x + y);
    const auto overflow =
        static_cast<std::uint16_t>(static_cast<std::int16_t>(~(x ^ y) & (x ^ wrapped)) >> 15);
    const auto limit = static_cast<std::uint16_t>((mic[i] >> 15) ^ 0x7FFF);
    const auto sample = static_cast<std::int16_t>((wrapped & ~overflow) | (limit & overflow));
    out[i] = sample;
    high = sample > high ? sample : high;
    low = sample < low ? sample : low;
  }
}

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
// The app's placement error is corrected over about this many frames (2 s):
// slowly enough that the jitter of the time stamps is not heard as a wobble
// in pitch, quickly enough that drift never builds up to a millisecond.
constexpr double kSteerFrames = 2.0 * kSampleRate;
// The most the pitch of the app audio is bent to correct its place (0.5 %);
// a larger error is put right at once with silence or a skip.
constexpr double kMaxSteer = 0.005;

}  // namespace

void PendingAudio::Reclaim() {
  if (offset_ > 0 && offset_ >= data_.size() - offset_) {
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(offset_));
    offset_ = 0;
  }
}

void PendingAudio::Append(const std::int16_t* samples, std::size_t frames) {
  if (frames == 0) return;
  Reclaim();
  const std::size_t count = frames * kChannels;
  if (samples == nullptr) {
    data_.resize(data_.size() + count);  // value-initialised: silence
  } else {
    data_.insert(data_.end(), samples, samples + count);
  }
}

std::int16_t* PendingAudio::Grow(std::size_t frames) {
  Reclaim();
  const std::size_t old_size = data_.size();
  data_.resize(old_size + frames * kChannels);
  return data_.data() + old_size;
}

void PendingAudio::Consume(std::size_t frames) {
  const std::size_t count = frames * kChannels;
  if (count >= sample_count()) {
    Clear();
  } else {
    offset_ += count;
  }
}

void PendingAudio::Clear() {
  data_.clear();
  offset_ = 0;
  ReleaseIfOversized(data_);
}

Mixer::Mixer(MediaWriter* writer, std::atomic<double>* level)
    : writer_(writer),
      level_(level),
      chunk_(kMaxChunkFrames * kChannels),
      mic_clock_(kNominalRate),
      app_clock_(kNominalRate) {}

void Mixer::set_writer(MediaWriter* writer) { writer_ = writer; }

Mixer::StampJitter::StampJitter() : level_(kInitialJitter) {}

double Mixer::StampJitter::Tolerance(const StreamClock& clock) const {
  return clock.rate_measured() ? std::max(kGapTolerance, kJitterMargin * level_)
                               : kEarlyGapTolerance;
}

double Mixer::StampJitter::Place(const StreamClock& clock, const LastPacket& last, double time,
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

bool Mixer::HasUsableTime(const CapturedPacket& packet, const std::optional<LastPacket>& last) {
  if (packet.time == 0 || (packet.flags & kBufferFlagsTimestampError) != 0) return false;
  return !last || packet.time > last->time;
}

double Mixer::TimelinePosition(double time) const { return mic_clock_.PositionAt(time) - cut_; }

double Mixer::AppToTimeline() const { return mic_clock_.rate() / app_clock_.rate(); }

void Mixer::AddMic(const CapturedPacket& packet) {
  if (!HasUsableTime(packet, mic_last_)) {
    // Right after the microphone's previous audio; a timed packet later is
    // measured from the end of this one too.
    if (mic_last_) mic_last_->frames += packet.frames;
    AppendMic(packet.samples, packet.frames);
    return;
  }
  const auto time = static_cast<double>(packet.time);
  const double end = mic_end();
  // Where the packet belongs on the microphone's unbroken clock.
  double position = end + cut_;
  if (mic_last_) {
    position = mic_stamps_.Place(mic_clock_, *mic_last_, time, packet.frames);
  } else if (mic_clock_.anchored() && !resync_) {
    position = mic_clock_.PositionAt(time);  // placed by the app's first packet
  }
  if (resync_) {
    // First timed packet since the start or a pause: it goes where the file
    // now ends.
    resync_ = false;
  } else {
    const double missing = position - cut_ - end;
    if (missing > static_cast<double>(kMaxPendingFramesWhileFailing)) {
      // No lost time is that long: the stamp is wrong. The silence stays
      // bounded, and the stamp does not move the clock; the packets after
      // it say where the microphone really is.
      mic_.Append(nullptr, kMaxPendingFramesWhileFailing);
      if (mic_last_) mic_last_->frames += packet.frames;
      AppendMic(packet.samples, packet.frames);
      return;
    }
    if (missing >= 1) {
      mic_.Append(nullptr, static_cast<std::size_t>(std::llround(missing)));
      if (writes_failing_) KeepNewestWhileFailing();
    }
  }
  // Whatever could not be placed by time (a gap beyond the cap, a packet
  // earlier than the end of the audio before it, a resync) moves the
  // timeline's origin, so the app follows the microphone where it really is.
  cut_ = position - mic_end();
  mic_clock_.Observe(static_cast<std::int64_t>(packet.time), position);
  mic_last_ = LastPacket{packet.time, position, packet.frames};
  mic_.Append(packet.samples, packet.frames);
  if (writes_failing_) KeepNewestWhileFailing();
}

void Mixer::AddAppByPosition(const CapturedPacket& packet) {
  if (app_last_) app_last_->frames += packet.frames;
  if (app_run_open_) {
    resampler_.Push(packet.samples, packet.frames);
    app_input_end_ += static_cast<double>(packet.frames);
    SteerAndPullApp();
  } else {
    AppendApp(packet.samples, packet.frames);
  }
}

void Mixer::AddApp(const CapturedPacket& packet) {
  if (!HasUsableTime(packet, app_last_)) {
    AddAppByPosition(packet);
    return;
  }
  const auto time = static_cast<double>(packet.time);
  if (!mic_clock_.anchored()) {
    // Nothing from the microphone yet: this time is where the file now ends.
    mic_clock_.Restart(static_cast<std::int64_t>(packet.time), mic_end() + cut_);
    resync_ = false;
  } else if (resync_) {
    cut_ = mic_clock_.PositionAt(time) - mic_end();
    resync_ = false;
  }
  if (TimelinePosition(time) - app_end() > static_cast<double>(kMaxPendingFramesWhileFailing)) {
    // Further ahead than anything pending could be: the stamp is wrong.
    AddAppByPosition(packet);
    return;
  }

  bool new_run = !app_run_open_;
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
  if (new_run) {
    FlushApp();
    StartAppRun(packet.time, position);
  }
  app_clock_.Observe(static_cast<std::int64_t>(packet.time), position);
  app_last_ = LastPacket{packet.time, position, packet.frames};
  resampler_.Push(packet.samples, packet.frames);
  app_input_end_ = position + static_cast<double>(packet.frames);
  SteerAndPullApp();
}

std::size_t Mixer::PadApp(double frames) {
  if (!(frames >= 1.0)) return 0;
  const auto silence = static_cast<std::size_t>(
      std::min(std::llround(frames), static_cast<long long>(kMaxPendingFramesWhileFailing)));
  app_.Append(nullptr, silence);
  if (writes_failing_) KeepNewestWhileFailing();
  return silence;
}

void Mixer::StartAppRun(std::uint64_t time, double position) {
  const double target = TimelinePosition(static_cast<double>(time));
  if (target > app_end()) PadApp(std::ceil(target - app_end()));
  resampler_.Reset();
  run_origin_ = position;
  app_run_open_ = true;
  const double ratio = AppToTimeline();
  resampler_.set_step(1.0 / ratio);
  // A first frame due before the end of what is already placed (or
  // written) loses its head, so that the rest is in time.
  const double late = app_end() - target;
  if (late > 0) resampler_.Skip(late / ratio);
}

void Mixer::FlushApp() {
  if (!app_run_open_) return;
  resampler_.Push(nullptr, Resampler::kTaps);
  const std::size_t frames = resampler_.Available();
  resampler_.Pull(app_.Grow(frames), frames);
  app_run_open_ = false;
}

void Mixer::SteerAndPullApp() {
  const double ratio = AppToTimeline();
  const double input = run_origin_ + resampler_.read_position();
  double error = TimelinePosition(app_clock_.TimeAt(input)) - app_end();
  // The error is only as good as both streams' stamps.
  const double tolerance =
      std::max(mic_stamps_.Tolerance(mic_clock_), app_stamps_.Tolerance(app_clock_));
  if (error > tolerance) {
    error -= static_cast<double>(PadApp(error));
  } else if (error < -tolerance) {
    resampler_.Skip(-error / ratio);
    error = 0;
  }
  const double steer = std::clamp(error / kSteerFrames, -kMaxSteer, kMaxSteer);
  resampler_.set_step((1.0 - steer) / ratio);
  const std::size_t frames = resampler_.Available();
  if (frames > 0) resampler_.Pull(app_.Grow(frames), frames);
  if (writes_failing_) KeepNewestWhileFailing();
}

void Mixer::AppendMic(const std::int16_t* samples, std::size_t frames) {
  mic_.Append(samples, frames);
  if (writes_failing_) KeepNewestWhileFailing();
}

void Mixer::AppendApp(const std::int16_t* samples, std::size_t frames) {
  app_.Append(samples, frames);
  if (writes_failing_) KeepNewestWhileFailing();
}

void Mixer::DiscardPending() {
  mic_.Clear();
  app_.Clear();
  mic_stalled_ = false;
  // The streams' clocks go on measuring; only where the file stands moves.
  resync_ = true;
  resampler_.Reset();
  app_run_open_ = false;
}

void Mixer::MicrophoneChanged() {
  // Placed from the old device's last packet until the new one's rate is
  // measured; the old device's points would only tilt the fit.
  if (mic_last_) {
    mic_clock_.Restart(static_cast<std::int64_t>(mic_last_->time), mic_last_->position);
  }
  mic_stamps_ = {};
}

void Mixer::AppStreamRestarted() {
  FlushApp();
  app_last_.reset();
  app_stamps_ = {};
}

void Mixer::Reset() {
  DiscardPending();
  frames_written_ = 0;
  writes_failing_ = false;
  mic_clock_.Reset();
  app_clock_.Reset();
  mic_stamps_ = {};
  app_stamps_ = {};
  cut_ = 0;
  mic_last_.reset();
  app_last_.reset();
  app_input_end_ = 0;
}

void Mixer::KeepNewestWhileFailing() {
  const std::size_t longest = std::max(mic_.frames(), app_.frames());
  if (longest > kMaxPendingFramesWhileFailing) {
    const std::size_t excess = longest - kMaxPendingFramesWhileFailing;
    mic_.Consume(excess);
    app_.Consume(excess);
    // Frames dropped unwritten shift every later position on the timeline.
    cut_ += static_cast<double>(excess);
  }
}

Hresult Mixer::MixAndWrite(bool final) {
  if (final) FlushApp();
  const std::size_t mic_frames = mic_.frames();
  const std::size_t app_frames = app_.frames();
  if (!final) {
    // Normally the microphone paces the output. App audio far ahead of it
    // means the microphone delivers nothing: write the app audio against
    // silence until the microphone comes back, so the app stays in time in
    // the file and nothing piles up in memory.
    if (mic_frames > 0) mic_stalled_ = false;
    if (app_frames > mic_frames + kMaxAppLeadFrames) mic_stalled_ = true;
  }
  std::size_t frames = mic_frames;
  if (final || mic_stalled_) {
    frames = std::max(mic_frames, app_frames);
  } else if (app_frames < mic_frames) {
    // App audio that is due may still be on its way: its place is written
    // as silence only once it is kAppLatencyFrames overdue.
    frames =
        std::max(app_frames, mic_frames > kAppLatencyFrames ? mic_frames - kAppLatencyFrames : 0);
  }
  if (frames > app_frames && app_run_open_) {
    // The app has not delivered for longer than it is waited for: its run
    // ends here, and its last frames go out in their place. What it
    // delivers next is placed by its own time.
    FlushApp();
    frames = std::max(frames, std::min(app_.frames(), mic_frames));
  }
  while (frames > 0) {
    const std::size_t chunk_frames = std::min(frames, kMaxChunkFrames);
    const int peak = MixChunk(chunk_frames);

    const Hresult hr = WriteChunk(chunk_.data(), chunk_frames);
    if (Failed(hr)) {
      writes_failing_ = true;
      KeepNewestWhileFailing();
      return hr;
    }
    writes_failing_ = false;
    mic_.Consume(chunk_frames);
    app_.Consume(chunk_frames);
    frames -= chunk_frames;
    if (level_ != nullptr) level_->exchange(std::min(peak / 32767.0, 1.0));
  }
  return kSOk;
}

int Mixer::MixChunk(std::size_t frames) {
  const std::size_t length = frames * kChannels;
  const std::size_t mic_length = std::min(length, mic_.sample_count());
  const std::size_t app_length = std::min(length, app_.sample_count());
  const std::size_t overlap = std::min(mic_length, app_length);
  const std::int16_t* mic = mic_.samples();
  const std::int16_t* app = app_.samples();
  std::int16_t* out = chunk_.data();

  // Largest and smallest sample rather than the largest magnitude: both stay
  // in 16 bits, which keeps these loops branch-free and vectorised.
  std::int16_t high = 0;
  std::int16_t low = 0;
  MixSaturated(mic, app, out, overlap, high, low);
  // Past the shorter stream the longer one is mixed with silence.
  const std::int16_t* rest = mic_length > app_length ? mic : app;
  const std::size_t rest_end = std::max(mic_length, app_length);
  for (std::size_t i = overlap; i < rest_end; ++i) {
    const std::int16_t sample = rest[i];
    out[i] = sample;
    high = sample > high ? sample : high;
    low = sample < low ? sample : low;
  }
  if (rest_end < length) {
    std::memset(out + rest_end, 0, (length - rest_end) * sizeof(std::int16_t));
  }
  return std::max(static_cast<int>(high), -static_cast<int>(low));
}

Hresult Mixer::WriteChunk(const std::int16_t* chunk, std::size_t frames) {
  if (writer_ == nullptr || chunk == nullptr || frames == 0) return kSOk;
  const std::uint64_t time = frames_written_ * kTimeUnitsPerSecond / kSampleRate;
  const std::uint64_t duration = std::uint64_t{frames} * kTimeUnitsPerSecond / kSampleRate;
  const Hresult hr = writer_->WriteSample(chunk, frames, time, duration);
  if (Succeeded(hr)) frames_written_ += frames;
  return hr;
}

std::size_t Mixer::mic_pending_frames() const { return mic_.frames(); }
std::size_t Mixer::app_pending_frames() const { return app_.frames(); }
std::uint64_t Mixer::frames_written() const { return frames_written_; }
std::size_t Mixer::pending_capacity_bytes() const {
  return mic_.capacity_bytes() + app_.capacity_bytes();
}
double Mixer::app_rate_ratio() const { return app_clock_.rate() / mic_clock_.rate(); }
