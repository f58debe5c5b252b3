// Where a capture stream's frames fall in time, learnt from the capture time
// and frame position of each of its packets. The rate (frames per time
// unit) is measured by a least-squares fit over the last minute, so that the
// jitter of single time stamps does not move it; the position at a given
// time is taken from the last second of packets along that rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class StreamClock {
 public:
  // Times are in 100 ns units (capture time stamps); `nominal_rate` is the
  // rate assumed until one is measured, in frames per time unit.
  explicit StreamClock(double nominal_rate);

  // Forgets everything, the measured rate included.
  void Reset();
  // Forgets the packets seen so far but keeps the measured rate: from now on
  // `time` is at `position` until new packets say otherwise.
  void Restart(std::int64_t time, double position);
  // One packet: its first frame, at `position`, was captured at `time`.
  void Observe(std::int64_t time, double position);

  // Whether anything (a packet or a Restart) placed the stream in time.
  bool anchored() const { return anchored_; }
  double PositionAt(double time) const;
  double TimeAt(double position) const;
  // Frames per time unit: measured, or the last measured, or the nominal.
  double rate() const { return rate_; }
  bool rate_measured() const { return measured_; }

 private:
  struct Sums {
    double count = 0;
    double time = 0;      // sum of times relative to origin_time_
    double position = 0;  // sum of positions relative to origin_position_
    void Add(double t, double p) {
      count += 1;
      time += t;
      position += p;
    }
  };
  struct Mean {
    double time;
    double position;
  };

  void Refit();

  const double nominal_rate_;
  double rate_;
  bool measured_ = false;
  bool anchored_ = false;
  // Sums and means are kept relative to this point, so that hours of time
  // stamps lose no precision.
  std::int64_t origin_time_ = 0;
  double origin_position_ = 0;
  // The newest point (relative), the reference until a rate is measured.
  double last_time_ = 0;
  double last_position_ = 0;
  // Packets are averaged per half second; the means of the last minute are
  // what the rate is fitted to.
  double bucket_start_ = 0;
  Sums current_;
  Sums previous_;
  std::vector<Mean> means_;  // oldest first
  std::size_t means_start_ = 0;
};
