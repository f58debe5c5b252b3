// Test support: speech of two talkers, rendered by espeak-ng at build time
// (different voices, several sentences each), read and resampled to
// 48000 Hz.
#pragma once

#include <cstddef>
#include <vector>

enum class Talker { kFar, kNear };

// Everything the talker says once, mono, 48000 Hz, peak at full scale 1.0.
const std::vector<float>& TalkerRecording(Talker talker);

// `frames` samples of the talker at 48000 Hz, scaled so that its RMS over
// the recording is `level_dbfs`, starting `offset` samples into the
// recording and looping over it.
std::vector<float> Speech(Talker talker, std::size_t frames, double level_dbfs,
                          std::size_t offset = 0);

// Reads a 16-bit PCM WAV file (first channel) and resamples it to 48000 Hz
// with a windowed sinc. Empty when the file cannot be read.
std::vector<float> ReadWavAt48k(const char* path);
