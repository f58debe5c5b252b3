// The linear model of the room: a partitioned-block frequency-domain
// adaptive filter (overlap-save, blocks of kBlock samples, partitions of
// kBlock taps) on the reference delayed by a bulk delay. Two filters run on
// the same reference: a background one that adapts every block, and a
// foreground one that does not adapt and whose output
// is used. The background's gain per bin and partition is a Kalman gain
// (diagonal state-space model of the room, prior from a reverberant decay):
// fast on speech, and small by itself while a near talker fills the error.
// The background is copied to the foreground when its error is
// clearly smaller for a while, unless it is kept (double talk); when double
// talk makes the background diverge, it is put back to the foreground. So
// the output never diverges, and a changed room is learnt at the
// background's speed.
#pragma once

#include <cstddef>
#include <vector>

#include "rizazuvo/signal/real_fft.h"

// Spectra of the reference, one per block, each of the frame [previous
// block, this block] without a window; the newest is at age 0.
class ReferenceHistory {
 public:
  static constexpr std::size_t kBlock = 128;
  static constexpr std::size_t kFftSize = 2 * kBlock;
  static constexpr std::size_t kBins = kFftSize / 2 + 1;

  explicit ReferenceHistory(std::size_t depth);
  void Clear();
  // One block of reference samples; its spectrum becomes age 0.
  void Push(const float* block);

  std::size_t depth() const { return depth_; }
  const float* re(std::size_t age) const { return &re_[Slot(age) * kBins]; }
  const float* im(std::size_t age) const { return &im_[Slot(age) * kBins]; }
  // |X|^2 of the newest spectrum.
  const float* power() const { return power_.data(); }
  float block_energy() const { return block_energy_; }

 private:
  std::size_t Slot(std::size_t age) const { return (newest_ + depth_ - age) % depth_; }

  std::size_t depth_;
  RealFft fft_{kFftSize};
  std::vector<float> re_, im_;
  std::vector<float> power_ = std::vector<float>(kBins);
  std::vector<float> frame_ = std::vector<float>(kFftSize);
  std::size_t newest_ = 0;
  float block_energy_ = 0;
};

class AdaptiveFilter {
 public:
  static constexpr std::size_t kBlock = ReferenceHistory::kBlock;
  static constexpr std::size_t kFftSize = ReferenceHistory::kFftSize;
  static constexpr std::size_t kBins = ReferenceHistory::kBins;

  explicit AdaptiveFilter(std::size_t partitions);

  // Forgets the room: both filters to zero.
  void Reset();

  // One block of the microphone: writes the foreground's echo estimate and
  // error (mic - echo). `bulk` is the bulk delay in blocks; the reference
  // must hold at least bulk + partitions spectra. The background adapts
  // only when `adapt`.
  void Process(const ReferenceHistory& reference, std::size_t bulk, const float* mic,
               float* echo, float* error, bool adapt);

  // While kept, the background never takes the foreground's place: in
  // double talk an error smaller than the foreground's can be a background
  // that has begun to cancel the near talker.
  void KeepForeground(bool keep) { keep_foreground_ = keep; }

  // The bulk delay grows by `blocks` (may be negative): the taps move so
  // that the model of the room stays where it was.
  void MoveBulk(long blocks);
  // The whole model moves `samples` earlier (negative: later); a fraction
  // of a sample too.
  void Advance(double samples);

  // The echo became `gain` times as loud (a volume turned down after the
  // reference was taken, headphones plugged in): the foreground follows at
  // once, instead of over the seconds the background takes to learn it.
  // The background goes on learning as before.
  void ScaleForeground(float gain);

  // The foreground's echo of another reference (same layout) through its
  // first `partitions` partitions: one block to `echo`.
  void Predict(const ReferenceHistory& reference, std::size_t bulk, std::size_t partitions,
               float* echo);

  // The foreground removes at least 5 dB of the microphone's power (over
  // the last few blocks): it models the room, so what is left of the echo
  // is what it cannot model.
  bool Cancelling() const { return fg_error_energy_ < 0.3 * mic_energy_; }

  // The error has lately (within about a second of reference) been coherent
  // with the reference beyond what a converged model leaves: a room not
  // modelled yet, never a near talker.
  bool Relearning() const { return relearn_hold_ > 0; }
  // The reference has been silent for over a second (the canceller idled):
  // what the error showed before is stale, and a room that changed shows
  // itself again within a tenth of a second of the app's next sound.
  void EndRelearning() { relearn_hold_ = 0; }

  std::size_t partitions() const { return partitions_; }

 private:
  struct Filter {
    std::vector<float> re, im;  // partitions x kBins
  };
  void Filtering(const Filter& filter, const ReferenceHistory& reference, std::size_t bulk,
                 const float* mic, float* echo, float* error);
  void Constrain(Filter& filter, std::size_t partition);
  // Moves one filter `samples` earlier: exactly, or by turning each
  // partition's phase (approximate at the partitions' edges).
  void Resample(Filter& filter, double samples);
  void Rotate(Filter& filter, double samples);

  std::size_t partitions_;
  RealFft fft_{kFftSize};
  Filter foreground_, background_;
  std::vector<float> acc_re_ = std::vector<float>(kBins), acc_im_ = std::vector<float>(kBins);
  std::vector<float> frame_ = std::vector<float>(kFftSize);
  std::vector<float> err_re_ = std::vector<float>(kBins), err_im_ = std::vector<float>(kBins);
  std::vector<float> padded_;  // the response in the time domain, while it moves
  std::vector<float> input_power_ = std::vector<float>(kBins);
  std::vector<float> error_power_ = std::vector<float>(kBins);
  std::vector<float> variance_;  // partitions x kBins, of the background's taps
  std::vector<float> prior_;     // per partition
  std::vector<float> bg_echo_ = std::vector<float>(kBlock), bg_error_ = std::vector<float>(kBlock);
  std::size_t constrain_next_ = 0;
  // Cross- and auto-spectra of the background's error and the reference at
  // the model's strongest partition, for the share of the error that is
  // still the reference (a changed room) rather than a near talker.
  std::vector<float> sxe_re_ = std::vector<float>(kBins), sxe_im_ = std::vector<float>(kBins);
  std::vector<float> sxx_ = std::vector<float>(kBins), see_ = std::vector<float>(kBins);
  std::vector<float> partition_energy_;
  std::size_t strongest_ = 0;
  float coherent_share_ = 0;
  int relearn_hold_ = 0;  // adapting blocks Relearning() still holds
  // Smoothed error energies of both filters and of the microphone.
  double fg_error_energy_ = 0, bg_error_energy_ = 0, mic_energy_ = 0;
  int better_blocks_ = 0;
  bool keep_foreground_ = false;
  int worse_blocks_ = 0;
};
