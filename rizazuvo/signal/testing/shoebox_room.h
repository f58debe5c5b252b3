// Test support: rooms built from geometry. A rectangular room whose walls
// all reflect alike, its impulse response from a loudspeaker to a
// microphone by the image-source method (every reflection path as a mirror
// image of the loudspeaker), with the walls' absorption fitted so that the
// response decays by 60 dB over the reverberation time asked for.
#pragma once

#include <cstddef>
#include <vector>

struct Point {
  double x = 0, y = 0, z = 0;
};

struct ShoeboxRoom {
  Point size;  // metres
  double rt60_s = 0.3;
};

// The walls' pressure reflection coefficient with which the room's impulse
// response decays by 60 dB over its rt60_s (its energy decay curve, fitted
// from -5 to -25 dB).
double FitReflection(const ShoeboxRoom& room);

// The impulse response from `source` to `microphone` at `rate`, each image
// placed at its fractional delay by a windowed sinc, amplitude 1/distance
// times the reflection coefficient to the power of its reflections; long
// enough to fall by 70 dB, high-passed at 80 Hz (no loudspeaker plays lower,
// and the images alone would answer at DC). The direct sound arrives at
// distance / 343 m/s.
std::vector<float> ImageSourceResponse(const ShoeboxRoom& room, double reflection,
                                       const Point& source, const Point& microphone, double rate);

// The reverberation time of an impulse response (energy decay curve by
// backward integration, fitted from -5 to -25 dB and extrapolated to -60).
double MeasureRt60(const std::vector<float>& response, double rate);

// x convolved with h, as long as x (what a microphone hears of it).
std::vector<float> Convolve(const std::vector<float>& x, const std::vector<float>& h);
