// Inter-sample (true) peak estimation for one channel by polyphase oversampling.
//
// A detector oversamples by L = 4 up to 48 kHz, by 2 up to 96 kHz and not at all above, with a
// 49-tap Hann-windowed sinc interpolator split into L phases. Samples are linear amplitudes
// (full scale ±1.0); every value it reports is a linear amplitude, never dB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lumetra::analyzer {

// One polyphase branch: coefficient k weighs the input `delays[k]` samples in the past.
// Both lists have the same length; taps are in increasing prototype index.
struct SubFilter {
  std::vector<double> coefficients;
  std::vector<std::uint32_t> delays;
};

// Not thread-safe: one detector belongs to one channel of one stream, used by one thread at a
// time. Copyable and movable; construction allocates, the per-sample steps never do.
class TruePeakDetector {
 public:
  static TruePeakDetector new_with_rate(std::uint32_t sample_rate);

  // Feeds one sample and returns the largest absolute value among the sample and the values
  // interpolated at this step; the running maximum is raised to it.
  double push(double x);

  // Same state change as push() for every sample in order, without the per-sample results:
  // the running maximum, the history and the write position end up exactly as after those
  // push() calls. This is the meter's fast path: stretches of the block whose values cannot
  // raise the running maximum are skipped, by the largest sample they read or by a
  // single-precision screen, and only the others are summed exactly.
  void push_block(std::span<const double> samples);

  // Same state change as push() for every sample in order, and the value each push() would
  // have returned written to `peaks` (at least samples.size() long). Equal to push() only for
  // finite samples with a finite history: around a non-finite sample the caller uses push().
  // The limiter's fast path.
  void push_block_peaks(std::span<const double> samples, std::span<double> peaks);

  // Largest value push() has returned so far (0 before the first sample).
  double running_max() const { return running_max_; }
  // Starts the running maximum again from 0 (the history stays): the largest value of a stretch
  // of the stream, read block by block with push_block.
  void restart_running_max() { running_max_ = 0.0; }

  std::uint32_t oversampling_factor() const { return factor_; }
  // Phase 0 first; empty for a detector that does not oversample.
  const std::vector<SubFilter>& sub_filters() const { return sub_filters_; }
  // History length H in input samples (0 without oversampling).
  std::size_t ring_length() const { return ring_length_; }

 private:
  TruePeakDetector() = default;

  // Immutable after construction.
  std::vector<SubFilter> sub_filters_;
  std::uint32_t factor_ = 1;
  std::size_t ring_length_ = 0;
  // The same branches in the form the hot loops use, for the two shapes the prototype yields
  // (4x: three branches of 12 taps besides the centre tap; 2x: one of 24). A branch with a
  // single tap is kept as a (coefficient, delay) pair; the others form a dense
  // [branch][delay] table in which a dropped tap is a 0.0 entry (for finite samples adding
  // 0 · x changes no sum, so the values are those of the tap lists). Any other shape runs on the
  // tap lists.
  enum class Shape { kTapLists, k4x, k2x };
  struct SingleTap {
    double coefficient;
    std::size_t delay;
  };
  Shape shape_ = Shape::kTapLists;
  std::vector<SingleTap> single_taps_;
  std::size_t dense_taps_ = 0;
  std::vector<double> dense_coefficients_;
  // push_block() may leave out the single taps: with |coefficient| ≤ 1 their values never
  // exceed the magnitude of a sample that was already counted when it was pushed.
  bool block_skips_single_taps_ = false;

  // Stream state. The history is kept twice, at i and at i + H, so that the H samples ending
  // at any position can be read without wrapping.
  std::vector<double> history_;
  std::size_t write_position_ = 0;
  double running_max_ = 0.0;
  // push_block() workspace: the last dense_taps_ - 1 samples followed by the current chunk,
  // and the same in f32 with the dense table in f32 for the screen that decides which
  // stretches of the chunk are summed exactly.
  std::vector<double> scratch_;
  std::vector<float> screen_;
  std::vector<float> screen_coefficients_;
  // At least the largest |value| a step can reach per unit of the largest |sample| it reads.
  double gain_bound_ = 1.0;
};

}  // namespace lumetra::analyzer
