#include "rizazuvo/signal/testing/speech.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <string>

namespace {

constexpr double kRate = 48000;

std::uint32_t Le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t Le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::vector<float> Resample(const std::vector<float>& in, std::uint32_t in_rate) {
  // out_rate / in_rate = up / down in lowest terms: output n sits at input
  // position n * down / up, whose fraction is one of `up` phases.
  const auto out_rate = static_cast<std::uint32_t>(kRate);
  std::uint32_t a = in_rate, b = out_rate;
  while (b != 0) {
    const std::uint32_t r = a % b;
    a = b;
    b = r;
  }
  const std::uint64_t up = out_rate / a, down = in_rate / a;
  // Cut off a little below the lower Nyquist frequency.
  const double cutoff = 0.45 * std::min<double>(in_rate, kRate) / in_rate;  // per input sample
  constexpr int kHalf = 24;
  std::vector<float> table(up * 2 * kHalf);
  for (std::uint64_t phase = 0; phase < up; ++phase) {
    const double fraction = static_cast<double>(phase) / static_cast<double>(up);
    for (int j = 0; j < 2 * kHalf; ++j) {
      const double d = fraction + kHalf - 1 - j;  // distance from input base - kHalf + 1 + j
      const double x = 2.0 * cutoff * d;
      const double sinc =
          std::abs(x) < 1e-12 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
      const double window = 0.5 + 0.5 * std::cos(std::numbers::pi * d / kHalf);
      table[phase * 2 * kHalf + static_cast<std::uint64_t>(j)] =
          static_cast<float>(2.0 * cutoff * sinc * window);
    }
  }
  const std::size_t out_size = in.size() * up / down;
  std::vector<float> out(out_size);
  for (std::size_t n = 0; n < out_size; ++n) {
    const std::uint64_t position = n * down;
    const auto base = static_cast<long>(position / up);
    const float* taps = &table[(position % up) * 2 * kHalf];
    float sum = 0;
    for (int j = 0; j < 2 * kHalf; ++j) {
      const long k = base - kHalf + 1 + j;
      if (k >= 0 && k < static_cast<long>(in.size())) sum += in[static_cast<std::size_t>(k)] * taps[j];
    }
    out[n] = sum;
  }
  return out;
}

std::vector<float> Load(const char* name) {
  const std::string path = std::string(FR_SPEECH_DIR) + "/" + name;
  std::vector<float> samples = ReadWavAt48k(path.c_str());
  if (samples.empty()) throw std::runtime_error("cannot read speech " + path);
  float peak = 0;
  for (float v : samples) peak = std::max(peak, std::abs(v));
  for (float& v : samples) v /= peak;
  return samples;
}

}  // namespace

std::vector<float> ReadWavAt48k(const char* path) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return {};
  std::vector<unsigned char> bytes;
  unsigned char buffer[65536];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
    bytes.insert(bytes.end(), buffer, buffer + got);
  std::fclose(file);
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return {};
  std::size_t pos = 12;
  unsigned channels = 0, bits = 0;
  std::uint32_t rate = 0;
  while (pos + 8 <= bytes.size()) {
    const std::uint32_t size = Le32(&bytes[pos + 4]);
    const unsigned char* body = &bytes[pos + 8];
    const std::size_t available = bytes.size() - pos - 8;
    if (std::memcmp(&bytes[pos], "fmt ", 4) == 0 && available >= 16) {
      channels = Le16(body + 2);
      rate = Le32(body + 4);
      bits = Le16(body + 14);
    } else if (std::memcmp(&bytes[pos], "data", 4) == 0) {
      if (channels == 0 || bits != 16 || rate == 0) return {};
      // A writer that streams may leave the size unset: take what is there.
      const std::size_t length = std::min<std::size_t>(size, available);
      const std::size_t frames = length / (2 * channels);
      std::vector<float> in(frames);
      for (std::size_t i = 0; i < frames; ++i)
        in[i] = static_cast<float>(static_cast<std::int16_t>(Le16(body + 2 * channels * i))) /
                32768.0f;
      return Resample(in, rate);
    }
    pos += 8 + size + (size & 1u);
  }
  return {};
}

bool WriteWav48k(const char* path, const std::int16_t* samples, std::size_t frames,
                 unsigned channels) {
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return false;
  const auto data_bytes = static_cast<std::uint32_t>(frames * channels * 2);
  unsigned char header[44];
  const auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) header[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  const auto put16 = [&](std::size_t at, std::uint16_t v) {
    header[at] = static_cast<unsigned char>(v);
    header[at + 1] = static_cast<unsigned char>(v >> 8);
  };
  std::memcpy(header, "RIFF", 4);
  put32(4, 36 + data_bytes);
  std::memcpy(header + 8, "WAVEfmt ", 8);
  put32(16, 16);
  put16(20, 1);  // PCM
  put16(22, static_cast<std::uint16_t>(channels));
  put32(24, 48000);
  put32(28, 48000 * channels * 2);
  put16(32, static_cast<std::uint16_t>(channels * 2));
  put16(34, 16);
  std::memcpy(header + 36, "data", 4);
  put32(40, data_bytes);
  bool ok = std::fwrite(header, 1, sizeof header, file) == sizeof header;
  // Little-endian on every platform the tests run on.
  ok = ok && std::fwrite(samples, 2, frames * channels, file) == frames * channels;
  return std::fclose(file) == 0 && ok;
}

const std::vector<float>& TalkerRecording(Talker talker) {
  static const std::vector<float> far = Load("far_talker.wav");
  static const std::vector<float> near = Load("near_talker.wav");
  return talker == Talker::kFar ? far : near;
}

const std::vector<float>& VoiceRecording(Voice voice) {
  static const std::vector<float> voices[] = {Load("festival_kal.wav"), Load("flite_slt.wav"),
                                              Load("festival_slt.wav"), Load("flite_awb.wav")};
  return voices[static_cast<int>(voice)];
}

namespace {

std::vector<float> Loop(const std::vector<float>& recording, std::size_t frames,
                        double level_dbfs, std::size_t offset) {
  double energy = 0;
  for (float v : recording) energy += static_cast<double>(v) * v;
  const double rms = std::sqrt(energy / static_cast<double>(recording.size()));
  const auto gain = static_cast<float>(std::pow(10.0, level_dbfs / 20.0) / rms);
  std::vector<float> out(frames);
  for (std::size_t i = 0; i < frames; ++i)
    out[i] = gain * recording[(offset + i) % recording.size()];
  return out;
}

}  // namespace

std::vector<float> Speech(Talker talker, std::size_t frames, double level_dbfs,
                          std::size_t offset) {
  return Loop(TalkerRecording(talker), frames, level_dbfs, offset);
}

std::vector<float> VoiceSpeech(Voice voice, std::size_t frames, double level_dbfs,
                               std::size_t offset) {
  return Loop(VoiceRecording(voice), frames, level_dbfs, offset);
}
