#include "rizazuvo/signal/microphone_cleaner.h"

#include <algorithm>
#include <cmath>
#include <cstring>

void MicrophoneCleaner::Schedule(Event event) {
  const auto after = std::upper_bound(events_.begin(), events_.end(), event.at,
                                      [](std::uint64_t at, const Event& e) { return at < e.at; });
  events_.insert(after, event);
}

void MicrophoneCleaner::Apply(const Event& event) {
  if (event.new_room) {
    // The frames of the old room come out first, cleaned as before.
    FlushCanceller();
    canceller_.Reset();
  } else {
    canceller_.ShiftReference(event.shift);
  }
}

void MicrophoneCleaner::ApplyDue() {
  std::size_t due = 0;
  while (due < events_.size() && events_[due].at <= taken_) Apply(events_[due++]);
  events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(due));
}

const std::int16_t* MicrophoneCleaner::Input(const PendingAudio& pending, std::size_t from,
                                             std::size_t frames,
                                             std::vector<std::int16_t>& scratch) {
  const std::size_t available = pending.frames();
  if (from + frames <= available) return pending.samples() + from * kChannels;
  if (from >= available) return nullptr;
  scratch.assign(frames * kChannels, 0);
  std::memcpy(scratch.data(), pending.samples() + from * kChannels,
              (available - from) * kChannels * sizeof(std::int16_t));
  return scratch.data();
}

void MicrophoneCleaner::NoteEcho(const std::int16_t* app, std::size_t frames) {
  if (app == nullptr) return;
  const std::size_t count = frames * kChannels;
  std::size_t first = 0;
  while (first < count && app[first] == 0) ++first;
  if (first == count) return;
  std::size_t last = count - 1;
  while (app[last] == 0) --last;
  const std::uint64_t from = taken_ + first / kChannels;
  const std::uint64_t to = taken_ + last / kChannels + 1 + kEchoSpanFrames;
  if (!echo_spans_.empty() && from <= echo_spans_.back().to) {
    echo_spans_.back().to = std::max(echo_spans_.back().to, to);
  } else {
    echo_spans_.push_back({from, to});
  }
}

bool MicrophoneCleaner::EchoPossible(std::uint64_t frame, std::uint64_t* until) const {
  for (const Span& span : echo_spans_) {
    if (frame < span.from) {
      *until = span.from;
      return false;
    }
    if (frame < span.to) {
      *until = span.to;
      return true;
    }
  }
  *until = UINT64_MAX;
  return false;
}

void MicrophoneCleaner::MakeReady(const std::int16_t* cleaned, std::uint64_t first,
                                  std::size_t count) {
  const std::uint64_t cleaned_end = first + count;
  while (ready_end_ < taken_) {
    std::uint64_t until = 0;
    const bool echo = EchoPossible(ready_end_, &until);
    std::uint64_t end = std::min(until, taken_);
    if (echo) {
      // The canceller's output, once it has come out.
      end = std::min(end, cleaned_end);
      if (end <= ready_end_) break;
      const auto frames = static_cast<std::size_t>(end - ready_end_);
      std::int16_t* out = mic_.Grow(frames);
      std::memcpy(out, cleaned + (ready_end_ - first) * kChannels,
                  frames * kChannels * sizeof(std::int16_t));
      KeepSilence(out, frames);
    } else {
      const auto frames = static_cast<std::size_t>(end - ready_end_);
      mic_.Append(raw_.samples(), frames);
      KeepSilence(nullptr, frames);
    }
    raw_.Consume(static_cast<std::size_t>(end - ready_end_));
    ready_end_ = end;
  }
  while (!echo_spans_.empty() && echo_spans_.front().to <= ready_end_) {
    echo_spans_.erase(echo_spans_.begin());
  }
}

void MicrophoneCleaner::KeepSilence(std::int16_t* out, std::size_t frames) {
  const std::int16_t* raw = raw_.samples();
  const std::size_t available = raw_.frames();
  auto zero = [raw](std::size_t f) {
    return raw[f * kChannels] == 0 && raw[f * kChannels + 1] == 0;
  };
  std::size_t f = 0;
  while (f < frames) {
    if (!zero(f)) {
      zero_run_ = 0;
      ++f;
      continue;
    }
    // The run as far as the microphone's frames taken in go.
    std::size_t end = f;
    while (end < available && zero(end)) ++end;
    const std::size_t stop = std::min(end, frames);
    if (out != nullptr && zero_run_ + (end - f) >= kSilentRunFrames) {
      std::memset(out + f * kChannels, 0, (stop - f) * kChannels * sizeof(std::int16_t));
    }
    zero_run_ += stop - f;
    f = stop;
  }
}

void MicrophoneCleaner::Clean(PendingAudio& mic, PendingAudio& app, std::size_t frames) {
  std::size_t done = 0;
  while (done < frames) {
    ApplyDue();
    std::size_t span = frames - done;
    if (!events_.empty()) span = std::min<std::uint64_t>(span, events_.front().at - taken_);
    const std::int16_t* mic_in = Input(mic, done, span, mic_scratch_);
    if (mic_in == nullptr) {
      // Past the microphone's end (it stalled, or the recording ends): the
      // app's audio goes on against silence, which the canceller still sees.
      silence_.assign(span * kChannels, 0);
      mic_in = silence_.data();
    }
    const std::int16_t* app_in = Input(app, done, span, app_scratch_);
    app_.Append(app_in, span);
    raw_.Append(mic_in, span);
    NoteEcho(app_in, span);
    cleaned_.resize((span + EchoCanceller::kLatencyFrames) * kChannels);
    const std::size_t count = canceller_.Process(mic_in, app_in, cleaned_.data(), span);
    taken_ += span;
    const std::uint64_t first = cleaned_end_;
    cleaned_end_ += count;
    MakeReady(cleaned_.data(), first, count);
    done += span;
  }
  mic.Consume(frames);
  app.Consume(frames);
}

void MicrophoneCleaner::FlushCanceller() {
  cleaned_.resize(EchoCanceller::kLatencyFrames * kChannels);
  const std::size_t count = canceller_.Flush(cleaned_.data());
  const std::uint64_t first = cleaned_end_;
  cleaned_end_ += count;
  MakeReady(cleaned_.data(), first, count);
}

void MicrophoneCleaner::Flush() { FlushCanceller(); }

void MicrophoneCleaner::DropTaken() {
  canceller_.DropHeld();
  raw_.Clear();
  cleaned_end_ = taken_;
  ready_end_ = taken_;
  echo_spans_.clear();
  zero_run_ = 0;
}

std::size_t MicrophoneCleaner::DropOldest(std::size_t frames) {
  const std::size_t ready = mic_.frames();
  if (frames <= ready) {
    mic_.Consume(frames);
    app_.Consume(frames);
    return frames;
  }
  // The held frames cannot go one by one: all of them go.
  const std::size_t dropped = ready + held_frames();
  DropTaken();
  mic_.Clear();
  app_.Clear();
  return dropped;
}

void MicrophoneCleaner::Skip(std::size_t frames) {
  DropTaken();
  taken_ += frames;
  cleaned_end_ = taken_;
  ready_end_ = taken_;
}

void MicrophoneCleaner::ShiftReference(std::size_t at, double frames) {
  shift_owed_ += frames;
  if (std::abs(shift_owed_) < kSmallestShiftFrames) return;
  const std::uint64_t position = taken_ + at;
  if (!events_.empty() && !events_.back().new_room && position >= events_.back().at &&
      position - events_.back().at < kShiftMergeFrames) {
    events_.back().shift += shift_owed_;
  } else {
    Schedule({position, shift_owed_, false});
  }
  shift_owed_ = 0;
}

void MicrophoneCleaner::MicrophoneChanged(std::size_t at) { Schedule({taken_ + at, 0, true}); }

void MicrophoneCleaner::DropHeld() {
  mic_.Clear();
  app_.Clear();
  DropTaken();
  // What was to happen to the dropped audio has happened to the room.
  for (const Event& event : events_) {
    if (event.new_room) {
      canceller_.Reset();
    } else {
      canceller_.ShiftReference(event.shift);
    }
  }
  events_.clear();
}

void MicrophoneCleaner::Reset() {
  canceller_.Reset();
  mic_.Clear();
  app_.Clear();
  raw_.Clear();
  events_.clear();
  shift_owed_ = 0;
  echo_spans_.clear();
  zero_run_ = 0;
  taken_ = 0;
  cleaned_end_ = 0;
  ready_end_ = 0;
}
