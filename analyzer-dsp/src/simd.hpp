// Four-lane f64 vectors for the analyzer's hot loops, written once with GCC vector extensions.
// A function marked LUMETRA_SIMD_CLONES is compiled twice, for AVX2 and for the baseline
// instruction set, and the loader picks the variant the processor supports. Helpers here are
// always inlined so that they take the instruction set of the function that uses them.
// Floating-point contraction stays off, so every variant rounds exactly like scalar code; only
// the true-peak screen (true_peak_screen.cpp), whose values merely choose what is summed
// exactly, is built with it and cloned for AVX2 with FMA.
#pragma once

#include <algorithm>
#include <cstring>
#include <span>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define LUMETRA_SIMD_CLONES __attribute__((target_clones("avx2", "default")))
// For code whose results may round differently with fused multiply-adds (AVX2 with FMA).
#define LUMETRA_SIMD_CLONES_FMA __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define LUMETRA_SIMD_CLONES
#define LUMETRA_SIMD_CLONES_FMA
#endif

namespace lumetra::analyzer::simd {

using Vec4 = double __attribute__((vector_size(4 * sizeof(double))));
// Eight f32 lanes (the true-peak screen) and four (conversions to and from them).
using Vec8f = float __attribute__((vector_size(8 * sizeof(float))));
using Vec4f = float __attribute__((vector_size(4 * sizeof(float))));

[[gnu::always_inline]] inline Vec4 load(const double* p) {
  Vec4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

[[gnu::always_inline]] inline Vec8f load(const float* p) {
  Vec8f v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Lane-wise a > b ? a : b, which is exactly what maxpd/maxps compute.
[[gnu::always_inline]] inline Vec4 max(Vec4 a, Vec4 b) {
  return a > b ? a : b;
}

[[gnu::always_inline]] inline Vec8f max(Vec8f a, Vec8f b) {
  return a > b ? a : b;
}

[[gnu::always_inline]] inline Vec4 abs(Vec4 a) {
  return max(a, -a);
}

[[gnu::always_inline]] inline Vec4f max(Vec4f a, Vec4f b) {
  return a > b ? a : b;
}

[[gnu::always_inline]] inline Vec8f abs(Vec8f a) {
  return max(a, -a);
}

[[gnu::always_inline]] inline Vec4f abs(Vec4f a) {
  return max(a, -a);
}

[[gnu::always_inline]] inline double horizontal_max(Vec4 v) {
  return std::max(std::max(v[0], v[1]), std::max(v[2], v[3]));
}

}  // namespace lumetra::analyzer::simd

namespace lumetra::analyzer::simd {

// Largest |x| in the span, 0 for an empty one.
double max_abs(std::span<const double> x);

// Sum of the span (0 for an empty one), added in four lanes and then across them.
double sum(std::span<const double> x);

// Splits `frames` interleaved frames of `channels` samples into one f64 column per channel
// (sample c of frame j goes to out[c · column_stride + j]) and returns the largest |sample|.
double deinterleave(const float* interleaved, std::size_t frames, std::size_t channels, double* out,
                    std::size_t column_stride);

}  // namespace lumetra::analyzer::simd
