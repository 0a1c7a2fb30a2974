#include "analyzer/true_peak.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "simd.hpp"
#include "true_peak_screen.hpp"

namespace lumetra::analyzer {
namespace {

constexpr int kPrototypeTaps = 49;
constexpr double kDroppedTap = 1e-6;
// Samples handed to the block kernel at once; the workspace is sized for it at construction.
constexpr std::size_t kChunkSamples = 1024;
constexpr std::size_t kScreenStretches = (kChunkSamples + screen::kStretch - 1) / screen::kStretch;

// Largest |Σ_d coefficients[p·D + d] · newest[−d]| over the P dense branches: the
// interpolated values of one step. Each sum starts at 0 and adds its taps in increasing delay,
// as the tap lists do.
template <int P, int D>
[[gnu::always_inline]] inline double dense_step(const double* newest, const double* coefficients) {
  double y[P] = {};
#pragma GCC unroll 24
  for (int d = 0; d < D; ++d) {
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p) {
      y[p] += coefficients[p * D + d] * newest[-d];
    }
  }
  double peak = 0.0;
#pragma GCC unroll 4
  for (int p = 0; p < P; ++p) {
    peak = std::max(peak, std::abs(y[p]));
  }
  return peak;
}

// The interpolated values of the 4 · V steps from x[0] on, branch p of lane group v in
// acc[p][v]: every tap in order, as dense_step() sums them.
template <int P, int D, int V>
[[gnu::always_inline]] inline void dense_sums(const double* x, const double* coefficients,
                                              simd::Vec4 (&acc)[P][V]) {
#pragma GCC unroll 8
  for (int p = 0; p < P; ++p) {
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) {
      acc[p][v] = simd::Vec4{0.0, 0.0, 0.0, 0.0};
    }
  }
#pragma GCC unroll 24
  for (int d = 0; d < D; ++d) {
    simd::Vec4 in[V];
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) {
      in[v] = simd::load(x + 4 * v - d);
    }
#pragma GCC unroll 8
    for (int p = 0; p < P; ++p) {
      const double c = coefficients[p * D + d];
#pragma GCC unroll 8
      for (int v = 0; v < V; ++v) {
        acc[p][v] += c * in[v];
      }
    }
  }
}

// Largest of |x[j]| and of dense_step() at every j in [0, n); x[−(D − 1)] … x[−1] must hold
// the samples before the chunk. The same sums in the same order as dense_step(), so both paths
// agree to the last bit, computed for 4 · V consecutive outputs at a time.
template <int P, int D, int V>
[[gnu::always_inline]] inline double dense_block(const double* x, std::size_t n,
                                                 const double* coefficients) {
  simd::Vec4 best = {0.0, 0.0, 0.0, 0.0};
  std::size_t j = 0;
  for (; j + 4 * V <= n; j += 4 * V) {
    simd::Vec4 acc[P][V];
    dense_sums<P, D, V>(x + j, coefficients, acc);
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) {
      best = simd::max(best, simd::abs(simd::load(x + j + 4 * v)));
#pragma GCC unroll 8
      for (int p = 0; p < P; ++p) {
        best = simd::max(best, simd::abs(acc[p][v]));
      }
    }
  }
  double result = simd::horizontal_max(best);
  for (; j < n; ++j) {
    result = std::max({result, std::abs(x[j]), dense_step<P, D>(x + j, coefficients)});
  }
  return result;
}

// dense_block's sums, each step's largest of |x[j]| and its interpolated values written to
// peaks[j] instead of folded into one maximum.
template <int P, int D, int V>
[[gnu::always_inline]] inline void dense_peaks(const double* x, std::size_t n,
                                               const double* coefficients, double* peaks) {
  std::size_t j = 0;
  for (; j + 4 * V <= n; j += 4 * V) {
    simd::Vec4 acc[P][V];
    dense_sums<P, D, V>(x + j, coefficients, acc);
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) {
      simd::Vec4 best = simd::abs(simd::load(x + j + 4 * v));
#pragma GCC unroll 8
      for (int p = 0; p < P; ++p) {
        best = simd::max(best, simd::abs(acc[p][v]));
      }
      std::memcpy(peaks + j + 4 * v, &best, sizeof best);
    }
  }
  for (; j < n; ++j) {
    peaks[j] = std::max(std::abs(x[j]), dense_step<P, D>(x + j, coefficients));
  }
}

LUMETRA_SIMD_CLONES void block_peaks_4x(const double* x, std::size_t n, const double* coefficients,
                                        double* peaks) {
  dense_peaks<3, 12, 3>(x, n, coefficients, peaks);
}

LUMETRA_SIMD_CLONES void block_peaks_2x(const double* x, std::size_t n, const double* coefficients,
                                        double* peaks) {
  dense_peaks<1, 24, 8>(x, n, coefficients, peaks);
}

// V is chosen so that one step's accumulators and inputs fit the 16 vector registers of AVX2.
LUMETRA_SIMD_CLONES double block_peak_4x(const double* x, std::size_t n,
                                         const double* coefficients) {
  return dense_block<3, 12, 3>(x, n, coefficients);
}

LUMETRA_SIMD_CLONES double block_peak_2x(const double* x, std::size_t n,
                                         const double* coefficients) {
  return dense_block<1, 24, 8>(x, n, coefficients);
}

}  // namespace

TruePeakDetector TruePeakDetector::new_with_rate(std::uint32_t sample_rate) {
  TruePeakDetector detector;
  const std::uint32_t factor = sample_rate <= 48000 ? 4 : sample_rate <= 96000 ? 2 : 1;
  detector.factor_ = factor;
  if (factor == 1) {
    return detector;
  }

  detector.sub_filters_.resize(factor);
  for (int i = 0; i < kPrototypeTaps; ++i) {
    const double offset = static_cast<double>(i) - 24.0;
    double sinc = 1.0;
    if (std::abs(offset) > 1e-6) {
      const double a = offset * 3.141592653589793 / factor;
      sinc = std::sin(a) / a;
    }
    const double window = 0.5 * (1.0 - std::cos(i * 6.283185307179586 / 48.0));
    const double tap = window * sinc;
    if (std::abs(tap) <= kDroppedTap) {
      continue;
    }
    SubFilter& branch = detector.sub_filters_[static_cast<std::uint32_t>(i) % factor];
    branch.coefficients.push_back(tap);
    branch.delays.push_back(static_cast<std::uint32_t>(i) / factor);
  }
  detector.ring_length_ = kPrototypeTaps / factor + 1;
  detector.history_.assign(2 * detector.ring_length_, 0.0);

  std::vector<const SubFilter*> dense;
  std::size_t taps = 0;
  detector.block_skips_single_taps_ = true;
  for (const SubFilter& branch : detector.sub_filters_) {
    if (branch.coefficients.size() == 1) {
      detector.single_taps_.push_back({branch.coefficients[0], branch.delays[0]});
      detector.block_skips_single_taps_ &= std::abs(branch.coefficients[0]) <= 1.0;
    } else if (!branch.coefficients.empty()) {
      dense.push_back(&branch);
      taps = std::max<std::size_t>(taps, branch.delays.back() + 1);
    }
  }
  if (dense.size() == 3 && taps == 12) {
    detector.shape_ = Shape::k4x;
  } else if (dense.size() == 1 && taps == 24) {
    detector.shape_ = Shape::k2x;
  } else {
    return detector;  // runs on the tap lists
  }
  detector.dense_taps_ = taps;
  detector.dense_coefficients_.assign(dense.size() * taps, 0.0);
  for (std::size_t p = 0; p < dense.size(); ++p) {
    for (std::size_t k = 0; k < dense[p]->coefficients.size(); ++k) {
      detector.dense_coefficients_[p * taps + dense[p]->delays[k]] = dense[p]->coefficients[k];
    }
  }
  detector.scratch_.assign(taps - 1 + kChunkSamples, 0.0);
  // No value a step computes exceeds the largest |sample| it reads times the largest sum of
  // |coefficients| of a branch (or 1, the sample itself); the margin covers the rounding of the
  // f64 sums.
  detector.gain_bound_ = 1.0;
  for (std::size_t p = 0; p < dense.size(); ++p) {
    double gain = 0.0;
    for (std::size_t d = 0; d < taps; ++d) {
      gain += std::abs(detector.dense_coefficients_[p * taps + d]);
    }
    detector.gain_bound_ = std::max(detector.gain_bound_, gain);
  }
  detector.gain_bound_ *= 1.0 + 0x1p-30;
  detector.screen_coefficients_.assign(detector.dense_coefficients_.begin(),
                                       detector.dense_coefficients_.end());
  detector.screen_.assign(detector.scratch_.size(), 0.0f);
  return detector;
}

double TruePeakDetector::push(double x) {
  double peak = std::abs(x);
  if (ring_length_ > 0) {
    history_[write_position_] = x;
    history_[write_position_ + ring_length_] = x;
    // newest[-d] is the sample d steps back; the mirror keeps every read in bounds.
    const double* newest = history_.data() + write_position_ + ring_length_;
    switch (shape_) {
      case Shape::k4x:
        peak = std::max(peak, dense_step<3, 12>(newest, dense_coefficients_.data()));
        break;
      case Shape::k2x:
        peak = std::max(peak, dense_step<1, 24>(newest, dense_coefficients_.data()));
        break;
      case Shape::kTapLists:
        for (const SubFilter& branch : sub_filters_) {
          double y = 0.0;
          for (std::size_t k = 0; k < branch.coefficients.size(); ++k) {
            y += branch.coefficients[k] * newest[-static_cast<std::ptrdiff_t>(branch.delays[k])];
          }
          peak = std::max(peak, std::abs(y));
        }
        break;
    }
    if (shape_ != Shape::kTapLists) {
      for (const SingleTap& tap : single_taps_) {
        const double y = tap.coefficient * newest[-static_cast<std::ptrdiff_t>(tap.delay)];
        peak = std::max(peak, std::abs(y));
      }
    }
    write_position_ = write_position_ + 1 == ring_length_ ? 0 : write_position_ + 1;
  }
  running_max_ = std::max(running_max_, peak);
  return peak;
}

void TruePeakDetector::push_block(std::span<const double> samples) {
  const std::size_t n = samples.size();
  if (ring_length_ == 0) {
    running_max_ = std::max(running_max_, simd::max_abs(samples));
    return;
  }
  if (shape_ == Shape::kTapLists || !block_skips_single_taps_) {
    for (double x : samples) {
      push(x);
    }
    return;
  }
  if (n == 0) {
    return;
  }

  const std::size_t ring = ring_length_;
  const std::size_t history = dense_taps_ - 1;
  // The steps of the first `history` samples read samples from before the block: they are
  // summed in `head` (that history followed by those samples); every later step reads the
  // block itself.
  double* head = scratch_.data();
  const double* newest = history_.data() + write_position_ + ring;
  for (std::size_t m = 1; m <= history; ++m) {
    head[history - m] = newest[-static_cast<std::ptrdiff_t>(m)];
  }
  const std::size_t lead = std::min(n, history);
  std::copy_n(samples.data(), lead, head + history);
  const double* coefficients = dense_coefficients_.data();
  const auto block_peak = shape_ == Shape::k4x ? block_peak_4x : block_peak_2x;
  // Exact peak of the steps [first, first + count) of the block.
  const auto exact_peak = [&](std::size_t first, std::size_t count) {
    double result = 0.0;
    if (first < lead) {
      const std::size_t early = std::min(first + count, lead) - first;
      result = block_peak(head + history + first, early, coefficients);
      first += early;
      count -= early;
    }
    if (count > 0) {
      result = std::max(result, block_peak(samples.data() + first, count, coefficients));
    }
    return result;
  };

  double peak = running_max_;
  float* screened = screen_.data() + history;
  const auto screen_peak = shape_ == Shape::k4x ? screen::stretch_peak_4x : screen::stretch_peak_2x;
  for (std::size_t offset = 0; offset < n; offset += kChunkSamples) {
    const std::size_t count = std::min(kChunkSamples, n - offset);
    const double* before = offset == 0 ? head : samples.data() + offset - history;
    double largest_before = 0.0;
    std::array<double, kScreenStretches> largest;
    if (!(screen::window_to_float(before, history, screen_.data(), &largest_before) &&
          screen::window_to_float(samples.data() + offset, count, screened, largest.data()))) {
      peak = std::max(peak, exact_peak(offset, count));
      continue;
    }
    // Stretch by stretch, whatever cannot raise the running maximum is skipped: first by the
    // samples each step reads (the stretch and the `history` samples before it), then by the
    // screen; the rest is summed exactly.
    for (std::size_t first = 0, i = 0; first < count; first += screen::kStretch, ++i) {
      const std::size_t steps = std::min(screen::kStretch, count - first);
      const double reach = std::max(largest[i], i == 0 ? largest_before : largest[i - 1]);
      if (reach * gain_bound_ <= peak) {
        continue;
      }
      const double screened_peak =
          screen_peak(screened + first, steps, screen_coefficients_.data());
      if (screened_peak + (reach * screen::kRelativeError + screen::kAbsoluteError) <= peak) {
        continue;
      }
      peak = std::max(peak, exact_peak(offset + first, steps));
    }
  }
  running_max_ = peak;

  // Leave the history as the same samples pushed one by one would have.
  const std::size_t kept = std::min(n, ring);
  const std::size_t next_position = (write_position_ + n % ring) % ring;
  for (std::size_t m = 0; m < kept; ++m) {
    const std::size_t position = (next_position + ring - 1 - m) % ring;
    history_[position] = samples[n - 1 - m];
    history_[position + ring] = samples[n - 1 - m];
  }
  write_position_ = next_position;
}

void TruePeakDetector::push_block_peaks(std::span<const double> samples, std::span<double> peaks) {
  const std::size_t n = samples.size();
  if (ring_length_ == 0 || shape_ == Shape::kTapLists || n == 0) {
    for (std::size_t j = 0; j < n; ++j) {
      peaks[j] = push(samples[j]);
    }
    return;
  }

  const std::size_t ring = ring_length_;
  const std::size_t history = dense_taps_ - 1;
  const double* newest = history_.data() + write_position_ + ring;
  for (std::size_t m = 1; m <= history; ++m) {
    scratch_[history - m] = newest[-static_cast<std::ptrdiff_t>(m)];
  }
  double* chunk = scratch_.data() + history;
  double peak = running_max_;
  for (std::size_t offset = 0; offset < n; offset += kChunkSamples) {
    const std::size_t count = std::min(kChunkSamples, n - offset);
    std::memcpy(chunk, samples.data() + offset, count * sizeof(double));
    double* out = peaks.data() + offset;
    if (shape_ == Shape::k4x) {
      block_peaks_4x(chunk, count, dense_coefficients_.data(), out);
    } else {
      block_peaks_2x(chunk, count, dense_coefficients_.data(), out);
    }
    // The single-tap branches read at most `history` samples back.
    for (const SingleTap& tap : single_taps_) {
      const auto delay = static_cast<std::ptrdiff_t>(tap.delay);
      for (std::size_t k = 0; k < count; ++k) {
        out[k] = std::max(
            out[k], std::abs(tap.coefficient * chunk[static_cast<std::ptrdiff_t>(k) - delay]));
      }
    }
    for (std::size_t k = 0; k < count; ++k) {
      peak = std::max(peak, out[k]);
    }
    std::memmove(scratch_.data(), scratch_.data() + count, history * sizeof(double));
  }
  running_max_ = peak;

  // Leave the history as the same samples pushed one by one would have.
  const std::size_t kept = std::min(n, ring);
  const std::size_t next_position = (write_position_ + n % ring) % ring;
  for (std::size_t m = 0; m < kept; ++m) {
    const std::size_t position = (next_position + ring - 1 - m) % ring;
    history_[position] = samples[n - 1 - m];
    history_[position + ring] = samples[n - 1 - m];
  }
  write_position_ = next_position;
}

}  // namespace lumetra::analyzer
