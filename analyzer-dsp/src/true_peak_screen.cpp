// Built with floating-point contraction on (the screen's error bound allows it), unlike the
// exact kernels.
#include "true_peak_screen.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "simd.hpp"

namespace lumetra::analyzer::screen {
namespace {

using simd::Vec4f;
using simd::Vec8f;
using Mask4 = long long __attribute__((vector_size(4 * sizeof(long long))));

constexpr double kLargest = 0x1p100;

// V vectors of 8 steps at a time, each branch summed over its taps in order.
template <int P, int D, int V>
[[gnu::always_inline]] inline float stretch_peak(const float* x, std::size_t n,
                                                 const float* coefficients) {
  Vec8f best = {};
  std::size_t j = 0;
  for (; j + 8 * V <= n; j += 8 * V) {
    // The coefficients are read afresh in every pass: hoisted out of the loop, all of them
    // would not fit the registers and would be spilled and reloaded instead.
    const float* c = coefficients;
    asm("" : "+r"(c));
    Vec8f acc[P][V] = {};
#pragma GCC unroll 24
    for (int d = 0; d < D; ++d) {
      Vec8f in[V];
#pragma GCC unroll 8
      for (int v = 0; v < V; ++v) {
        in[v] = simd::load(x + (j + 8 * v) - d);
      }
#pragma GCC unroll 8
      for (int p = 0; p < P; ++p) {
        const float tap = c[p * D + d];
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v) {
          acc[p][v] += tap * in[v];
        }
      }
    }
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) {
      best = simd::max(best, simd::abs(simd::load(x + j + 8 * v)));
#pragma GCC unroll 8
      for (int p = 0; p < P; ++p) {
        best = simd::max(best, simd::abs(acc[p][v]));
      }
    }
  }
  float peak = 0.0f;
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) {
    peak = std::max(peak, best[k]);
  }
  for (; j < n; ++j) {
    peak = std::max(peak, std::abs(x[j]));
    for (int p = 0; p < P; ++p) {
      float y = 0.0f;
      for (int d = 0; d < D; ++d) {
        y += coefficients[p * D + d] * x[static_cast<std::ptrdiff_t>(j) - d];
      }
      peak = std::max(peak, std::abs(y));
    }
  }
  return peak;
}

}  // namespace

LUMETRA_SIMD_CLONES_FMA bool window_to_float(const double* x, std::size_t n, float* out,
                                             double* largest) {
  const simd::Vec4 limit = {kLargest, kLargest, kLargest, kLargest};
  Mask4 in_range = {-1, -1, -1, -1};
  bool finite = true;
  for (std::size_t first = 0; first < n; first += kStretch) {
    const std::size_t end = std::min(n, first + kStretch);
    // Four lanes by four independent maxima, so no pass waits on the one before.
    simd::Vec4 best[4] = {};
    std::size_t i = first;
    for (; i + 16 <= end; i += 16) {
#pragma GCC unroll 4
      for (int k = 0; k < 4; ++k) {
        const simd::Vec4 v = simd::load(x + i + 4 * k);
        const simd::Vec4 a = simd::abs(v);
        in_range &= a <= limit;  // false for NaN
        best[k] = simd::max(best[k], a);
        const Vec4f f = __builtin_convertvector(v, Vec4f);
        std::memcpy(out + i + 4 * k, &f, sizeof f);
      }
    }
    double result =
        simd::horizontal_max(simd::max(simd::max(best[0], best[1]), simd::max(best[2], best[3])));
    for (; i < end; ++i) {
      const double a = std::abs(x[i]);
      finite = finite && a <= kLargest;
      result = std::max(result, a);
      out[i] = static_cast<float>(x[i]);
    }
    largest[first / kStretch] = result;
  }
  return finite && (in_range[0] & in_range[1] & in_range[2] & in_range[3]) != 0;
}

// V is chosen so that the accumulators and inputs fit the 16 vector registers of AVX2.
LUMETRA_SIMD_CLONES_FMA float stretch_peak_4x(const float* x, std::size_t n,
                                              const float* coefficients) {
  return stretch_peak<3, 12, 3>(x, n, coefficients);
}

LUMETRA_SIMD_CLONES_FMA float stretch_peak_2x(const float* x, std::size_t n,
                                              const float* coefficients) {
  return stretch_peak<1, 24, 4>(x, n, coefficients);
}

}  // namespace lumetra::analyzer::screen
