// The true-peak detector's single-precision screen: the same interpolation in f32 with fused
// multiply-adds, several times cheaper than the exact f64 sums, to find the stretches of a block
// whose interpolated values could raise the running maximum. Only those are summed exactly, so
// the detector's results do not change. Private to the analyzer.
#pragma once

#include <cstddef>

namespace lumetra::analyzer::screen {

// Steps per screened stretch: a multiple of the exact block kernels' steps (12 and 32).
inline constexpr std::size_t kStretch = 96;

// How far a screened value may lie from the exact value of the same step, relative to the
// largest |sample| in the window read (see window_to_float). The f32 sums of at most 24 taps
// whose |coefficients| add up to less than 2.5 are within 2.5 · 26 · 2^−24 of it, rounding of
// the inputs and coefficients included; 2^−14 leaves a margin of more than fifteen.
// kAbsoluteError covers subnormal results.
inline constexpr double kRelativeError = 0x1p-14;
inline constexpr double kAbsoluteError = 0x1p-120;

// Copies x[0, n) to out as f32 and writes the largest |x| of each stretch of kStretch samples
// (the last one possibly shorter) to largest[i / kStretch]. False when a value is not finite or
// too large for the screen (beyond ±2^100): such a block is summed exactly throughout.
bool window_to_float(const double* x, std::size_t n, float* out, double* largest);

// The largest of |x[j]| and the interpolated values |Σ_d coefficients[p · D + d] · x[j − d]|
// over the steps j of [0, n), n ≤ kStretch; x[−(D − 1)] … x[−1] hold the samples before.
// stretch_peak_4x: three branches of 12 taps (P = 3, D = 12); stretch_peak_2x: one of 24
// (P = 1, D = 24).
float stretch_peak_4x(const float* x, std::size_t n, const float* coefficients);
float stretch_peak_2x(const float* x, std::size_t n, const float* coefficients);

}  // namespace lumetra::analyzer::screen
