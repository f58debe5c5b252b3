// Finds the loudspeaker's delay: how many blocks after the reference its
// echo reaches the microphone. Each block, the power of each of kBands
// bands of both signals becomes one bit (above its own running level or
// not); the bits of the microphone are compared with those of the reference
// at every lag, and the lag whose bits agree best over the last second or so
// wins. Cheap, and a near talker or a level that differs by tens of dB does
// not move it; the agreement, at the best lag and against the other lags,
// also tells whether there is an echo at all. Before the average of the
// last second or so is believed, the best lag's own blocks can already say
// that an echo is likely there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class DelayEstimator {
 public:
  static constexpr std::size_t kBands = 24;

  // Lags `min_lag`..`max_lag`-1 blocks are searched. Band powers come from
  // spectra of `bins` bins; `first_bin`..`last_bin` are split into the bands.
  DelayEstimator(std::size_t max_lag, std::size_t bins, std::size_t first_bin,
                 std::size_t last_bin, std::size_t min_lag = 0);

  void Reset();

  // One block: the power spectra of the reference and of the microphone.
  // `near_quiet`: nothing but the room's background (and any echo) is in
  // the microphone, as far as the caller can tell. A found echo is given
  // up only after several seconds of such blocks, with the reference
  // active, that do not agree with it: headphones plugged in. A near
  // talker lowers the agreement too, and that is no evidence.
  void Update(const float* reference_power, const float* mic_power, bool near_quiet = true);

  // The reference's content moved by `blocks` blocks against the echo (later
  // if positive): the lags found so far move the opposite way.
  void Shift(long blocks);

  // The best lag so far, and whether it stands out enough to say that the
  // microphone holds an echo of the reference at that lag.
  std::size_t lag() const { return lag_; }
  bool found() const { return found_; }
  // Not found yet, but the blocks the best lag has seen agree well enough
  // that an echo is likely at about lag(): this early, the reverberant echo
  // of speech often agrees best a few blocks after its direct sound.
  bool likely() const { return likely_; }

 private:
  std::uint32_t Bits(const float* power, std::vector<float>& level, const float* floor);

  std::size_t max_lag_;
  std::size_t min_lag_;
  std::vector<std::size_t> band_start_;  // kBands + 1 edges
  std::vector<float> reference_level_, mic_level_;
  std::vector<std::uint32_t> reference_bits_;  // ring of the last max_lag_ blocks
  std::vector<std::uint8_t> reference_active_;
  std::size_t newest_ = 0;
  std::vector<float> mismatch_;      // per lag, smoothed fraction of bits that differ
  std::vector<float> prior_weight_;  // per lag, the starting value's share in mismatch_
  std::vector<float> sorted_;        // scratch
  std::size_t updates_ = 0;
  std::size_t lag_ = 0;
  bool found_ = false;
  bool likely_ = false;
  std::size_t unanswered_ = 0;  // blocks of evidence that the found echo is gone
};
