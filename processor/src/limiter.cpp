// The limiter runs detection, target gain, look-ahead minimum, smoothing and gain application
// in one streaming pass, the detection `window − 1` frames ahead of the output, and measures
// the output as it leaves (the safety pass). Only when that measurement ends above the ceiling
// does the whole output need one more uniform scaling: process_cancellable applies it to its
// buffer; a block-by-block caller keeps the per-frame gains and applies them with that scale.
// Beside the output it keeps only the detectors, a look-ahead window of target gains and input
// frames and a block of widened samples. Every value is computed with the same operations in the
// same order as stage-by-stage whole-track arrays would, so the output is the same to the last bit.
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

// One track in progress. Frame j's peak is measured when it arrives; frame i = j − window + 1
// is then complete: its gain is the smoothed minimum of the target gains of frames
// [i, i + window), applied to its input, held since it arrived in a ring of `window` frames.
// The output then goes to the safety measurement in blocks of kSafetyBlockFrames counted from
// the track's start, as the whole-track pass cuts them.
struct TruePeakLimiter::TrackState {
  TrackState(std::size_t channels, std::uint32_t sample_rate, std::size_t window)
      : detectors(fresh_detectors(channels, sample_rate)),
        minimum(window),
        held(window * channels),
        safety(fresh_detectors(channels, sample_rate)),
        block(channels * kSafetyBlockFrames),
        detect_block(channels * kSafetyBlockFrames),
        detect_peaks(channels * kSafetyBlockFrames) {}

  std::vector<analyzer::TruePeakDetector> detectors;
  SlidingMinimum minimum;
  std::vector<float> held;   // the input of the last `window` frames, frame j at j % window
  std::size_t arrived = 0;   // frames pushed
  std::size_t emitted = 0;   // frames written out
  std::size_t in_slot = 0;   // arrived % window
  std::size_t out_slot = 0;  // emitted % window
  double v = 0.0;            // the smoothed gain
  std::vector<analyzer::TruePeakDetector> safety;
  std::vector<double> block;  // widened output, one column of kSafetyBlockFrames per channel
  std::size_t block_frames = 0;
  bool block_finite = true;
  bool previous_finite = true;
  // Detection in blocks: widened input and each sample's peak, one column per channel.
  std::vector<double> detect_block;
  std::vector<double> detect_peaks;
  bool detect_previous_finite = true;
};

TruePeakLimiter::TruePeakLimiter(std::uint16_t channels, const LimiterConfig& config,
                                 std::uint32_t sample_rate)
    : channels_(channels),
      ceiling_(config.ceiling),
      lookahead_frames_(config.lookahead_frames),
      release_coefficient_(config.release_coefficient),
      sample_rate_(sample_rate),
      window_(std::max<std::uint32_t>(config.lookahead_frames, 1)) {}

TruePeakLimiter::TruePeakLimiter(TruePeakLimiter&&) noexcept = default;
TruePeakLimiter& TruePeakLimiter::operator=(TruePeakLimiter&&) noexcept = default;
TruePeakLimiter::~TruePeakLimiter() = default;

void TruePeakLimiter::start_track() {
  track_ = std::make_unique<TrackState>(channels_, sample_rate_, window_);
  safety_scale_ = 1.0f;
}

void TruePeakLimiter::set_ceiling_scales(std::span<const float> scales,
                                         std::uint32_t region_frames) {
  ceiling_scales_ = scales;
  scale_region_frames_ = std::max<std::uint32_t>(region_frames, 1);
}

void TruePeakLimiter::count_lowest_gain() {
  if (lowest_gain_ < kReducedGain) {
    // The largest reduction is the lowest gain's: log10 is monotonic.
    max_gain_reduction_db_ = std::max(max_gain_reduction_db_, -20.0 * std::log10(lowest_gain_));
  }
  lowest_gain_ = 1.0;
}

void TruePeakLimiter::emit(std::size_t i, float* to, float* gain_to) {
  TrackState& t = *track_;
  const std::size_t channels = channels_;
  const double w = t.minimum.minimum();
  if (i == 0) {
    t.v = w;
  }
  if (w < t.v) {
    t.v = w;  // instant attack: the look-ahead already starts it window − 1 frames early
  } else {
    const double r = release_coefficient_;
    t.v = std::min(w, t.v * r + (1.0 - r));  // recovery towards 1.0, never above the target
  }
  if (t.v < kReducedGain) {
    ++gain_reduced_frames_;
    lowest_gain_ = std::min(lowest_gain_, t.v);
  }
  const auto gain = static_cast<float>(t.v);
  const float* from = t.held.data() + t.out_slot * channels;
  t.out_slot = t.out_slot + 1 == window_ ? 0 : t.out_slot + 1;
  t.emitted = i + 1;
  if (gain_to != nullptr) {
    *gain_to = gain;
  }
  for (std::size_t c = 0; c < channels; ++c) {
    const float limited = gain * from[c];
    if (to != nullptr) {
      to[c] = limited;
    }
    const double x = limited;
    t.block[c * kSafetyBlockFrames + t.block_frames] = x;
    t.block_finite &= std::isfinite(x);
  }
  if (++t.block_frames == kSafetyBlockFrames) {
    measure_safety_block();
  }
}

// Finite blocks go through the detectors' block path, which ends in the same running maximum
// as one push() per sample. Around a non-finite sample the two may differ (the block path lets
// a NaN interpolation through, the per-sample running maximum skips it as the literal maximum
// over per-sample results does), so a block holding one, and the block after it, whose
// interpolations still reach back into it, take the per-sample path.
void TruePeakLimiter::measure_safety_block() {
  TrackState& t = *track_;
  for (std::size_t c = 0; c < channels_; ++c) {
    const std::span<const double> column(t.block.data() + c * kSafetyBlockFrames, t.block_frames);
    if (t.block_finite && t.previous_finite) {
      t.safety[c].push_block(column);
    } else {
      for (double x : column) {
        t.safety[c].push(x);
      }
    }
  }
  t.previous_finite = t.block_finite;
  t.block_finite = true;
  t.block_frames = 0;
}

std::size_t TruePeakLimiter::process_block(std::span<const float> input, std::span<float> output) {
  return process(input, output.data(), nullptr) * channels_;
}

std::size_t TruePeakLimiter::process_block_gains(std::span<const float> input,
                                                 std::span<float> gains) {
  return process(input, nullptr, gains.data());
}

std::size_t TruePeakLimiter::process_block_gains(std::span<const float> input,
                                                 std::span<float> gains, std::span<float> output) {
  return process(input, output.data(), gains.data());
}

std::size_t TruePeakLimiter::finish_track(std::span<float> output) {
  return finish(output.data(), nullptr) * channels_;
}

std::size_t TruePeakLimiter::finish_track_gains(std::span<float> gains) {
  return finish(nullptr, gains.data());
}

std::size_t TruePeakLimiter::finish_track_gains(std::span<float> gains, std::span<float> output) {
  return finish(output.data(), gains.data());
}

// Returns the frames completed; their samples go to `output`, or their gains to `gains`.
std::size_t TruePeakLimiter::process(std::span<const float> input, float* output, float* gains) {
  const std::size_t channels = channels_;
  if (channels == 0 || !track_) {
    return 0;
  }
  const std::size_t frames = input.size() / channels;
  processed_frames_ += frames;
  TrackState& t = *track_;
  const std::size_t window = window_;
  std::size_t written = 0;
  for (std::size_t first = 0; first < frames; first += kSafetyBlockFrames) {
    const std::size_t count = std::min(kSafetyBlockFrames, frames - first);
    const float* block = input.data() + first * channels;
    // Every sample's peak from its detector: the detectors' block path where it gives what
    // push() gives (finite samples, with no non-finite one in their history), else push().
    bool finite = true;
    for (std::size_t k = 0; k < count; ++k) {
      for (std::size_t c = 0; c < channels; ++c) {
        const double x = block[k * channels + c];
        t.detect_block[c * kSafetyBlockFrames + k] = x;
        finite &= std::isfinite(x);
      }
    }
    for (std::size_t c = 0; c < channels; ++c) {
      const std::span<const double> column(t.detect_block.data() + c * kSafetyBlockFrames, count);
      double* peaks = t.detect_peaks.data() + c * kSafetyBlockFrames;
      if (finite && t.detect_previous_finite) {
        t.detectors[c].push_block_peaks(column, std::span(peaks, count));
      } else {
        for (std::size_t k = 0; k < count; ++k) {
          peaks[k] = t.detectors[c].push(column[k]);
        }
      }
    }
    t.detect_previous_finite = finite;

    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t j = t.arrived++;
      double peak = 0.0;
      for (std::size_t c = 0; c < channels; ++c) {
        peak = std::max(peak, t.detect_peaks[c * kSafetyBlockFrames + k]);
      }
      std::copy_n(block + k * channels, channels, t.held.data() + t.in_slot * channels);
      t.in_slot = t.in_slot + 1 == window ? 0 : t.in_slot + 1;
      double ceiling = ceiling_;
      if (!ceiling_scales_.empty()) {
        if (const std::size_t region = j / scale_region_frames_; region < ceiling_scales_.size()) {
          ceiling *= ceiling_scales_[region];
        }
      }
      const double target = peak > ceiling ? ceiling / peak : 1.0;
      if (j + 1 >= window) {
        const std::size_t i = j + 1 - window;
        t.minimum.drop_before(i);
        t.minimum.push(j, target);
        emit(i, output == nullptr ? nullptr : output + written * channels,
             gains == nullptr ? nullptr : gains + written);
        ++written;
      } else {
        t.minimum.push(j, target);
      }
    }
  }
  return written;
}

std::size_t TruePeakLimiter::finish(float* output, float* gains) {
  if (channels_ == 0 || !track_) {
    track_.reset();
    return 0;
  }
  TrackState& t = *track_;
  std::size_t written = 0;
  // The last windows are cut short by the end of the track.
  for (std::size_t i = t.emitted; i < t.arrived; ++i) {
    t.minimum.drop_before(i);
    emit(i, output == nullptr ? nullptr : output + written * channels_,
         gains == nullptr ? nullptr : gains + written);
    ++written;
  }
  count_lowest_gain();
  if (t.block_frames > 0) {
    measure_safety_block();
  }
  double measured = 0.0;
  for (const analyzer::TruePeakDetector& detector : t.safety) {
    measured = std::max(measured, detector.running_max());
  }
  if (measured > ceiling_) {
    safety_scale_ = static_cast<float>(ceiling_ / measured);
  }
  track_.reset();
  return written;
}

std::expected<std::vector<float>, ProcessorError> TruePeakLimiter::process_cancellable(
    std::span<const float> samples, const core::CancellationFlag* cancel) {
  const std::size_t channels = channels_;
  const std::size_t frames = channels == 0 ? 0 : samples.size() / channels;
  if (frames == 0) {
    return std::vector<float>();
  }
  std::vector<float> output(frames * channels);
  start_track();
  std::size_t written = 0;
  for (std::size_t first = 0; first < frames; first += kCancelCheckFrames) {
    if (core::is_cancelled(cancel)) {
      processed_frames_ += frames - first;
      count_lowest_gain();
      track_.reset();
      return std::unexpected(ProcessorError::cancelled());
    }
    const std::size_t count = std::min(kCancelCheckFrames, frames - first);
    written += process_block(samples.subspan(first * channels, count * channels),
                             std::span(output).subspan(written));
  }
  finish_track(std::span(output).subspan(written));
  // The safety pass's scale, applied here to the whole output at once.
  if (safety_scale_ < 1.0f) {
    for (float& x : output) {
      x *= safety_scale_;
    }
    max_gain_reduction_db_ += -20.0 * std::log10(static_cast<double>(safety_scale_));
    safety_scale_ = 1.0f;
  }
  return output;
}

}  // namespace lumetra::processor
