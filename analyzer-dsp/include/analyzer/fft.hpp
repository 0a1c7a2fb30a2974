// The discrete Fourier transform of a block in memory, for the checks that compare signals by
// their spectra (the output's alignment with its source) and the tests that reconstruct a signal
// ideally.
#pragma once

#include <complex>
#include <vector>

namespace lumetra::analyzer {

// The FFT of `x` in place (radix 2: its size must be a power of two). The inverse takes
// conjugate twiddles and is not scaled: inverse(forward(x)) is x times its size.
void fft(std::vector<std::complex<double>>& x, bool inverse);

}  // namespace lumetra::analyzer
