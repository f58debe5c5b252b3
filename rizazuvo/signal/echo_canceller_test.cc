#include "rizazuvo/signal/echo_canceller.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <ostream>

#include <gtest/gtest.h>

#include "rizazuvo/signal/testing/echo_metrics.h"
#include "rizazuvo/signal/testing/echo_room.h"
#include "rizazuvo/signal/testing/speech.h"

namespace {

constexpr std::size_t kRate = 48000;

// Who talks when, in seconds: [from, to) spans.
struct Span {
  double from, to;
};

struct Scenario {
  std::string name;
  EchoRoomConfig room;
  double seconds = 20;
  std::vector<Span> far;
  std::vector<Span> near;
  double far_dbfs = -20;
  double near_dbfs = -25;
  double change_at = -1;  // seconds; a new impulse response from then on
  bool headphones = false;  // no echo at all
  std::size_t call_frames = 480;
};

struct Signals {
  // Per microphone channel 0 (and 1 when distinct), full scale 1.0.
  std::vector<float> echo, near, mic, cleaned;
  std::vector<float> echo1, near1, cleaned1;
  double noise_power = 0;
};

float Gate(const std::vector<Span>& spans, std::size_t i) {
  const double t = static_cast<double>(i) / kRate;
  for (const auto& s : spans)
    if (t >= s.from && t < s.to) return 1.0f;
  return 0.0f;
}

std::int16_t Quantise(float v) {
  return static_cast<std::int16_t>(std::clamp(std::nearbyint(v * 32768.0f), -32768.0f, 32767.0f));
}

Signals Simulate(const Scenario& scenario, EchoCanceller& canceller) {
  const auto frames = static_cast<std::size_t>(scenario.seconds * kRate);
  const auto far = Speech(Talker::kFar, frames, scenario.far_dbfs);
  const auto near = Speech(Talker::kNear, frames, scenario.near_dbfs, 3 * kRate);
  std::vector<std::int16_t> app(2 * frames), mic(2 * frames), out(2 * frames);
  for (std::size_t i = 0; i < frames; ++i)
    app[2 * i] = app[2 * i + 1] = Quantise(far[i] * Gate(scenario.far, i));
  EchoRoom room(scenario.room);
  std::vector<float> echo(2 * frames, 0.0f), noise(2 * frames);
  const auto change = static_cast<std::size_t>(scenario.change_at * kRate);
  if (!scenario.headphones) {
    if (scenario.change_at > 0) {
      room.Play(app.data(), change, echo.data());
      room.ChangeImpulseResponse(scenario.room.seed + 100);
      room.Play(app.data() + 2 * change, frames - change, echo.data() + 2 * change);
    } else {
      room.Play(app.data(), frames, echo.data());
    }
  }
  room.Noise(frames, noise.data());
  Signals run;
  run.noise_power = room.noise_power();
  for (std::size_t i = 0; i < 2 * frames; ++i)
    mic[i] = Quantise(near[i / 2] * Gate(scenario.near, i / 2) + echo[i] + noise[i]);

  std::size_t written = 0;
  for (std::size_t done = 0; done < frames; done += scenario.call_frames) {
    const std::size_t n = std::min(scenario.call_frames, frames - done);
    written += canceller.Process(mic.data() + 2 * done, app.data() + 2 * done,
                                 out.data() + 2 * written, n);
    EXPECT_LE(canceller.held_frames(), EchoCanceller::kLatencyFrames);
  }
  std::vector<std::int16_t> rest(2 * EchoCanceller::kLatencyFrames);
  const std::size_t flushed = canceller.Flush(rest.data());
  std::copy(rest.begin(), rest.begin() + 2 * flushed, out.begin() + 2 * written);
  written += flushed;
  EXPECT_EQ(written, frames);
  EXPECT_EQ(canceller.held_frames(), 0u);

  for (std::size_t i = 0; i < frames; ++i) {
    const float m0 = mic[2 * i] / 32768.0f, m1 = mic[2 * i + 1] / 32768.0f;
    run.mic.push_back(m0);
    run.echo.push_back(echo[2 * i]);
    run.near.push_back(m0 - echo[2 * i]);
    run.cleaned.push_back(out[2 * i] / 32768.0f);
    run.echo1.push_back(echo[2 * i + 1]);
    run.near1.push_back(m1 - echo[2 * i + 1]);
    run.cleaned1.push_back(out[2 * i + 1] / 32768.0f);
  }
  return run;
}

// Seconds of each case: shorter under the sanitizers, whose slowdown the
// figures do not need.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define FR_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FR_SANITIZED 1
#endif

EchoRoomConfig Laptop() {
  EchoRoomConfig room;
  room.delay_ms = 25;
  room.rt60_s = 0.3;
  room.echo_db = -3;
  room.drive = 1.5;
  return room;
}
EchoRoomConfig Bluetooth() {
  EchoRoomConfig room;
  room.delay_ms = 190;
  room.rt60_s = 0.35;
  room.echo_db = -6;
  room.seed = 2;
  return room;
}
EchoRoomConfig QuietRoom() {
  EchoRoomConfig room;
  room.delay_ms = 12;
  room.rt60_s = 0.15;
  room.echo_db = -15;
  room.noise_dbfs = -85;
  room.seed = 3;
  return room;
}
EchoRoomConfig Loud() {
  EchoRoomConfig room;
  room.delay_ms = 40;
  room.rt60_s = 0.5;
  room.echo_db = 0;
  room.drive = 4;
  room.seed = 4;
  return room;
}

struct Aims {
  double erle_median = 0, erle_min = 0;       // far end alone, from `erle_from` s
  double erle_from = 3;
  double near_median = 0, near_min = 0;       // where the near talker talks
  double near_from = 0, near_to = 1e9;
  double max_change_dbfs = 0;                 // 0: not checked
};

struct Case {
  Scenario scenario;
  Aims aims;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.scenario.name; }

std::vector<Case> Cases() {
  std::vector<Case> cases;
  const double s = 20;
  for (auto [name, room] : {std::pair{"laptop", Laptop()}, std::pair{"bluetooth", Bluetooth()},
                            std::pair{"quiet room", QuietRoom()}, std::pair{"loud", Loud()}}) {
    Case far_alone;
    far_alone.scenario.name = std::string(name) + ", far end alone";
    far_alone.scenario.room = room;
    far_alone.scenario.seconds = s;
    far_alone.scenario.far = {{0, s}};
    far_alone.aims.erle_median = 30;
    far_alone.aims.erle_min = 20;
    cases.push_back(far_alone);

    Case both;
    both.scenario.name = std::string(name) + ", both talking";
    both.scenario.room = room;
    both.scenario.seconds = s;
    both.scenario.far = {{0, s}};
    both.scenario.near = {{8, s}};
    both.aims.erle_median = 30;
    both.aims.erle_min = 20;
    both.aims.erle_from = 3;
    both.aims.near_from = 8;
    const bool loud = std::string(name) == "loud";
    both.aims.near_median = loud ? 12 : 18;
    both.aims.near_min = loud ? 6 : 12;
    cases.push_back(both);
  }
  {
    Case near_alone;
    near_alone.scenario.name = "laptop, near talker alone";
    near_alone.scenario.room = Laptop();
    near_alone.scenario.seconds = s;
    near_alone.scenario.far = {{0, 6}};
    near_alone.scenario.near = {{8, s}};
    near_alone.aims.near_from = 8;
    near_alone.aims.near_median = 50;
    near_alone.aims.near_min = 50;
    cases.push_back(near_alone);
  }
  {
    Case change;
    change.scenario.name = "laptop, the room changes";
    change.scenario.room = Laptop();
    change.scenario.seconds = s;
    change.scenario.far = {{0, s}};
    change.scenario.change_at = 10;
    change.aims.erle_from = 11;
    change.aims.erle_median = 25;
    change.aims.erle_min = 20;  // from 12 s, checked below
    cases.push_back(change);
  }
  {
    Case headphones;
    headphones.scenario.name = "headphones";
    headphones.scenario.headphones = true;
    headphones.scenario.seconds = s;
    headphones.scenario.far = {{0, 10}};
    headphones.scenario.near = {{10, s}};
    headphones.aims.near_from = 10;
    headphones.aims.near_median = 50;
    headphones.aims.near_min = 50;
    headphones.aims.max_change_dbfs = -80;
    cases.push_back(headphones);
  }
  return cases;
}

class EchoCancellerRooms : public testing::TestWithParam<Case> {};

TEST_P(EchoCancellerRooms, ReachesTheAims) {
  const Case& c = GetParam();
  EchoCanceller canceller;
  const Signals run = Simulate(c.scenario, canceller);
  const std::size_t end = run.mic.size();
  using namespace echo_metrics;
  const auto at = [](double seconds) { return static_cast<std::size_t>(seconds * kRate); };
  std::string figures;
  if (c.aims.erle_median > 0) {
    // ERLE where the far end is alone.
    const double until = c.scenario.near.empty() ? c.scenario.seconds : c.scenario.near[0].from;
    const auto erle = ErleDb(run.echo, run.near, run.cleaned, run.noise_power,
                             at(c.aims.erle_from), at(until));
    figures += "ERLE median " + std::to_string(Median(erle)) + " min " + std::to_string(Min(erle));
    ASSERT_FALSE(erle.empty());
    EXPECT_GE(Median(erle), c.aims.erle_median) << c.scenario.name;
    const std::size_t min_from = c.scenario.change_at > 0 ? at(c.scenario.change_at + 2) : at(c.aims.erle_from);
    EXPECT_GE(Min(ErleDb(run.echo, run.near, run.cleaned, run.noise_power, min_from, at(until))),
              c.aims.erle_min)
        << c.scenario.name;
  }
  if (c.aims.near_median > 0) {
    const auto snr = NearSnrDb(run.near, run.cleaned, 1e-5, at(c.aims.near_from), end);
    figures += " near SNR median " + std::to_string(Median(snr)) + " min " + std::to_string(Min(snr));
    ASSERT_FALSE(snr.empty());
    EXPECT_GE(Median(snr), c.aims.near_median) << c.scenario.name;
    EXPECT_GE(Min(snr), c.aims.near_min) << c.scenario.name;
  }
  if (c.aims.max_change_dbfs < 0) {
    const double change = ChangeDbfs(run.mic, run.cleaned, 0, at(c.scenario.far[0].to));
    figures += " change while the app plays " + std::to_string(change) + " dBFS";
    EXPECT_LT(change, c.aims.max_change_dbfs);
  }
  std::printf("[ echo ] %-32s %s\n", c.scenario.name.c_str(), figures.c_str());
}

INSTANTIATE_TEST_SUITE_P(Table, EchoCancellerRooms, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (char ch : info.param.scenario.name)
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

}  // namespace
