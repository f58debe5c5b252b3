#include "rizazuvo/signal/testing/speech.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// What the tests keep for listening reads back as written: the first
// channel, at 48000 Hz (through the reader's low-pass, which a 440 Hz tone
// passes unchanged).
TEST(Speech, WavWrittenReadsBack) {
  const std::string folder = std::string(FR_TEST_ARTIFACTS_DIR) + "/speech_test";
  std::filesystem::create_directories(folder);
  const std::string path = folder + "/round_trip.wav";
  std::vector<std::int16_t> samples(2 * 4800);
  for (std::size_t i = 0; i < samples.size() / 2; ++i) {
    samples[2 * i] = static_cast<std::int16_t>(16000 * std::sin(2 * std::numbers::pi * 440 * i / 48000.0));
    samples[2 * i + 1] = static_cast<std::int16_t>(-samples[2 * i] / 2);
  }
  ASSERT_TRUE(WriteWav48k(path.c_str(), samples.data(), samples.size() / 2, 2));
  const auto read = ReadWavAt48k(path.c_str());
  ASSERT_EQ(read.size(), samples.size() / 2);
  for (std::size_t i = 48; i + 48 < read.size(); i += 97)
    EXPECT_NEAR(read[i] * 32768.0f, samples[2 * i], 100.0f) << i;
  std::filesystem::remove_all(folder);
}

// Every voice is there, and each is speech of some length.
TEST(Speech, EveryVoiceSpeaks) {
  for (Voice v : {Voice::kFestivalKal, Voice::kFliteSlt, Voice::kFestivalSlt, Voice::kFliteAwb})
    EXPECT_GT(VoiceRecording(v).size(), 48000u * 20) << static_cast<int>(v);
}

}  // namespace
