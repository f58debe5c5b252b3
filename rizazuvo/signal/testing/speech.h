// Test support: speech of two talkers, rendered by espeak-ng at build time
// (different voices, several sentences each), read and resampled to
// 48000 Hz.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

enum class Talker { kFar, kNear };

// Everything the talker says once, mono, 48000 Hz, peak at full scale 1.0.
const std::vector<float>& TalkerRecording(Talker talker);

// `frames` samples of the talker at 48000 Hz, scaled so that its RMS over
// the recording is `level_dbfs`, starting `offset` samples into the
// recording and looping over it.
std::vector<float> Speech(Talker talker, std::size_t frames, double level_dbfs,
                          std::size_t offset = 0);

// Voices built from recorded speech, each reading its own text: the rooms
// built from geometry tune on the first two and hold the other two out.
enum class Voice {
  kFestivalKal,   // festival's diphone voice kal, a man (tuned set, far end)
  kFliteSlt,      // flite's slt, a woman (tuned set, near end)
  kFestivalSlt,   // festival's HTS voice slt (held-out set, far end)
  kFliteAwb,      // flite's awb, a Scottish man (held-out set, near end)
};

// Everything the voice says once, mono, 48000 Hz, peak at full scale 1.0.
const std::vector<float>& VoiceRecording(Voice voice);

// As Speech(), for a voice: RMS over the recording `level_dbfs`, from
// `offset`, looping.
std::vector<float> VoiceSpeech(Voice voice, std::size_t frames, double level_dbfs,
                               std::size_t offset = 0);

// Writes interleaved 16-bit PCM at 48000 Hz to a WAV file of `channels`
// channels. False when the file cannot be written.
bool WriteWav48k(const char* path, const std::int16_t* samples, std::size_t frames,
                 unsigned channels);

// Reads a 16-bit PCM WAV file (first channel) and resamples it to 48000 Hz
// with a windowed sinc. Empty when the file cannot be read.
std::vector<float> ReadWavAt48k(const char* path);
