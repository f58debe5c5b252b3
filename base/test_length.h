// How long the simulations of the tests run. They prove figures (how well
// the echo is removed, how closely two clocks stay aligned over hours), and
// figures need full length, which only an optimised build runs in
// reasonable time: the host-release preset compiles the tests with
// FR_FULL_LENGTH_TESTS, and the test command's host-release stage runs them
// so. Every other build (debug, the sanitizers, the Windows build under
// Wine) runs them briefly: long enough to reach every code path, which is
// what a sanitizer or another platform's compiler and runtime can find
// fault with, and held to the margins their shorter lengths allow.
#pragma once

#if defined(FR_FULL_LENGTH_TESTS)
inline constexpr bool kFullLengthTests = true;
#else
inline constexpr bool kFullLengthTests = false;
#endif
