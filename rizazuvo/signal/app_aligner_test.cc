#include "rizazuvo/signal/app_aligner.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr std::uint64_t kT0 = 50'000'000'000;  // some hours after boot, in 100 ns
constexpr std::size_t kPacket = 480;

// Both streams on one clock with exact stamps, placed as the mixer places
// them; the app's pending audio can be disturbed in between.
struct Streams {
  void Packets(int count) {
    const std::vector<std::int16_t> samples(kPacket * 2, 100);
    for (int i = 0; i < count; ++i, ++packets_) {
      const CapturedPacket packet{samples.data(), kPacket, 0, kT0 + packets_ * 100'000};
      mic.Append(nullptr, timeline.PlaceMic(packet, static_cast<double>(mic.frames())));
      mic.Append(packet.samples, packet.frames);
      const auto placement =
          timeline.PlaceApp(packet, static_cast<double>(mic.frames()),
                            static_cast<double>(app.frames()), aligner.run_open());
      if (placement.place == Timeline::AppPlace::kNewRun) {
        aligner.EndRun(app);
        aligner.StartRun(packet.time, placement.input_position, timeline, app, 0);
      }
      timeline.AppPlaced(packet, placement.input_position);
      aligner.AddToRun(packet, timeline, app, 0);
      for (const auto& c : aligner.TakeCorrections()) corrections += c.frames;
    }
  }

  Timeline timeline;
  AppAligner aligner;
  PendingAudio mic;
  PendingAudio app;
  std::uint64_t packets_ = 0;
  double corrections = 0;
};

// The app's audio is put `displaced` frames off its place (later: more
// pending than its stamps allow); the aligner puts it right and reports
// each frame it moved it by.
TEST(AppAlignerTest, EveryCorrectionOfThePlaceIsReported) {
  struct Case {
    const char* what;
    long displaced;
  };
  for (const Case& c : {Case{"20 ms late: a skip", 960}, Case{"20 ms early: silence", -960},
                        Case{"1 ms late: steered", 48}, Case{"1 ms early: steered", -48}}) {
    SCOPED_TRACE(c.what);
    Streams s;
    s.Packets(500);  // 5 s: the rates are measured
    s.corrections = 0;
    if (c.displaced > 0) {
      s.app.Append(nullptr, static_cast<std::size_t>(c.displaced));
    } else {
      s.app.Shrink(static_cast<std::size_t>(-c.displaced));
    }
    s.Packets(1500);  // 15 s: even steering has settled
    EXPECT_NEAR(s.corrections, -static_cast<double>(c.displaced), 2.0);
    // Where the app's audio ends again matches the microphone's.
    EXPECT_NEAR(static_cast<double>(s.app.frames()), static_cast<double>(s.mic.frames()),
                Resampler::kTaps);
  }
}

TEST(AppAlignerTest, AnAppInPlaceIsNotCorrected) {
  Streams s;
  s.Packets(2000);
  EXPECT_NEAR(s.corrections, 0.0, 0.5);
}

}  // namespace
