#include "rizazuvo/signal/stream_clock.h"

namespace {

constexpr double kBucketUnits = 5'000'000;   // half a second
constexpr std::size_t kWindowBuckets = 120;  // a minute
// A rate is trusted once it spans this much time; before, a few packets'
// jitter would tilt it.
constexpr double kMinimumFitSpan = 3 * kBucketUnits;

}  // namespace

StreamClock::StreamClock(double nominal_rate) : nominal_rate_(nominal_rate), rate_(nominal_rate) {}

void StreamClock::Reset() {
  rate_ = nominal_rate_;
  measured_ = false;
  anchored_ = false;
  current_ = {};
  previous_ = {};
  means_.clear();
  means_start_ = 0;
}

void StreamClock::Restart(std::int64_t time, double position) {
  anchored_ = true;
  origin_time_ = time;
  origin_position_ = position;
  last_time_ = 0;
  last_position_ = 0;
  bucket_start_ = 0;
  current_ = {};
  previous_ = {};
  means_.clear();
  means_start_ = 0;
  // The rate stays as measured; whether it is trusted for the new points is
  // decided afresh once they span enough time.
  measured_ = false;
}

void StreamClock::Observe(std::int64_t time, double position) {
  if (!anchored_) {
    Restart(time, position);
  }
  const auto t = static_cast<double>(time - origin_time_);
  const double p = position - origin_position_;
  if (current_.count > 0 && t >= bucket_start_ + kBucketUnits) {
    means_.push_back({current_.time / current_.count, current_.position / current_.count});
    if (means_.size() - means_start_ > kWindowBuckets) ++means_start_;
    if (means_start_ > kWindowBuckets) {
      means_.erase(means_.begin(), means_.begin() + static_cast<std::ptrdiff_t>(means_start_));
      means_start_ = 0;
    }
    previous_ = current_;
    current_ = {};
    Refit();
  }
  if (current_.count == 0) bucket_start_ = t;
  current_.Add(t, p);
  last_time_ = t;
  last_position_ = p;
}

void StreamClock::Refit() {
  const std::size_t n = means_.size() - means_start_;
  if (n < 2) return;
  const Mean* m = means_.data() + means_start_;
  if (m[n - 1].time - m[0].time < kMinimumFitSpan) return;
  double mean_t = 0;
  double mean_p = 0;
  for (std::size_t i = 0; i < n; ++i) {
    mean_t += m[i].time;
    mean_p += m[i].position;
  }
  mean_t /= static_cast<double>(n);
  mean_p /= static_cast<double>(n);
  double tt = 0;
  double tp = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double dt = m[i].time - mean_t;
    tt += dt * dt;
    tp += dt * (m[i].position - mean_p);
  }
  if (tt <= 0) return;
  const double slope = tp / tt;
  // A stream that stood still or ran backwards has no usable rate.
  if (!(slope > 0)) return;
  rate_ = slope;
  measured_ = true;
}

double StreamClock::PositionAt(double time) const {
  const double t = time - static_cast<double>(origin_time_);
  double ref_t = last_time_;
  double ref_p = last_position_;
  if (measured_) {
    // The last second of packets, so that one late stamp moves nothing.
    const double count = current_.count + previous_.count;
    ref_t = (current_.time + previous_.time) / count;
    ref_p = (current_.position + previous_.position) / count;
  }
  return origin_position_ + ref_p + (t - ref_t) * rate_;
}

double StreamClock::TimeAt(double position) const {
  // The inverse of PositionAt along the same line.
  const double at_origin = PositionAt(static_cast<double>(origin_time_));
  return static_cast<double>(origin_time_) + (position - at_origin) / rate_;
}
