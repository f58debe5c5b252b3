// Two simulated hours of recording per case, through the worker's own
// draining and the mixer, from fake devices with their own clocks. Each
// stream carries a marker at every whole second of true time, the
// microphone on the left channel and the app on the right; the file is
// analysed as it is written for where each stream's markers land, for
// silence in the microphone's track and for dropouts in the app's.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_length.h"
#include "rizazuvo/capture/capture_worker.h"
#include "rizazuvo/capture/fake_timed_stream.h"
#include "rizazuvo/signal/mixer.h"

namespace {

constexpr double kFramesPerMs = kSampleRate / 1000.0;
constexpr double kHour = 3600;

// A run of quiet frames: exact silence (the microphone) or near silence (the
// app, whose resampled signal is never exactly zero around a dropout).
struct QuietRun {
  std::uint64_t start;
  std::uint64_t length;
};

// Finds markers and quiet runs in one channel as the frames go by.
class ChannelAnalysis {
 public:
  ChannelAnalysis(int quiet_below, std::uint64_t min_run)
      : quiet_below_(quiet_below), min_run_(min_run) {}

  void Add(std::uint64_t frame, int value) {
    // A marker is the pulse's part above this; its centre is the weighted
    // mean of that part, accurate to a small fraction of a frame.
    constexpr int kMarkerFloor = 8000;
    if (value > kMarkerFloor) {
      const double weight = value - kMarkerFloor;
      weight_ += weight;
      moment_ += weight * static_cast<double>(frame);
    } else if (weight_ > 0) {
      markers.push_back(moment_ / weight_);
      weight_ = 0;
      moment_ = 0;
    }
    if (std::abs(value) < quiet_below_) {
      if (quiet_length_ == 0) quiet_start_ = frame;
      ++quiet_length_;
    } else {
      EndRun();
    }
  }
  void EndRun() {
    if (quiet_length_ >= min_run_) quiet.push_back({quiet_start_, quiet_length_});
    quiet_length_ = 0;
  }

  std::vector<double> markers;
  std::vector<QuietRun> quiet;

 private:
  const int quiet_below_;
  const std::uint64_t min_run_;
  double weight_ = 0;
  double moment_ = 0;
  std::uint64_t quiet_start_ = 0;
  std::uint64_t quiet_length_ = 0;
};

class AnalysingWriter : public MediaWriter {
 public:
  Hresult WriteSample(const std::int16_t* samples, std::size_t frames, std::uint64_t sample_time,
                      std::uint64_t sample_duration) override {
    if (sample_time != frames_ * kTimeUnitsPerSecond / kSampleRate ||
        sample_duration != frames * kTimeUnitsPerSecond / kSampleRate || frames > kMaxChunkFrames) {
      ++bad_chunks;
    }
    for (std::size_t f = 0; f < frames; ++f) {
      mic.Add(frames_ + f, samples[2 * f]);
      app.Add(frames_ + f, samples[2 * f + 1]);
    }
    frames_ += frames;
    return kSOk;
  }
  Hresult Finalize() override {
    mic.EndRun();
    app.EndRun();
    return kSOk;
  }
  std::uint64_t frames() const { return frames_; }

  // The microphone's track is exactly silent where it lost time (24 frames:
  // longer than its tone ever stays at 0); the app's is near silent where
  // it drops out (1 ms).
  ChannelAnalysis mic{1, 24};
  ChannelAnalysis app{50, 48};
  int bad_chunks = 0;

 private:
  std::uint64_t frames_ = 0;
};

struct Simulation {
  AnalysingWriter writer;
  std::size_t max_pending_frames = 0;  // either stream, after the first minute
  std::size_t capacity_at_minute = 0;
  std::size_t max_capacity = 0;  // after the first minute
  double ratio = 0;              // the app/microphone rate the mixer measured at the end

  // Output position of the microphone's marker nearest to `frame`.
  double MicMarkerNear(double frame) const {
    const auto& m = writer.mic.markers;
    auto it = std::lower_bound(m.begin(), m.end(), frame);
    double best = it == m.end() ? -1e18 : *it;
    if (it != m.begin() && std::abs(*std::prev(it) - frame) < std::abs(best - frame))
      best = *std::prev(it);
    return best;
  }

  struct Alignment {
    double max_ms = 0;          // over the whole recording
    double max_settled_ms = 0;  // after the first 10 s
    double mean_abs_ms = 0;
    std::size_t pairs = 0;
  };
  // Each app marker against the microphone's marker of the same second.
  Alignment Align(double from_seconds = 0) const {
    Alignment a;
    double sum = 0;
    for (double app_marker : writer.app.markers) {
      if (app_marker < from_seconds * kSampleRate) continue;
      const double mic_marker = MicMarkerNear(app_marker);
      const double error = std::abs(app_marker - mic_marker) / kFramesPerMs;
      if (error > 200) continue;  // that second's microphone marker was lost
      a.max_ms = std::max(a.max_ms, error);
      if (app_marker > (from_seconds + 10) * kSampleRate)
        a.max_settled_ms = std::max(a.max_settled_ms, error);
      sum += error;
      ++a.pairs;
    }
    a.mean_abs_ms = a.pairs > 0 ? sum / static_cast<double>(a.pairs) : 0;
    return a;
  }

  // Silences in the microphone's track, but for the end of the file, where
  // the app's last packet may outlast the microphone's.
  std::vector<QuietRun> MicSilences() const {
    std::vector<QuietRun> found;
    for (const QuietRun& run : writer.mic.quiet) {
      if (run.start + run.length + kSampleRate / 10 <= writer.frames()) found.push_back(run);
    }
    return found;
  }

  // App dropouts, leaving out the first and last 100 ms and the given spans
  // of the file (in seconds of output), where the app played nothing.
  std::vector<QuietRun> Dropouts(std::vector<std::pair<double, double>> allowed = {}) const {
    std::vector<QuietRun> found;
    const std::uint64_t end = writer.frames();
    for (const QuietRun& run : writer.app.quiet) {
      if (run.start < kSampleRate / 10 || run.start + run.length + kSampleRate / 10 > end) continue;
      bool excused = false;
      for (const auto& [from, to] : allowed) {
        excused |= run.start + run.length >= from * kSampleRate && run.start <= to * kSampleRate;
      }
      if (!excused) found.push_back(run);
    }
    return found;
  }
};

void Simulate(Simulation& sim, TimedStreamModel mic_model, TimedStreamModel app_model,
              double seconds) {
  mic_model.channel = 0;
  app_model.channel = 1;
  app_model.tone_hz = 1500;
  app_model.seed = mic_model.seed + 1;
  FakeTimedStream mic(mic_model);
  FakeTimedStream app(app_model);
  std::atomic<double> level{0};
  Mixer mixer(&sim.writer, &level);
  double now = 0;
  double next_sample = 60;
  while (now < seconds) {
    // The worker wakes for either stream's packet, or after 100 ms.
    now = std::min({mic.next_arrival(), app.next_arrival(), now + 0.1});
    mic.AdvanceTo(now);
    app.AdvanceTo(now);
    DrainCapture(mic, mixer, CaptureSource::kMicrophone);
    DrainCapture(app, mixer, CaptureSource::kApp);
    mixer.MixAndWrite(false);
    if (now >= 60) {
      sim.max_pending_frames = std::max(
          {sim.max_pending_frames, mixer.mic_pending_frames(), mixer.app_pending_frames()});
      sim.max_capacity = std::max(sim.max_capacity, mixer.pending_capacity_bytes());
      if (now >= next_sample && sim.capacity_at_minute == 0)
        sim.capacity_at_minute = mixer.pending_capacity_bytes();
    }
  }
  mixer.MixAndWrite(true);
  sim.writer.Finalize();
  sim.ratio = mixer.app_rate_ratio();
}

// Simulated seconds per case: ten minutes at full length, enough for every
// case's events and for the drift to have built up many times over; two
// minutes in the other builds (base/test_length.h), which have nothing more
// to find in the later minutes. FR_SIMULATION_SECONDS asks for more (the
// test command's optimised stage runs 7200, the two hours of a long
// meeting) or less, by hand.
double CaseSeconds() {
  const char* value = std::getenv("FR_SIMULATION_SECONDS");
  if (value != nullptr) return std::atof(value);
  return kFullLengthTests ? 600 : 120;
}

void Report(const char* name, const Simulation& sim, const Simulation::Alignment& a) {
  std::printf(
      "[ timeline ] %-34s error: max %.3f ms, after 10 s %.3f ms, mean %.3f ms over %zu s; "
      "ratio %.6f; pending max %zu frames; memory %zu -> %zu bytes\n",
      name, a.max_ms, a.max_settled_ms, a.mean_abs_ms, a.pairs, sim.ratio, sim.max_pending_frames,
      sim.capacity_at_minute, sim.max_capacity);
}

std::string Describe(const std::vector<QuietRun>& runs) {
  std::string text;
  for (std::size_t i = 0; i < runs.size() && i < 5; ++i) {
    text += " at " + std::to_string(static_cast<double>(runs[i].start) / kSampleRate) + " s for " +
            std::to_string(static_cast<double>(runs[i].length) / kFramesPerMs) + " ms;";
  }
  return text;
}

TEST(TimelineSimulationTest, SameClockWithTwentyMillisecondsOfArrivalJitter) {
  TimedStreamModel mic;
  mic.arrival_jitter = 0.020;
  TimedStreamModel app;
  app.arrival_jitter = 0.020;
  Simulation sim;
  Simulate(sim, mic, app, CaseSeconds());
  const auto a = sim.Align();
  Report("same clock, 20 ms jitter", sim, a);
  EXPECT_EQ(sim.writer.bad_chunks, 0);
  EXPECT_GE(a.pairs, static_cast<std::size_t>(CaseSeconds()) - 2);
  EXPECT_LE(a.max_ms, 1.0);
  const auto dropouts = sim.Dropouts();
  EXPECT_TRUE(dropouts.empty()) << dropouts.size() << " dropouts:" << Describe(dropouts);
}

TEST(TimelineSimulationTest, AppClockThreeHundredPpmFastOrSlow) {
  for (double ppm : {300.0, -300.0}) {
    SCOPED_TRACE(ppm);
    TimedStreamModel mic;
    mic.arrival_jitter = 0.005;
    mic.stamp_noise = 0.0005;
    TimedStreamModel app;
    app.clock_ppm = ppm;
    app.arrival_jitter = 0.005;
    app.stamp_noise = 0.0005;
    Simulation sim;
    Simulate(sim, mic, app, CaseSeconds());
    const auto a = sim.Align();
    Report(ppm > 0 ? "app clock +300 ppm" : "app clock -300 ppm", sim, a);
    EXPECT_EQ(sim.writer.bad_chunks, 0);
    EXPECT_GE(a.pairs, static_cast<std::size_t>(CaseSeconds()) - 2);
    EXPECT_LE(a.max_settled_ms, 2.0);
    EXPECT_LE(a.max_ms, 10.0);
    EXPECT_NEAR(sim.ratio, 1.0 + ppm * 1e-6, 5e-6);
    const auto dropouts = sim.Dropouts();
    EXPECT_TRUE(dropouts.empty()) << dropouts.size() << " dropouts:" << Describe(dropouts);
    // Memory stays where it was after the first minute.
    EXPECT_LE(sim.max_pending_frames, kMaxChunkFrames + kAppLatencyFrames);
    EXPECT_LE(sim.max_capacity, sim.capacity_at_minute + 64 * 1024);
  }
}

TEST(TimelineSimulationTest, MicrophoneLosingHalfASecondGetsItBackAsSilence) {
  const double loss_at = std::min(kHour, CaseSeconds() / 2) + 0.3;
  TimedStreamModel mic;
  mic.lost = {{loss_at, loss_at + 0.5}};
  TimedStreamModel app;
  Simulation sim;
  Simulate(sim, mic, app, CaseSeconds());
  const auto a = sim.Align();
  Report("microphone loses 500 ms", sim, a);

  // One silence in the microphone's track, 500 ms long give or take a
  // packet, where the lost time was: 0.3 s after that second's marker.
  const auto silences = sim.MicSilences();
  ASSERT_EQ(silences.size(), 1u) << Describe(silences);
  EXPECT_NEAR(static_cast<double>(silences[0].length) / kFramesPerMs, 500.0, 10.0);
  const double marker = sim.MicMarkerNear(std::floor(loss_at) * kSampleRate);
  EXPECT_NEAR(static_cast<double>(silences[0].start), marker + 0.3 * kSampleRate, 480);
  std::printf("[ timeline ] microphone silence %.1f ms, %.1f ms after the marker before it\n",
              static_cast<double>(silences[0].length) / kFramesPerMs,
              (static_cast<double>(silences[0].start) - marker) / kFramesPerMs);
  // The app did not notice, and stays aligned after it.
  EXPECT_LE(a.max_ms, 1.0);
  EXPECT_LE(sim.Align(loss_at + 1).max_ms, 1.0);
  EXPECT_TRUE(sim.Dropouts().empty()) << Describe(sim.Dropouts());
}

TEST(TimelineSimulationTest, AppSilentForTenMinutesComesBackAtItsCaptureTime) {
  constexpr double kIdleFrom = 600.25;
  constexpr double kIdleTo = 1200.25;
  TimedStreamModel mic;
  mic.clock_ppm = 40;
  TimedStreamModel app;
  app.clock_ppm = -120;
  app.idle = {{kIdleFrom, kIdleTo}};
  Simulation sim;
  Simulate(sim, mic, app, std::max(CaseSeconds(), kIdleTo + 60));
  const auto a = sim.Align();
  Report("app silent 10 min, then playing", sim, a);

  // The app's track is quiet from the idle start to its first packet after.
  const auto quiet = sim.Dropouts();
  ASSERT_EQ(quiet.size(), 1u) << Describe(quiet);
  const QuietRun& gap = quiet[0];
  // The first packet after the idle span starts at the app's first frame
  // captured at or after kIdleTo; where that capture time is in the file
  // follows from the microphone's marker of the second before it.
  const double app_rate = 48000.0 * (1 - 120e-6);
  const double mic_rate = 48000.0 * (1 + 40e-6);
  const double first_time = std::ceil(kIdleTo * app_rate / 480) * 480 / app_rate;
  const double marker = sim.MicMarkerNear(std::floor(first_time) * mic_rate);
  const double expected = marker + (first_time - std::floor(first_time)) * mic_rate;
  const double error_ms = (static_cast<double>(gap.start + gap.length) - expected) / kFramesPerMs;
  std::printf(
      "[ timeline ] app's first frame after 10 min of nothing: %.3f ms from its capture time\n",
      error_ms);
  EXPECT_LE(std::abs(error_ms), 2.0);
  EXPECT_LE(sim.Align(kIdleTo).max_settled_ms, 2.0);
  EXPECT_LE(a.max_ms, 10.0);
}

// Time stamps that cannot be used (flagged, zero, running backwards), on top
// of jitter, noisy stamps and drift: they are placed by position and the
// alignment holds.
TEST(TimelineSimulationTest, UnusableTimeStampsArePlacedByPosition) {
  TimedStreamModel mic;
  mic.arrival_jitter = 0.010;
  mic.stamp_noise = 0.0005;
  mic.bad_stamp_every = 37;
  TimedStreamModel app;
  app.clock_ppm = 250;
  app.arrival_jitter = 0.010;
  app.stamp_noise = 0.0005;
  app.bad_stamp_every = 23;
  Simulation sim;
  Simulate(sim, mic, app, std::min(CaseSeconds(), 1800.0));
  const auto a = sim.Align();
  Report("unusable time stamps", sim, a);
  EXPECT_LE(a.max_settled_ms, 2.0);
  EXPECT_TRUE(sim.MicSilences().empty()) << Describe(sim.MicSilences());
  EXPECT_TRUE(sim.Dropouts().empty()) << Describe(sim.Dropouts());
}

}  // namespace

namespace {

// Stamps like Wine's, which are not capture times but when the sound server
// handed the packet over (up to 10 ms either way), on a microphone that
// delivers 2 % fewer frames than its stamps pass: neither is lost time, and
// the app stays with the microphone.
TEST(TimelineSimulationTest, StampsThatWanderAreNotTakenForLostTime) {
  TimedStreamModel mic;
  mic.clock_ppm = -20000;
  mic.stamp_noise = 0.010;
  mic.arrival_jitter = 0.010;
  TimedStreamModel app;
  app.stamp_noise = 0.010;
  app.arrival_jitter = 0.010;
  Simulation sim;
  Simulate(sim, mic, app, std::min(CaseSeconds(), 1800.0));
  const auto a = sim.Align();
  Report("wandering stamps, microphone -2 %", sim, a);
  EXPECT_TRUE(sim.MicSilences().empty()) << Describe(sim.MicSilences());
  EXPECT_TRUE(sim.Dropouts().empty()) << Describe(sim.Dropouts());
  EXPECT_LE(a.max_settled_ms, 3.0);
  EXPECT_NEAR(sim.ratio, 1 / 0.98, 1e-4);
}

}  // namespace
