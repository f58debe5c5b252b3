// A capture stream for long simulations: a device whose clock runs at its
// own rate, delivering packets that carry capture times and flags the way
// IAudioCaptureClient does, in simulated time. What it plays is a known
// signal on one channel: a steady tone, replaced around each whole second of
// true time by a marker pulse, so that where each second of each stream
// lands in the file can be found again.
//
// True time is in seconds from the start of the simulation; the capture
// times handed out are that time in 100 ns units, offset so that none is 0.
#pragma once

#include <cmath>
#include <cstdint>
#include <deque>
#include <numbers>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "base/status.h"
#include "rizazuvo/capture/capture_platform.h"

struct TimedStreamModel {
  struct Span {
    double from, to;  // true seconds
  };
  // The device clock is this many millionths fast against true time.
  double clock_ppm = 0;
  std::uint32_t packet_frames = 480;
  // A packet becomes available this long after its last frame was captured,
  // plus up to `arrival_jitter` more, drawn per packet.
  double arrival_delay = 0.002;
  double arrival_jitter = 0;
  // Each time stamp is off by up to this much either way, drawn per packet.
  double stamp_noise = 0;
  // Frames captured in these spans are lost (the engine's buffer overflowed);
  // the next packet is flagged as a discontinuity.
  std::vector<Span> lost;
  // No packets at all: a loopback stream while its app plays nothing.
  std::vector<Span> idle;
  // Every n-th packet (0: none) has an unusable time: flagged as an error
  // with a wild value, or 0, or earlier than the packet before, in turn.
  std::uint64_t bad_stamp_every = 0;
  // The signal: channel 0 (left) or 1 (right).
  int channel = 0;
  double tone_hz = 1000;
  double tone_amplitude = 3000;
  double marker_amplitude = 20000;
  double marker_half_width = 0.001;  // seconds
  std::uint64_t seed = 1;
};

// Capture times are true time plus this, in 100 ns units.
inline constexpr std::uint64_t kTimedStreamEpoch = 1'000'000'000;

class FakeTimedStream : public CaptureStream {
 public:
  explicit FakeTimedStream(TimedStreamModel model)
      : model_(std::move(model)),
        rate_(48000.0 * (1.0 + model_.clock_ppm * 1e-6)),
        random_(model_.seed) {}

  // Makes every packet that has arrived by true time `now` available.
  void AdvanceTo(double now) {
    if (!scheduled_) Schedule();
    while (scheduled_arrival_ <= now) {
      ready_.push_back(std::move(*scheduled_));
      Schedule();
    }
  }
  // When the next packet arrives (true seconds).
  double next_arrival() {
    if (!scheduled_) Schedule();
    return scheduled_arrival_;
  }
  // The true time at which this stream captured frame `frame`.
  double TrueTime(double frame) const { return frame / rate_; }

  Hresult Start() override { return kSOk; }
  Hresult Stop() override { return kSOk; }
  Hresult GetNextPacketSize(std::uint32_t* frames) override {
    *frames = ready_.empty() ? 0 : ready_.front().frames;
    return kSOk;
  }
  Hresult GetBuffer(const std::uint8_t** data, std::uint32_t* frames, std::uint32_t* flags,
                    std::uint64_t* device_position, std::uint64_t* time) override {
    if (ready_.empty()) return static_cast<Hresult>(0x08890001u);  // AUDCLNT_S_BUFFER_EMPTY
    const Packet& packet = ready_.front();
    *data = reinterpret_cast<const std::uint8_t*>(packet.samples.data());
    *frames = packet.frames;
    *flags = packet.flags;
    *device_position = packet.device_position;
    *time = packet.time;
    return kSOk;
  }
  Hresult ReleaseBuffer(std::uint32_t frames) override {
    if (!ready_.empty()) {
      spare_ = std::move(ready_.front().samples);
      ready_.pop_front();
    }
    return kSOk;
  }

 private:
  struct Packet {
    std::vector<std::int16_t> samples;
    std::uint32_t frames;
    std::uint32_t flags;
    std::uint64_t device_position;
    std::uint64_t time;
  };

  static bool Inside(const std::vector<TimedStreamModel::Span>& spans, double t) {
    for (const auto& span : spans) {
      if (t >= span.from && t < span.to) return true;
    }
    return false;
  }

  // Makes the next packet that will be delivered, with its arrival time.
  void Schedule() {
    scheduled_.reset();
    while (!scheduled_) Generate();
  }

  // Captures packet number `index_`: lost, idle, or scheduled.
  void Generate() {
    const std::uint64_t first = index_ * model_.packet_frames;
    const double start = TrueTime(static_cast<double>(first));
    ++index_;
    const double end = TrueTime(static_cast<double>(index_ * model_.packet_frames));
    const double jitter = model_.arrival_jitter > 0
                              ? std::uniform_real_distribution<>(0, model_.arrival_jitter)(random_)
                              : 0;
    const double arrival = std::max(last_arrival_, end + model_.arrival_delay + jitter);
    last_arrival_ = arrival;
    if (Inside(model_.lost, start)) {
      discontinuity_ = true;
      return;
    }
    if (Inside(model_.idle, start)) return;

    Packet packet;
    packet.frames = model_.packet_frames;
    packet.flags = discontinuity_ ? kBufferFlagsDataDiscontinuity : 0;
    discontinuity_ = false;
    packet.device_position = first;
    const double noise =
        model_.stamp_noise > 0
            ? std::uniform_real_distribution<>(-model_.stamp_noise, model_.stamp_noise)(random_)
            : 0;
    packet.time =
        kTimedStreamEpoch + static_cast<std::uint64_t>(std::llround((start + noise) * 1e7));
    if (model_.bad_stamp_every > 0 && index_ % model_.bad_stamp_every == 0) {
      switch ((index_ / model_.bad_stamp_every) % 3) {
        case 0:
          packet.flags |= kBufferFlagsTimestampError;
          packet.time += 36'000'000'000;  // an hour off, but flagged
          break;
        case 1:
          packet.time = 0;
          break;
        default:
          packet.time = last_time_ > 50'000 ? last_time_ - 50'000 : 1;  // 5 ms before the last
          break;
      }
    }
    if (packet.time != 0 && (packet.flags & kBufferFlagsTimestampError) == 0)
      last_time_ = packet.time;
    packet.samples = std::move(spare_);
    packet.samples.assign(std::size_t{model_.packet_frames} * 2, 0);
    Render(first, packet.samples);
    scheduled_ = std::move(packet);
    scheduled_arrival_ = arrival;
  }

  // Tone and markers for frames [first, first + packet_frames).
  void Render(std::uint64_t first, std::vector<std::int16_t>& samples) const {
    const double w = 2 * std::numbers::pi * model_.tone_hz / rate_;
    const double start = TrueTime(static_cast<double>(first));
    const double end = TrueTime(static_cast<double>(first + model_.packet_frames));
    const double marker = std::round(start);
    const bool near_marker = std::abs(start - marker) <= model_.marker_half_width + 0.011 ||
                             std::abs(end - std::round(end)) <= model_.marker_half_width + 0.011;
    // The tone's phase from the frame count, exactly, every packet.
    const double phase0 = std::fmod(static_cast<double>(first) * w, 2 * std::numbers::pi);
    double c = std::cos(phase0);
    double s = std::sin(phase0);
    const double cw = std::cos(w);
    const double sw = std::sin(w);
    for (std::uint32_t f = 0; f < model_.packet_frames; ++f) {
      double value = model_.tone_amplitude * s;
      if (near_marker) {
        const double t = TrueTime(static_cast<double>(first + f));
        const double d = t - std::round(t);
        if (std::abs(d) < model_.marker_half_width) {
          const double k = std::cos(std::numbers::pi * d / (2 * model_.marker_half_width));
          value = model_.marker_amplitude * k * k;
        }
      }
      samples[2 * f + model_.channel] = static_cast<std::int16_t>(std::lround(value));
      const double next_c = c * cw - s * sw;
      s = s * cw + c * sw;
      c = next_c;
    }
  }

  const TimedStreamModel model_;
  const double rate_;  // frames per true second
  std::mt19937_64 random_;
  std::uint64_t index_ = 0;
  double last_arrival_ = 0;
  std::optional<Packet> scheduled_;
  double scheduled_arrival_ = 0;
  bool discontinuity_ = true;  // the first packet after Start is flagged so
  std::uint64_t last_time_ = 0;
  std::deque<Packet> ready_;
  std::vector<std::int16_t> spare_;
};
