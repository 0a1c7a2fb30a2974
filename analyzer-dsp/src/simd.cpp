/*
 * Peak, sum and channel-splitting loops for the analyzer, working on four values at a time where
 * the layout allows and finishing the last few one by one. Each function keeps no state and gives
 * 0 for empty input.
 */
#include "simd.hpp"

#include <cmath>

namespace lumetra::analyzer::simd {

LUMETRA_SIMD_CLONES double max_abs(std::span<const double> x) {
  const double* data = x.data();
  const std::size_t n = x.size();
  // Four lanes, so the reduction is not one long chain of dependent compares.
  Vec4 best = {0.0, 0.0, 0.0, 0.0};
  std::size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    best = max(best, abs(load(data + j)));
  }
  double result = horizontal_max(best);
  for (; j < n; ++j) {
    result = std::max(result, std::abs(data[j]));
  }
  return result;
}

LUMETRA_SIMD_CLONES double sum(std::span<const double> x) {
  const double* data = x.data();
  const std::size_t n = x.size();
  Vec4 total = {0.0, 0.0, 0.0, 0.0};
  std::size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    total += load(data + j);
  }
  // The lanes are joined in a fixed order and the tail is added last. Another grouping could
  // change the last bits of the result.
  double result = (total[0] + total[1]) + (total[2] + total[3]);
  for (; j < n; ++j) {
    result += data[j];
  }
  return result;
}

// column_stride must be at least `frames`, or the columns would overwrite each other; `out` needs
// room for one column per channel.
LUMETRA_SIMD_CLONES double deinterleave(const float* interleaved, std::size_t frames,
                                        std::size_t channels, double* out,
                                        std::size_t column_stride) {
  Vec4 best = {0.0, 0.0, 0.0, 0.0};
  double result = 0.0;
  // Mono and stereo read four frames at a time.
  if (channels == 1) {
    std::size_t j = 0;
    for (; j + 4 <= frames; j += 4) {
      // Copied with memcpy because the input need not be aligned to the vector size. Widening f32
      // to f64 is exact.
      Vec4f v;
      std::memcpy(&v, interleaved + j, sizeof v);
      const Vec4 x = __builtin_convertvector(v, Vec4);
      std::memcpy(out + j, &x, sizeof x);
      best = max(best, abs(x));
    }
    for (; j < frames; ++j) {
      out[j] = interleaved[j];
      result = std::max(result, std::abs(out[j]));
    }
  } else if (channels == 2) {
    double* left = out;
    double* right = out + column_stride;
    std::size_t j = 0;
    for (; j + 4 <= frames; j += 4) {
      Vec8f v;
      std::memcpy(&v, interleaved + 2 * j, sizeof v);
      // Eight floats hold L0 R0 L1 R1 and so on, so the even lanes are the left channel and the
      // odd ones the right.
      const Vec4 l = __builtin_convertvector(__builtin_shufflevector(v, v, 0, 2, 4, 6), Vec4);
      const Vec4 r = __builtin_convertvector(__builtin_shufflevector(v, v, 1, 3, 5, 7), Vec4);
      std::memcpy(left + j, &l, sizeof l);
      std::memcpy(right + j, &r, sizeof r);
      best = max(best, max(abs(l), abs(r)));
    }
    for (; j < frames; ++j) {
      left[j] = interleaved[2 * j];
      right[j] = interleaved[2 * j + 1];
      result = std::max({result, std::abs(left[j]), std::abs(right[j])});
    }
  } else {
    // Other channel counts are split one channel at a time, in scalar code.
    for (std::size_t c = 0; c < channels; ++c) {
      double* column = out + c * column_stride;
      for (std::size_t j = 0; j < frames; ++j) {
        column[j] = interleaved[j * channels + c];
        result = std::max(result, std::abs(column[j]));
      }
    }
  }
  // For mono and stereo, `best` covers the groups of four and `result` the tail; for other layouts
  // `best` is still zero.
  return std::max(result, horizontal_max(best));
}

}  // namespace lumetra::analyzer::simd
