#include "analyzer/fine_peak.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "simd.hpp"

namespace lumetra::analyzer {
namespace {

constexpr std::size_t kPhases = kFineOversampling;
constexpr std::size_t kCoarseStep = 4;  // every 4th phase: the 4x points
constexpr std::size_t kCoarsePhases = kPhases / kCoarseStep;
// How far below `check_from` a segment's samples may all lie before it is not read between
// its samples at all. Inter-sample peaks of real audio stay within a few dB of the samples
// around them.
constexpr double kSkipMarginDb = 12.0;
// Kaiser window parameter of the interpolator.
constexpr double kKaiserBeta = 7.0;

using simd::Vec4f;
using simd::Vec8f;
static_assert(kPhases == 16 && kCoarsePhases == 4);

// Modified Bessel function of the first kind, order 0 (series; converges fast for x ≤ 20).
double bessel_i0(double x) {
  double sum = 1.0;
  double term = 1.0;
  for (int k = 1; k < 50; ++k) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
  }
  return sum;
}

// The interpolation kernel at a distance of `u` sample periods: a Kaiser-windowed sinc reaching
// kFineTaps / 2 periods to either side.
double kernel(double u) {
  const double half = kFineTaps / 2.0;
  const double r = u / half;
  if (std::abs(r) >= 1.0) {
    return 0.0;
  }
  const double sinc = u == 0.0 ? 1.0 : std::sin(M_PI * u) / (M_PI * u);
  return sinc * bessel_i0(kKaiserBeta * std::sqrt(1.0 - r * r)) / bessel_i0(kKaiserBeta);
}

// Four f32 lanes; simd::load of a float pointer reads eight.
[[gnu::always_inline]] inline Vec4f load4(const float* p) {
  Vec4f v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Largest |value| at the 4x points of the windows ending at each of `frames` samples; `line`
// holds kFineTaps samples of history followed by those samples. Each point is summed tap by tap
// in order. The lanes of a vector are eight consecutive windows at one phase, so that a tap is
// one load of the line and one coefficient for all of them; sixteen windows at a time keep
// eight independent sums in flight.
LUMETRA_SIMD_CLONES float coarse_peak(const float* line, std::size_t frames,
                                      const float* coefficients) {
  Vec8f best = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t j = 0;
  for (; j + 16 <= frames; j += 16) {
    const float* window = line + j + 1;
    Vec8f a0 = {0, 0, 0, 0, 0, 0, 0, 0};
    Vec8f a1 = a0, a2 = a0, a3 = a0, b0 = a0, b1 = a0, b2 = a0, b3 = a0;
    for (std::size_t i = 0; i < kFineTaps; ++i) {
      const float* c = coefficients + i * kCoarsePhases;
      const Vec8f xa = simd::load(window + i);
      const Vec8f xb = simd::load(window + i + 8);
      a0 += c[0] * xa;
      a1 += c[1] * xa;
      a2 += c[2] * xa;
      a3 += c[3] * xa;
      b0 += c[0] * xb;
      b1 += c[1] * xb;
      b2 += c[2] * xb;
      b3 += c[3] * xb;
    }
    const Vec8f a =
        simd::max(simd::max(simd::abs(a0), simd::abs(a1)), simd::max(simd::abs(a2), simd::abs(a3)));
    const Vec8f b =
        simd::max(simd::max(simd::abs(b0), simd::abs(b1)), simd::max(simd::abs(b2), simd::abs(b3)));
    best = simd::max(best, simd::max(a, b));
  }
  for (; j + 8 <= frames; j += 8) {
    const float* window = line + j + 1;
    Vec8f a0 = {0, 0, 0, 0, 0, 0, 0, 0};
    Vec8f a1 = a0, a2 = a0, a3 = a0;
    for (std::size_t i = 0; i < kFineTaps; ++i) {
      const float* c = coefficients + i * kCoarsePhases;
      const Vec8f x = simd::load(window + i);
      a0 += c[0] * x;
      a1 += c[1] * x;
      a2 += c[2] * x;
      a3 += c[3] * x;
    }
    best = simd::max(best, simd::max(simd::max(simd::abs(a0), simd::abs(a1)),
                                     simd::max(simd::abs(a2), simd::abs(a3))));
  }
  Vec4f rest = {0, 0, 0, 0};
  for (; j < frames; ++j) {
    const float* window = line + j + 1;
    Vec4f sum = {0, 0, 0, 0};
    for (std::size_t i = 0; i < kFineTaps; ++i) {
      sum += load4(coefficients + i * kCoarsePhases) * window[i];
    }
    const Vec4f magnitude = simd::abs(sum);
    rest = rest > magnitude ? rest : magnitude;
  }
  float result = std::max(std::max(rest[0], rest[1]), std::max(rest[2], rest[3]));
  for (int lane = 0; lane < 8; ++lane) {
    result = std::max(result, best[lane]);
  }
  return result;
}

// The same at all 16 points of every sample period, four windows at a time: eight independent
// sums in flight, each point still summed tap by tap in order.
LUMETRA_SIMD_CLONES float fine_peak(const float* line, std::size_t frames,
                                    const float* coefficients) {
  Vec8f best_low = {0, 0, 0, 0, 0, 0, 0, 0};
  Vec8f best_high = best_low;
  std::size_t j = 0;
  for (; j + 4 <= frames; j += 4) {
    const float* window = line + j + 1;
    Vec8f low0 = {0, 0, 0, 0, 0, 0, 0, 0};
    Vec8f high0 = low0, low1 = low0, high1 = low0, low2 = low0, high2 = low0, low3 = low0,
          high3 = low0;
    for (std::size_t i = 0; i < kFineTaps; ++i) {
      const Vec8f c_low = simd::load(coefficients + i * kPhases);
      const Vec8f c_high = simd::load(coefficients + i * kPhases + 8);
      const float x0 = window[i];
      const float x1 = window[i + 1];
      const float x2 = window[i + 2];
      const float x3 = window[i + 3];
      low0 += c_low * x0;
      high0 += c_high * x0;
      low1 += c_low * x1;
      high1 += c_high * x1;
      low2 += c_low * x2;
      high2 += c_high * x2;
      low3 += c_low * x3;
      high3 += c_high * x3;
    }
    const Vec8f low = simd::max(simd::max(simd::abs(low0), simd::abs(low1)),
                                simd::max(simd::abs(low2), simd::abs(low3)));
    const Vec8f high = simd::max(simd::max(simd::abs(high0), simd::abs(high1)),
                                 simd::max(simd::abs(high2), simd::abs(high3)));
    best_low = simd::max(best_low, low);
    best_high = simd::max(best_high, high);
  }
  for (; j < frames; ++j) {
    const float* window = line + j + 1;
    Vec8f low = {0, 0, 0, 0, 0, 0, 0, 0};
    Vec8f high = low;
    for (std::size_t i = 0; i < kFineTaps; ++i) {
      const float x = window[i];
      low += simd::load(coefficients + i * kPhases) * x;
      high += simd::load(coefficients + i * kPhases + 8) * x;
    }
    best_low = simd::max(best_low, simd::abs(low));
    best_high = simd::max(best_high, simd::abs(high));
  }
  const Vec8f best = simd::max(best_low, best_high);
  float result = 0.0f;
  for (int lane = 0; lane < 8; ++lane) {
    result = std::max(result, best[lane]);
  }
  return result;
}

float max_abs(const float* x, std::size_t n) {
  float best = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    best = std::max(best, std::abs(x[i]));
  }
  return best;
}

}  // namespace

FinePeakChecker::FinePeakChecker(std::uint16_t channels, double check_from)
    : channels_(std::max<std::uint16_t>(channels, 1)),
      check_from_(static_cast<float>(check_from)),
      skip_below_(static_cast<float>(check_from * std::pow(10.0, -kSkipMarginDb / 20.0))),
      history_(std::size_t{channels_} * kFineTaps, 0.0f),
      fine_coefficients_(kFineTaps * kPhases),
      coarse_coefficients_(kFineTaps * kCoarsePhases),
      line_(kFineTaps + kSegmentFrames),
      tail_(std::size_t{channels_} * kFineTaps / 2, 0.0f) {
  // Window index i holds the sample i - (kFineTaps/2 - 1) periods from the centre sample; the
  // point p/16 after the centre lies p/16 + kFineTaps/2 - 1 - i periods from it. Each phase is
  // scaled to a gain of exactly 1 for a constant signal.
  for (std::size_t p = 0; p < kPhases; ++p) {
    const double fraction = static_cast<double>(p) / kPhases;
    double sum = 0.0;
    for (std::size_t i = 0; i < kFineTaps; ++i) {
      sum += kernel(fraction + kFineTaps / 2.0 - 1.0 - static_cast<double>(i));
    }
    for (std::size_t i = 0; i < kFineTaps; ++i) {
      const double value = kernel(fraction + kFineTaps / 2.0 - 1.0 - static_cast<double>(i)) / sum;
      fine_coefficients_[i * kPhases + p] = static_cast<float>(value);
      if (p % kCoarseStep == 0) {
        coarse_coefficients_[i * kCoarsePhases + p / kCoarseStep] = static_cast<float>(value);
      }
    }
  }
}

void FinePeakChecker::process_interleaved(std::span<const float> samples) {
  const std::size_t frames = samples.size() / channels_;
  for (std::size_t start = 0; start < frames; start += kSegmentFrames) {
    process_segment(samples.data() + start * channels_, std::min(kSegmentFrames, frames - start));
  }
}

void FinePeakChecker::finish() {
  process_interleaved(tail_);
}

void FinePeakChecker::process_segment(const float* interleaved, std::size_t frames) {
  float* line = line_.data();
  for (std::size_t c = 0; c < channels_; ++c) {
    float* history = history_.data() + c * kFineTaps;
    std::memcpy(line, history, kFineTaps * sizeof(float));
    for (std::size_t j = 0; j < frames; ++j) {
      line[kFineTaps + j] = interleaved[j * channels_ + c];
    }
    const float samples_peak = max_abs(line + kFineTaps, frames);
    float reading = samples_peak;
    if (std::max(samples_peak, max_abs(line, kFineTaps)) >= skip_below_) {
      // Samples at the level of interest are read at 16x at once: the 4x points are among the
      // 16x ones, computed the same way, so the 4x reading could add nothing.
      if (reading < check_from_) {
        reading = std::max(reading, coarse_peak(line, frames, coarse_coefficients_.data()));
        coarse_frames_ += frames;
      }
      if (reading >= check_from_) {
        reading = std::max(reading, fine_peak(line, frames, fine_coefficients_.data()));
        fine_frames_ += frames;
      }
    }
    peak_ = std::max(peak_, static_cast<double>(reading));
    std::memcpy(history, line + frames, kFineTaps * sizeof(float));
  }
}

}  // namespace lumetra::analyzer
