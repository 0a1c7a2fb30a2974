// The limiter does its work in two streaming passes over the track instead of one pass per
// stage: detection, target gain, look-ahead minimum, smoothing and gain application run
// together with the detection `window − 1` frames ahead of the output, and the safety pass
// measures and, if needed, scales the output in place. Beside the output buffer it keeps only
// the detectors, a look-ahead window of target gains and a block of widened samples. Every
// value is computed with the same operations in the same order as stage-by-stage whole-track
// arrays would, so the output is the same to the last bit.
#include "processor/limiter.hpp"

#include <algorithm>
#include <cmath>

#include "analyzer/true_peak.hpp"

namespace lumetra::processor {
namespace {

constexpr std::size_t kCancelCheckFrames = 4096;
// Frames the safety pass widens to f64 at a time; divides kCancelCheckFrames and is longer
// than any detector's history (at most 25 samples).
constexpr std::size_t kSafetyBlockFrames = 1024;
// Frames whose gain is at or above this are not counted as gain-reduced.
constexpr double kReducedGain = 0.9999;

bool cancel_point(std::size_t frame, const core::CancellationFlag* cancel) {
  return frame % kCancelCheckFrames == 0 && core::is_cancelled(cancel);
}

// The minimum of the target gains in a window that slides forward one frame at a time: a
// monotonic deque in a fixed ring. Queued values increase strictly from front to back, so the
// front is the minimum of the window; a value is dropped from the back as soon as a later,
// not larger one arrives, since it can then never be the minimum again.
class SlidingMinimum {
 public:
  // Holds up to `capacity` frames at once: the window length, or the track length if shorter.
  explicit SlidingMinimum(std::size_t capacity) : frames_(capacity), values_(capacity) {}

  // Forgets frames before `first`, the start of the window.
  void drop_before(std::size_t first) {
    while (size_ > 0 && frames_[head_] < first) {
      head_ = head_ + 1 == frames_.size() ? 0 : head_ + 1;
      --size_;
    }
  }

  // Adds the gain of the next frame; the caller drops old frames first so that it fits.
  void push(std::size_t frame, double value) {
    while (size_ > 0 && values_[slot(size_ - 1)] >= value) {
      --size_;
    }
    const std::size_t at = slot(size_);
    frames_[at] = frame;
    values_[at] = value;
    ++size_;
  }

  // Minimum of the frames held; at least one frame must be held.
  double minimum() const { return values_[head_]; }

 private:
  std::size_t slot(std::size_t offset) const {
    const std::size_t at = head_ + offset;
    return at >= frames_.size() ? at - frames_.size() : at;
  }

  std::vector<std::size_t> frames_;
  std::vector<double> values_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

std::vector<analyzer::TruePeakDetector> fresh_detectors(std::size_t channels,
                                                        std::uint32_t sample_rate) {
  std::vector<analyzer::TruePeakDetector> detectors;
  detectors.reserve(channels);
  for (std::size_t c = 0; c < channels; ++c) {
    detectors.push_back(analyzer::TruePeakDetector::new_with_rate(sample_rate));
  }
  return detectors;
}

}  // namespace

LimiterConfig LimiterConfig::for_ceiling_dbtp(double ceiling_dbtp, std::uint32_t sample_rate) {
  const double fs = sample_rate;
  return LimiterConfig{
      .ceiling = std::pow(10.0, std::min(ceiling_dbtp - 0.15, 0.0) / 20.0),
      .lookahead_frames = std::max(static_cast<std::uint32_t>(std::round(0.005 * fs)), 8u),
      .release_coefficient = std::exp(-1.0 / (0.05 * fs)),
  };
}

TruePeakLimiter::TruePeakLimiter(std::uint16_t channels, const LimiterConfig& config,
                                 std::uint32_t sample_rate)
    : channels_(channels),
      ceiling_(config.ceiling),
      lookahead_frames_(config.lookahead_frames),
      release_coefficient_(config.release_coefficient),
      sample_rate_(sample_rate) {}

std::expected<std::vector<float>, ProcessorError> TruePeakLimiter::process_cancellable(
    std::span<const float> samples, const core::CancellationFlag* cancel) {
  const std::size_t channels = channels_;
  const std::size_t frames = channels == 0 ? 0 : samples.size() / channels;
  processed_frames_ += frames;
  if (frames == 0) {
    return std::vector<float>();
  }

  std::vector<float> output(frames * channels);
  const float* in = samples.data();
  float* out = output.data();

  // Pass 1. Frame i's gain is the smoothed minimum of the target gains of frames
  // [i, i + window), so it is applied once frame i + window − 1 has been measured (or the
  // track has ended).
  const std::size_t window = std::max<std::size_t>(lookahead_frames_, 1);
  const double r = release_coefficient_;
  std::vector<analyzer::TruePeakDetector> detectors = fresh_detectors(channels, sample_rate_);
  SlidingMinimum minimum(std::min(window, frames));
  double v = 0.0;  // the smoothed gain
  auto apply = [&](std::size_t i) {
    const double w = minimum.minimum();
    if (i == 0) {
      v = w;
    }
    if (w < v) {
      v = w;  // instant attack: the look-ahead already starts it window − 1 frames early
    } else {
      v = std::min(w, v * r + (1.0 - r));  // recovery towards 1.0, never above the target
    }
    if (v < kReducedGain) {
      ++gain_reduced_frames_;
      max_gain_reduction_db_ = std::max(max_gain_reduction_db_, -20.0 * std::log10(v));
    }
    const auto gain = static_cast<float>(v);
    for (std::size_t c = 0; c < channels; ++c) {
      out[i * channels + c] = gain * in[i * channels + c];
    }
  };

  for (std::size_t j = 0; j < frames; ++j) {
    if (cancel_point(j, cancel)) {
      return std::unexpected(ProcessorError::cancelled());
    }
    double peak = 0.0;
    for (std::size_t c = 0; c < channels; ++c) {
      peak = std::max(peak, detectors[c].push(static_cast<double>(in[j * channels + c])));
    }
    const double target = peak > ceiling_ ? ceiling_ / peak : 1.0;
    if (j + 1 >= window) {
      const std::size_t i = j + 1 - window;
      minimum.drop_before(i);
      minimum.push(j, target);
      apply(i);
    } else {
      minimum.push(j, target);
    }
  }
  // The last windows are cut short by the end of the track.
  for (std::size_t i = frames >= window ? frames - window + 1 : 0; i < frames; ++i) {
    if (cancel_point(i, cancel)) {
      return std::unexpected(ProcessorError::cancelled());
    }
    minimum.drop_before(i);
    apply(i);
  }

  // Pass 2, the safety pass: gains that change from frame to frame can create new
  // inter-sample peaks, so the output is measured again with fresh detectors. Finite blocks
  // go through the detectors' block path, which ends in the same running maximum as one
  // push() per sample. Around a non-finite sample the two may differ (the block path lets a
  // NaN interpolation through, the per-sample running maximum skips it as the literal maximum
  // over per-sample results does), so a block holding one, and the block after it, whose
  // interpolations still reach back into it, take the per-sample path.
  detectors = fresh_detectors(channels, sample_rate_);
  std::vector<double> block(channels * kSafetyBlockFrames);
  bool previous_finite = true;
  for (std::size_t first = 0; first < frames; first += kSafetyBlockFrames) {
    if (cancel_point(first, cancel)) {
      return std::unexpected(ProcessorError::cancelled());
    }
    const std::size_t count = std::min(kSafetyBlockFrames, frames - first);
    const float* from = out + first * channels;
    bool finite = true;
    for (std::size_t k = 0; k < count; ++k) {
      for (std::size_t c = 0; c < channels; ++c) {
        const double x = from[k * channels + c];
        block[c * kSafetyBlockFrames + k] = x;
        finite &= std::isfinite(x);
      }
    }
    for (std::size_t c = 0; c < channels; ++c) {
      const std::span<const double> column(block.data() + c * kSafetyBlockFrames, count);
      if (finite && previous_finite) {
        detectors[c].push_block(column);
      } else {
        for (double x : column) {
          detectors[c].push(x);
        }
      }
    }
    previous_finite = finite;
  }
  double measured = 0.0;
  for (const analyzer::TruePeakDetector& detector : detectors) {
    measured = std::max(measured, detector.running_max());
  }
  if (measured > ceiling_) {
    const auto scale = static_cast<float>(ceiling_ / measured);
    for (float& x : output) {
      x *= scale;
    }
    max_gain_reduction_db_ += -20.0 * std::log10(static_cast<double>(scale));
  }
  return output;
}

}  // namespace lumetra::processor
