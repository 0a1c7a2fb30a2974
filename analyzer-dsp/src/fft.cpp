/*
 * Reorders the input by bit-reversed index, then merges neighbouring transforms of doubling length
 * until one spans the block.
 */
#include "analyzer/fft.hpp"

#include <cmath>
#include <numbers>
#include <utility>

namespace lumetra::analyzer {

void fft(std::vector<std::complex<double>>& x, bool inverse) {
  const std::size_t n = x.size();
  // Steps j through the bit-reversed values of i, carrying from the top bit down: 4, 2, 6, 1, 5,
  // 3, 7 for n = 8.
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; (j & bit) != 0; bit >>= 1) {
      j ^= bit;
    }
    j ^= bit;
    // Swaps each pair once; a second swap would undo it.
    if (i < j) {
      std::swap(x[i], x[j]);
    }
  }
  for (std::size_t length = 2; length <= n; length <<= 1) {
    const double angle = (inverse ? 2.0 : -2.0) * std::numbers::pi / static_cast<double>(length);
    const std::complex<double> step(std::cos(angle), std::sin(angle));
    for (std::size_t i = 0; i < n; i += length) {
      std::complex<double> w(1.0, 0.0);
      for (std::size_t k = 0; k < length / 2; ++k) {
        // Both inputs are copied before either slot is overwritten.
        const std::complex<double> a = x[i + k];
        const std::complex<double> b = x[i + k + length / 2] * w;
        x[i + k] = a + b;
        x[i + k + length / 2] = a - b;
        w *= step;
      }
    }
  }
}

}  // namespace lumetra::analyzer
