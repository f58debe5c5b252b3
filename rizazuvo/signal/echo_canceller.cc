// Temporary pass-through until the echo canceller lands: hands the
// microphone back unchanged, in whole blocks as a filter bank would, so that
// the mixer's handling of held frames is exercised.
#include "rizazuvo/signal/echo_canceller.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t kBlockFrames = 256;
constexpr std::size_t kStereo = 2;

}  // namespace

const std::size_t EchoCanceller::kLatencyFrames = kBlockFrames - 1;

struct EchoCanceller::State {
  std::vector<std::int16_t> held;
};

EchoCanceller::EchoCanceller() : state_(std::make_unique<State>()) {}
EchoCanceller::~EchoCanceller() = default;

std::size_t EchoCanceller::Process(const std::int16_t* mic, const std::int16_t*,
                                   std::int16_t* out, std::size_t frames) {
  std::vector<std::int16_t>& held = state_->held;
  held.insert(held.end(), mic, mic + frames * kStereo);
  const std::size_t ready = held.size() / kStereo / kBlockFrames * kBlockFrames;
  std::memmove(out, held.data(), ready * kStereo * sizeof(std::int16_t));
  held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(ready * kStereo));
  return ready;
}

std::size_t EchoCanceller::Flush(std::int16_t* out) {
  const std::size_t frames = held_frames();
  std::copy(state_->held.begin(), state_->held.end(), out);
  state_->held.clear();
  return frames;
}

std::size_t EchoCanceller::held_frames() const { return state_->held.size() / kStereo; }
void EchoCanceller::DropHeld() { state_->held.clear(); }
void EchoCanceller::Reset() { state_->held.clear(); }
void EchoCanceller::ShiftReference(double) {}
