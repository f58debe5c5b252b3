// The echo canceller in the recorder, driven the way the worker drives the
// mixer: two fake devices deliver time-stamped packets on their own clocks,
// DrainCapture hands them to the mixer, MixAndWrite writes the file. The app
// device plays the far talker; the microphone hears the near talker, the
// room's noise and the echo of what the app device played, made from the
// app's own samples on the app's own clock (never from what the mixer
// placed). Each row's figures come from 1 s windows of the file against the
// known parts of the microphone's signal.
//
// The app plays on the right channel only, so that the file's left channel
// is the cleaned microphone alone (the microphone's two channels are equal);
// the room's echo level is set against that one channel.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_length.h"
#include "rizazuvo/capture/capture_platform.h"
#include "rizazuvo/capture/capture_worker.h"
#include "rizazuvo/signal/fake_media_writer.h"
#include "rizazuvo/signal/mixer.h"
#include "rizazuvo/signal/testing/echo_metrics.h"
#include "rizazuvo/signal/testing/echo_room.h"
#include "rizazuvo/signal/testing/speech.h"

namespace {

using echo_metrics::ErleDb;
using echo_metrics::Median;
using echo_metrics::Min;
using echo_metrics::NearSnrDb;

constexpr double kRate = kSampleRate;
// Capture times are true time plus this, in 100 ns units.
constexpr std::uint64_t kEpoch = 1'000'000'000;

std::int16_t Quantise(double v) {
  return static_cast<std::int16_t>(std::clamp(std::nearbyint(v * 32768.0), -32768.0, 32767.0));
}

// A capture device playing back a known signal on its own clock: 10 ms
// packets, each available a little after its last frame was captured,
// stamped with the capture time of its first frame give or take the noise.
class PlayedStream : public CaptureStream {
 public:
  PlayedStream(std::vector<std::int16_t> samples, double clock_ppm, double stamp_noise,
               double arrival_jitter, unsigned seed)
      : samples_(std::move(samples)),
        rate_(kRate * (1 + clock_ppm * 1e-6)),
        stamp_noise_(stamp_noise),
        arrival_jitter_(arrival_jitter),
        random_(seed) {}

  // Makes every packet that has arrived by true time `now` available.
  void AdvanceTo(double now) {
    while (next_ * kPacket + kPacket <= samples_.size() / 2 && Arrival(next_) <= now) {
      ready_.push_back(next_++);
    }
  }
  double next_arrival() {
    return next_ * kPacket + kPacket <= samples_.size() / 2 ? Arrival(next_) : 1e18;
  }

  Hresult Start() override { return kSOk; }
  Hresult Stop() override { return kSOk; }
  Hresult GetNextPacketSize(std::uint32_t* frames) override {
    *frames = ready_.empty() ? 0 : kPacket;
    return kSOk;
  }
  Hresult GetBuffer(const std::uint8_t** data, std::uint32_t* frames, std::uint32_t* flags,
                    std::uint64_t* device_position, std::uint64_t* time) override {
    if (ready_.empty()) return static_cast<Hresult>(0x08890001u);  // AUDCLNT_S_BUFFER_EMPTY
    const std::size_t packet = ready_.front();
    *data = reinterpret_cast<const std::uint8_t*>(samples_.data() + 2 * packet * kPacket);
    *frames = kPacket;
    *flags = packet == 0 ? kBufferFlagsDataDiscontinuity : 0;
    *device_position = packet * kPacket;
    const double noise =
        stamp_noise_ > 0 ? std::uniform_real_distribution<>(-stamp_noise_, stamp_noise_)(random_)
                         : 0;
    *time = kEpoch + static_cast<std::uint64_t>(std::llround(
                         (static_cast<double>(packet * kPacket) / rate_ + noise) * 1e7));
    return kSOk;
  }
  Hresult ReleaseBuffer(std::uint32_t) override {
    if (!ready_.empty()) ready_.pop_front();
    return kSOk;
  }

 private:
  static constexpr std::uint32_t kPacket = 480;

  double Arrival(std::size_t packet) {
    while (arrivals_.size() <= packet) {
      const double end = static_cast<double>((arrivals_.size() + 1) * kPacket) / rate_;
      const double jitter =
          arrival_jitter_ > 0 ? std::uniform_real_distribution<>(0, arrival_jitter_)(random_) : 0;
      const double last = arrivals_.empty() ? 0 : arrivals_.back();
      arrivals_.push_back(std::max(last, end + 0.002 + jitter));
    }
    return arrivals_[packet];
  }

  const std::vector<std::int16_t> samples_;
  const double rate_;
  const double stamp_noise_;
  const double arrival_jitter_;
  std::mt19937_64 random_;
  std::size_t next_ = 0;
  std::vector<double> arrivals_;
  std::deque<std::size_t> ready_;
};

struct Span {
  double from, to;  // true seconds
};

bool Inside(const std::vector<Span>& spans, double t) {
  for (const Span& s : spans) {
    if (t >= s.from && t < s.to) return true;
  }
  return false;
}

// Who talks when: far end alone, near end alone, both, and after the room
// changes the far end alone again. `scale` shortens every segment.
struct Segments {
  explicit Segments(double scale)
      : far_alone{0, 12 * scale},
        near_alone{far_alone.to, far_alone.to + 8 * scale},
        both{near_alone.to, near_alone.to + 12 * scale},
        after_change{both.to, both.to + 12 * scale} {}
  Span far_alone, near_alone, both, after_change;
  double end() const { return after_change.to; }
};

struct Row {
  std::string name;
  EchoRoomConfig room;
  bool headphones = false;
  double app_ppm = 0;
  double stamp_noise = 0;     // seconds, either way
  double arrival_jitter = 0;  // seconds
};

struct Recording {
  // The microphone's parts on its own timeline, full scale 1.0, and the
  // file's left channel: the cleaned microphone.
  std::vector<float> echo, near, mic, cleaned;
  double noise_power = 0;
};

Recording Simulate(const Row& row, const Segments& segments) {
  const double seconds = segments.end();
  const double app_rate = kRate * (1 + row.app_ppm * 1e-6);
  const auto mic_frames = static_cast<std::size_t>(seconds * kRate);
  const auto app_frames = static_cast<std::size_t>(seconds * app_rate) + 960;

  // The app device plays the far talker, on its own clock.
  const std::vector<Span> far_spans = {segments.far_alone, segments.both, segments.after_change};
  const std::vector<Span> near_spans = {segments.near_alone, segments.both};
  const auto far = Speech(Talker::kFar, app_frames, -20);
  std::vector<std::int16_t> app(2 * app_frames, 0);
  for (std::size_t k = 0; k < app_frames; ++k) {
    if (Inside(far_spans, static_cast<double>(k) / app_rate)) app[2 * k + 1] = Quantise(far[k]);
  }

  // What the room brings back, on the app's clock: a new impulse response
  // once the room changes.
  EchoRoomConfig room_config = row.room;
  room_config.echo_db += 10 * std::log10(4.0);  // the loudspeaker plays the mono mix: half
  EchoRoom room(room_config);
  std::vector<float> echo_app(2 * app_frames, 0.0f);
  if (!row.headphones) {
    const auto change = static_cast<std::size_t>(segments.after_change.from * app_rate);
    room.Play(app.data(), change, echo_app.data());
    room.ChangeImpulseResponse(row.room.seed + 100);
    room.Play(app.data() + 2 * change, app_frames - change, echo_app.data() + 2 * change);
  }
  std::vector<float> noise(2 * mic_frames);
  room.Noise(mic_frames, noise.data());
  const auto near = Speech(Talker::kNear, mic_frames, -25, 3 * kSampleRate);

  // The microphone on its own clock: the echo at the true time of each of
  // its frames, interpolated between the app's frames.
  Recording run;
  run.noise_power = room.noise_power();
  std::vector<std::int16_t> mic(2 * mic_frames);
  for (std::size_t j = 0; j < mic_frames; ++j) {
    const double at = static_cast<double>(j) * app_rate / kRate;
    const auto k = static_cast<std::size_t>(at);
    const double x = at - static_cast<double>(k);
    auto e = [&](std::size_t i) {
      return i < app_frames ? static_cast<double>(echo_app[2 * i]) : 0.0;
    };
    // Cubic through the four frames around: the echo is smooth at 48 kHz.
    const double p0 = k > 0 ? e(k - 1) : 0.0, p1 = e(k), p2 = e(k + 1), p3 = e(k + 2);
    const double echo =
        p1 +
        0.5 * x * (p2 - p0 + x * (2 * p0 - 5 * p1 + 4 * p2 - p3 + x * (3 * (p1 - p2) + p3 - p0)));
    const double voice = Inside(near_spans, static_cast<double>(j) / kRate) ? near[j] : 0.0;
    const std::int16_t sample = Quantise(voice + echo + noise[2 * j]);
    mic[2 * j] = mic[2 * j + 1] = sample;
    run.echo.push_back(static_cast<float>(echo));
    run.mic.push_back(static_cast<float>(sample / 32768.0));
    run.near.push_back(run.mic.back() - run.echo.back());
  }

  // The recorder: the worker's draining and mixing on every wake.
  PlayedStream mic_stream(std::move(mic), 0, row.stamp_noise, row.arrival_jitter, 11);
  PlayedStream app_stream(std::move(app), row.app_ppm, row.stamp_noise, row.arrival_jitter, 12);
  FakeMediaWriter writer;
  std::atomic<double> level{0};
  Mixer mixer(&writer, &level);
  double now = 0;
  // A little past the end, so that the last packets arrive.
  while (now < seconds + 0.1) {
    now = std::min({mic_stream.next_arrival(), app_stream.next_arrival(), now + 0.1});
    mic_stream.AdvanceTo(now);
    app_stream.AdvanceTo(now);
    DrainCapture(mic_stream, mixer, CaptureSource::kMicrophone);
    DrainCapture(app_stream, mixer, CaptureSource::kApp);
    mixer.MixAndWrite(false);
  }
  mixer.MixAndWrite(true);
  const auto file = writer.written_samples();
  for (std::size_t n = 0; n < file.size() / 2; ++n) run.cleaned.push_back(file[2 * n] / 32768.0f);
  return run;
}

// Full length in the optimised stage; shorter segments elsewhere
// (base/test_length.h).
double SegmentScale() { return kFullLengthTests ? 1.0 : 0.5; }


struct Figures {
  double erle_median, erle_min, near_alone_median, near_alone_min, both_median, both_min,
      both_erle_median, change_median, change_min;
};

std::size_t At(double seconds) { return static_cast<std::size_t>(seconds * kRate); }

Figures Measure(const Recording& run, const Segments& s) {
  Figures f{};
  const auto far = ErleDb(run.echo, run.near, run.cleaned, run.noise_power, At(3),
                          At(s.far_alone.to));
  f.erle_median = Median(far);
  f.erle_min = Min(far);
  // Where the near talker talks: windows quieter than -50 dBFS are pauses.
  constexpr double kTalking = 1e-5;
  // The near talker alone once the far end's echo has died away (its room
  // rings for up to half a second after the far end stops).
  const auto alone =
      NearSnrDb(run.near, run.cleaned, kTalking, At(s.near_alone.from + 2), At(s.near_alone.to));
  f.near_alone_median = Median(alone);
  f.near_alone_min = Min(alone);
  const auto both = NearSnrDb(run.near, run.cleaned, kTalking, At(s.both.from), At(s.both.to));
  f.both_median = Median(both);
  f.both_min = Min(both);
  f.both_erle_median = Median(
      ErleDb(run.echo, run.near, run.cleaned, run.noise_power, At(s.both.from), At(s.both.to)));
  f.change_median = Median(ErleDb(run.echo, run.near, run.cleaned, run.noise_power,
                                  At(s.after_change.from + 1), At(s.after_change.to)));
  f.change_min = Min(ErleDb(run.echo, run.near, run.cleaned, run.noise_power,
                            At(s.after_change.from + 2), At(s.after_change.to)));
  return f;
}

void Print(const std::string& name, const Figures& f) {
  std::printf(
      "[ echo sim ] %-32s far alone ERLE median %5.1f min %5.1f dB | near alone SNR median %5.1f "
      "min %5.1f dB | both SNR median %5.1f min %5.1f dB (ERLE %5.1f) | after the change ERLE "
      "median %5.1f min %5.1f dB\n",
      name.c_str(), f.erle_median, f.erle_min, f.near_alone_median, f.near_alone_min, f.both_median,
      f.both_min, f.both_erle_median, f.change_median, f.change_min);
}

struct Aims {
  double erle_median = 30, erle_min = 20;
  double both_median = 18, both_min = 12;
  bool change = false;  // the room change's aims apply
};

void PrintTo(const std::pair<Row, Aims>& row, std::ostream* os) { *os << row.first.name; }

class EchoSimulation : public testing::TestWithParam<std::pair<Row, Aims>> {};

TEST_P(EchoSimulation, ReachesTheAims) {
  const auto& [row, aims] = GetParam();
  const Segments segments(SegmentScale());
  const Recording run = Simulate(row, segments);
  // Every frame of the microphone is in the file (and the app's last ones after it).
  ASSERT_GE(run.cleaned.size(), run.mic.size());
  const Figures f = Measure(run, segments);
  Print(row.name, f);
  // The half-length runs under the sanitizers weigh the first, worse seconds
  // of each segment twice as much: they hold the worst windows and double
  // talk to the aims less 3 dB. The full-length runs hold the aims.
  const double margin = SegmentScale() < 1 ? 3 : 0;
  EXPECT_GE(f.erle_median, aims.erle_median);
  EXPECT_GE(f.erle_min, aims.erle_min - margin);
  EXPECT_GE(f.near_alone_median, 50);
  EXPECT_GE(f.near_alone_min, 50);
  EXPECT_GE(f.both_median, aims.both_median - margin);
  EXPECT_GE(f.both_min, aims.both_min - margin);
  if (aims.change) {
    EXPECT_GE(f.change_median, 25);
    EXPECT_GE(f.change_min, 20);
  }
}

std::vector<std::pair<Row, Aims>> Rows() {
  Row drift{"laptop, app 300 ppm, jittering", LaptopRoom(1.5)};
  drift.app_ppm = 300;
  drift.stamp_noise = 0.0005;
  drift.arrival_jitter = 0.005;
  // The aims: 30/20 dB of ERLE with the far end alone, 18/12 dB of
  // near-talker SNR in double talk (12/6 beside the loud loudspeaker).
  return {
      {{"laptop", LaptopRoom(1.5)}, {.change = true}},
      {{"bluetooth", BluetoothRoom()}, {}},
      {{"quiet room", QuietRoom()}, {}},
      {{"loud", LoudRoom(4)}, {.both_median = 12, .both_min = 6}},
      {drift, {}},
  };
}

std::string RowName(const testing::TestParamInfo<std::pair<Row, Aims>>& info) {
  std::string name;
  for (char c : info.param.first.name)
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Rooms, EchoSimulation, testing::ValuesIn(Rows()), RowName);

// With headphones nothing comes back: the microphone goes into the file as
// it came, and while only the app plays the canceller adds nothing.
TEST(EchoSimulationTest, HeadphonesLeaveTheMicrophoneAsItCame) {
  Row row{"headphones", LaptopRoom(1.5)};
  row.headphones = true;
  const Segments segments(SegmentScale());
  const Recording run = Simulate(row, segments);
  ASSERT_GE(run.cleaned.size(), run.mic.size());
  const Figures f = Measure(run, segments);
  const double added = echo_metrics::ChangeDbfs(run.mic, run.cleaned, 0, At(segments.far_alone.to));
  const double both_min =
      Min(NearSnrDb(run.mic, run.cleaned, 1e-5, At(segments.both.from), At(segments.both.to)));
  std::printf(
      "[ echo sim ] headphones: while only the app plays the canceller adds %.1f dBFS; near "
      "alone SNR min %.1f dB; both talking SNR min %.1f dB\n",
      added, f.near_alone_min, both_min);
  EXPECT_LT(added, -80);
  EXPECT_GE(f.near_alone_min, 50);
  EXPECT_GE(both_min, 50);
}

}  // namespace
