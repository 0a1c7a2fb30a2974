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
// Kaiser window parameters of the short and the long interpolator.
constexpr double kKaiserBeta = 7.0;
constexpr double kRefineKaiserBeta = 6.0;
// The points the short interpolator puts within this of the largest reading so far (or of the
// level of interest) are read again by the long one (dB): more than the short one is ever off.
constexpr double kRefineMarginDb = 1.5;
// The window's centre sample of the first sample period of a segment, in the line (history then
// segment): both interpolators' windows must lie inside it.
constexpr std::size_t kHalfRefine = kRefineTaps / 2;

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
// taps / 2 periods to either side.
double kernel(double u, std::size_t taps, double beta) {
  const double half = static_cast<double>(taps) / 2.0;
  const double r = u / half;
  if (std::abs(r) >= 1.0) {
    return 0.0;
  }
  const double sinc = u == 0.0 ? 1.0 : std::sin(M_PI * u) / (M_PI * u);
  return sinc * bessel_i0(beta * std::sqrt(1.0 - r * r)) / bessel_i0(beta);
}

// [tap][phase] coefficients of a `taps`-long interpolator at the 16 points of a sample period.
// Window index i holds the sample i - (taps/2 - 1) periods from the centre sample; the point p/16
// after the centre lies p/16 + taps/2 - 1 - i periods from it. Each phase is scaled to a gain of
// exactly 1 for a constant signal.
std::vector<double> interpolator(std::size_t taps, double beta) {
  std::vector<double> coefficients(taps * kPhases);
  for (std::size_t p = 0; p < kPhases; ++p) {
    const double fraction = static_cast<double>(p) / kPhases;
    const auto at = [&](std::size_t i) {
      return kernel(fraction + static_cast<double>(taps) / 2.0 - 1.0 - static_cast<double>(i), taps,
                    beta);
    };
    double sum = 0.0;
    for (std::size_t i = 0; i < taps; ++i) {
      sum += at(i);
    }
    for (std::size_t i = 0; i < taps; ++i) {
      coefficients[i * kPhases + p] = at(i) / sum;
    }
  }
  return coefficients;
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

// Largest of eight lanes.
[[gnu::always_inline]] inline float lanes_max(Vec8f v) {
  float result = v[0];
  for (int lane = 1; lane < 8; ++lane) {
    result = std::max(result, v[lane]);
  }
  return result;
}

// The same at all 16 points of every sample period, four windows at a time: eight independent
// sums in flight, each point still summed tap by tap in order. The largest |value| of each
// sample period goes to `periods`.
LUMETRA_SIMD_CLONES float fine_peak(const float* line, std::size_t frames,
                                    const float* coefficients, float* periods) {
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
    periods[j] = lanes_max(simd::max(simd::abs(low0), simd::abs(high0)));
    periods[j + 1] = lanes_max(simd::max(simd::abs(low1), simd::abs(high1)));
    periods[j + 2] = lanes_max(simd::max(simd::abs(low2), simd::abs(high2)));
    periods[j + 3] = lanes_max(simd::max(simd::abs(low3), simd::abs(high3)));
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
    periods[j] = lanes_max(simd::max(simd::abs(low), simd::abs(high)));
  }
  float result = 0.0f;
  for (std::size_t k = 0; k < frames; ++k) {
    result = std::max(result, periods[k]);
  }
  return result;
}

// Largest |value| of the long interpolator at the 16 points of the sample period whose window
// starts at `window`: four partial sums per phase (taps i, i + 1, i + 2, i + 3 apart), added
// in a fixed order.
LUMETRA_SIMD_CLONES float refined_peak(const float* window, const float* coefficients) {
  Vec8f low[4] = {};
  Vec8f high[4] = {};
  for (std::size_t i = 0; i < kRefineTaps; i += 4) {
    for (std::size_t k = 0; k < 4; ++k) {
      const float x = window[i + k];
      low[k] += simd::load(coefficients + (i + k) * kPhases) * x;
      high[k] += simd::load(coefficients + (i + k) * kPhases + 8) * x;
    }
  }
  const Vec8f l = (low[0] + low[1]) + (low[2] + low[3]);
  const Vec8f h = (high[0] + high[1]) + (high[2] + high[3]);
  return lanes_max(simd::max(simd::abs(l), simd::abs(h)));
}

LUMETRA_SIMD_CLONES float max_abs(const float* x, std::size_t n) {
  Vec8f best = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    best = simd::max(best, simd::abs(simd::load(x + i)));
  }
  float result = lanes_max(best);
  for (; i < n; ++i) {
    result = std::max(result, std::abs(x[i]));
  }
  return result;
}

}  // namespace

FinePeakChecker::FinePeakChecker(std::uint16_t channels, double check_from)
    : channels_(std::max<std::uint16_t>(channels, 1)),
      check_from_(static_cast<float>(check_from)),
      skip_below_(static_cast<float>(check_from * std::pow(10.0, -kSkipMarginDb / 20.0))),
      lines_(std::size_t{channels_} * kLineLength, 0.0f),
      fine_coefficients_(kFineTaps * kPhases),
      coarse_coefficients_(kFineTaps * kCoarsePhases),
      refine_coefficients_(kRefineTaps * kPhases),
      period_peaks_(kSegmentFrames),
      tail_(std::size_t{channels_} * kHalfRefine, 0.0f) {
  const std::vector<double> fine = interpolator(kFineTaps, kKaiserBeta);
  for (std::size_t i = 0; i < kFineTaps; ++i) {
    for (std::size_t p = 0; p < kPhases; ++p) {
      fine_coefficients_[i * kPhases + p] = static_cast<float>(fine[i * kPhases + p]);
      if (p % kCoarseStep == 0) {
        coarse_coefficients_[i * kCoarsePhases + p / kCoarseStep] =
            static_cast<float>(fine[i * kPhases + p]);
      }
    }
  }
  const std::vector<double> refine = interpolator(kRefineTaps, kRefineKaiserBeta);
  std::transform(refine.begin(), refine.end(), refine_coefficients_.begin(),
                 [](double c) { return static_cast<float>(c); });
}

void FinePeakChecker::process_interleaved(std::span<const float> samples) {
  const std::size_t frames = samples.size() / channels_;
  for (std::size_t start = 0; start < frames; start += kSegmentFrames) {
    process_segment(samples.data() + start * channels_, std::min(kSegmentFrames, frames - start));
  }
}

void FinePeakChecker::keep_region_peaks(std::uint32_t region_frames) {
  region_frames_ = region_frames;
}

void FinePeakChecker::finish() {
  process_interleaved(tail_);
}

void FinePeakChecker::process_segment(const float* interleaved, std::size_t frames) {
  // The windows of the segment's sample periods: the long one's start at line + j + 1, centred
  // kHalfRefine samples into the line; the short one's lie in the middle of them.
  const float refine_below = static_cast<float>(std::pow(10.0, -kRefineMarginDb / 20.0));
  float segment_peak = 0.0f;
  for (std::size_t c = 0; c < channels_; ++c) {
    float* line = lines_.data() + c * kLineLength;
    const float* short_line = line + kHalfRefine - kFineTaps / 2;
    for (std::size_t j = 0; j < frames; ++j) {
      line[kRefineTaps + j] = interleaved[j * channels_ + c];
    }
    const float samples_peak = max_abs(line + kRefineTaps, frames);
    float reading = samples_peak;
    if (samples_peak >= skip_below_ || max_abs(line, kRefineTaps) >= skip_below_) {
      // Samples at the level of interest are read at 16x at once: the 4x points are among the
      // 16x ones, computed the same way, so the 4x reading could add nothing.
      if (reading < check_from_) {
        reading = std::max(reading, coarse_peak(short_line, frames, coarse_coefficients_.data()));
        coarse_frames_ += frames;
      }
      if (reading >= check_from_) {
        float* periods = period_peaks_.data();
        const float fine = fine_peak(short_line, frames, fine_coefficients_.data(), periods);
        fine_frames_ += frames;
        const float candidate = std::max(check_from_, static_cast<float>(peak_)) * refine_below;
        if (fine < candidate) {
          reading = std::max(reading, fine);
        } else {
          // The candidates take the long interpolator's value, the other periods keep theirs.
          for (std::size_t j = 0; j < frames; ++j) {
            if (periods[j] >= candidate) {
              reading = std::max(reading, refined_peak(line + j + 1, refine_coefficients_.data()));
              ++refined_frames_;
            } else {
              reading = std::max(reading, periods[j]);
            }
          }
        }
      }
    }
    peak_ = std::max(peak_, static_cast<double>(reading));
    segment_peak = std::max(segment_peak, reading);
    std::memmove(line, line + frames, kRefineTaps * sizeof(float));
  }
  // The segment's sample periods are centred kHalfRefine frames before the frames it took.
  if (region_frames_ > 0 && frames > 0 && frames_in_ + frames > kHalfRefine) {
    const std::uint64_t first = frames_in_ > kHalfRefine ? frames_in_ - kHalfRefine : 0;
    const std::uint64_t last = frames_in_ + frames - 1 - kHalfRefine;
    // A period's value reaches about a sample to either side.
    const std::size_t from = (first == 0 ? 0 : first - 1) / region_frames_;
    const std::size_t to = (last + 1) / region_frames_;
    if (region_peaks_.size() <= to) {
      region_peaks_.resize(to + 1, 0.0f);
    }
    for (std::size_t k = from; k <= to; ++k) {
      region_peaks_[k] = std::max(region_peaks_[k], segment_peak);
    }
  }
  frames_in_ += frames;
}

}  // namespace lumetra::analyzer
