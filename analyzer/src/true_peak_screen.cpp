// Built with floating-point contraction on (the screen's error bound allows it), unlike the
// exact kernels.
#include "true_peak_screen.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "simd.hpp"

namespace lumetra::analyzer::screen {
namespace {

using Vec8 = float __attribute__((vector_size(8 * sizeof(float))));
using Vec4f = float __attribute__((vector_size(4 * sizeof(float))));
using Mask4 = long long __attribute__((vector_size(4 * sizeof(long long))));

constexpr double kLargest = 0x1p100;

[[gnu::always_inline]] inline Vec8 load8(const float* p) {
  Vec8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

[[gnu::always_inline]] inline Vec8 max8(Vec8 a, Vec8 b) {
  return a > b ? a : b;
}

[[gnu::always_inline]] inline Vec8 abs8(Vec8 a) {
  return max8(a, -a);
}

// V vectors of 8 steps at a time, each branch summed over its taps in order.
template <int P, int D, int V>
[[gnu::always_inline]] inline void stretch_peaks(const float* x, std::size_t n,
                                                 const float* coefficients, float* maxima) {
  for (std::size_t first = 0; first < n; first += kStretch) {
    const std::size_t end = std::min(n, first + kStretch);
    Vec8 best = {};
    std::size_t j = first;
    for (; j + 8 * V <= end; j += 8 * V) {
      // The coefficients are read afresh in every pass: hoisted out of the loop, all of them
      // would not fit the registers and would be spilled and reloaded instead.
      const float* c = coefficients;
      asm("" : "+r"(c));
      Vec8 acc[P][V] = {};
#pragma GCC unroll 24
      for (int d = 0; d < D; ++d) {
        Vec8 in[V];
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v) {
          in[v] = load8(x + (j + 8 * v) - d);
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
        best = max8(best, abs8(load8(x + j + 8 * v)));
#pragma GCC unroll 8
        for (int p = 0; p < P; ++p) {
          best = max8(best, abs8(acc[p][v]));
        }
      }
    }
    float peak = 0.0f;
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
      peak = std::max(peak, best[k]);
    }
    for (; j < end; ++j) {
      peak = std::max(peak, std::abs(x[j]));
      for (int p = 0; p < P; ++p) {
        float y = 0.0f;
        for (int d = 0; d < D; ++d) {
          y += coefficients[p * D + d] * x[static_cast<std::ptrdiff_t>(j) - d];
        }
        peak = std::max(peak, std::abs(y));
      }
    }
    maxima[first / kStretch] = peak;
  }
}

}  // namespace

LUMETRA_SIMD_CLONES_FMA double window_to_float(const double* x, std::size_t n, float* out) {
  // Four lanes by four independent maxima, so no pass waits on the one before.
  const simd::Vec4 limit = {kLargest, kLargest, kLargest, kLargest};
  simd::Vec4 largest[4] = {};
  Mask4 in_range[4];
  for (Mask4& m : in_range) {
    m = Mask4{-1, -1, -1, -1};
  }
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      const simd::Vec4 v = simd::load(x + i + 4 * k);
      const simd::Vec4 a = simd::abs(v);
      in_range[k] &= a <= limit;  // false for NaN
      largest[k] = simd::max(largest[k], a);
      const Vec4f f = __builtin_convertvector(v, Vec4f);
      std::memcpy(out + i + 4 * k, &f, sizeof f);
    }
  }
  const Mask4 all_in_range = in_range[0] & in_range[1] & in_range[2] & in_range[3];
  bool finite = (all_in_range[0] & all_in_range[1] & all_in_range[2] & all_in_range[3]) != 0;
  double result = simd::horizontal_max(
      simd::max(simd::max(largest[0], largest[1]), simd::max(largest[2], largest[3])));
  for (; i < n; ++i) {
    const double a = std::abs(x[i]);
    finite = finite && a <= kLargest;
    result = std::max(result, a);
    out[i] = static_cast<float>(x[i]);
  }
  return finite ? result : -1.0;
}

// V is chosen so that the accumulators and inputs fit the 16 vector registers of AVX2.
LUMETRA_SIMD_CLONES_FMA void peaks_4x(const float* x, std::size_t n, const float* coefficients,
                                      float* maxima) {
  stretch_peaks<3, 12, 3>(x, n, coefficients, maxima);
}

LUMETRA_SIMD_CLONES_FMA void peaks_2x(const float* x, std::size_t n, const float* coefficients,
                                      float* maxima) {
  stretch_peaks<1, 24, 4>(x, n, coefficients, maxima);
}

}  // namespace lumetra::analyzer::screen
