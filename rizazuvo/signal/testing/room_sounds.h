// Test support: sounds of a room and of an app that are not speech, made
// here from their recipe, mono or stereo at 48000 Hz, full scale 1.0.
#pragma once

#include <cstddef>
#include <vector>

// A fan: broadband noise, most of its power below 1 kHz, with the hum of
// its blades (a fundamental near 100 Hz and its harmonics, slowly wavering).
// RMS `level_dbfs`.
std::vector<float> FanNoise(std::size_t frames, double level_dbfs, unsigned seed);

// Typing: a click every 0.1 to 0.3 s (a few milliseconds of ringing noise),
// each peaking near `peak_dbfs`.
std::vector<float> KeyboardClicks(std::size_t frames, double peak_dbfs, unsigned seed);

// Music, interleaved stereo: sustained chords, a bass line, a plucked
// melody, a kick drum, a snare and a hi-hat on a 120 bpm grid, the
// instruments spread between the channels. Its two channels' mix (L + R) / 2
// has RMS `level_dbfs`.
std::vector<float> Music(std::size_t frames, double level_dbfs, unsigned seed);
