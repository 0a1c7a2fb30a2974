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

LUMETRA_SIMD_CLONES void deinterleave(const float* interleaved, std::size_t frames,
                                      std::size_t channels, double* out,
                                      std::size_t column_stride) {
  // Mono and stereo get loops of fixed shape the compiler can vectorise.
  if (channels == 1) {
    for (std::size_t j = 0; j < frames; ++j) {
      out[j] = interleaved[j];
    }
  } else if (channels == 2) {
    double* left = out;
    double* right = out + column_stride;
    for (std::size_t j = 0; j < frames; ++j) {
      left[j] = interleaved[2 * j];
      right[j] = interleaved[2 * j + 1];
    }
  } else {
    for (std::size_t c = 0; c < channels; ++c) {
      double* column = out + c * column_stride;
      for (std::size_t j = 0; j < frames; ++j) {
        column[j] = interleaved[j * channels + c];
      }
    }
  }
}

}  // namespace lumetra::analyzer::simd
