// A fine reading of the inter-sample peak: the signal reconstructed at 16 times the sample rate,
// where the BS.1770 detector (true_peak.hpp) looks at 4 times. Hard-clipped and very bright
// material can peak well between the 4x points; a ceiling promised to a listener must hold for
// the reconstructed signal, so written outputs are checked with this reading as well.
//
// Cost is kept to the parts that matter: a stretch of audio whose samples all lie far below the
// level of interest is passed over, one whose 4x reading stays below it is read at 4x only, and
// only the rest is reconstructed at 16x, by a short interpolator; the points it finds within
// kRefineMarginDb of the largest reading so far are read again by a long one. Below that level the
// reading is therefore the 4x (or sample) value, never more than the 16x one; at and above it, it
// is the 16x value of the long interpolator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lumetra::analyzer {

// Oversampling factor and interpolation taps per phase of the fine reconstruction: a short
// interpolator finds the candidate peaks, a long one reads them as an ideal reconstruction does
// (bright and clipped material included).
inline constexpr std::size_t kFineOversampling = 16;
inline constexpr std::size_t kFineTaps = 32;
inline constexpr std::size_t kRefineTaps = 256;

// Not thread-safe: one checker belongs to one stream. Construction allocates; feeding samples
// never does.
class FinePeakChecker {
 public:
  // `channels` ≥ 1; `check_from` is the linear amplitude from which the 16x reading is taken
  // (for a ceiling check, about 1 dB below the ceiling).
  FinePeakChecker(std::uint16_t channels, double check_from);

  // Interleaved samples, whole frames; calls may have any size.
  void process_interleaved(std::span<const float> samples);

  // The largest absolute value seen so far (linear). The reconstruction needs kRefineTaps / 2
  // samples after a point; the last half-window is read once the stream ends (finish()).
  double peak() const { return peak_; }
  // Pads the stream with silence so that the last samples' neighbourhood is read.
  void finish();

  // Keeps, from now on, the reading of every region of `region_frames` frames of the stream
  // (counted from its first frame) as well: region_peaks()[k] is the largest value read around
  // frames k · region_frames to (k + 1) · region_frames − 1 (a reading near a region's edge counts
  // for both regions it may lie in). Call before the first samples.
  void keep_region_peaks(std::uint32_t region_frames);
  // Linear; complete after finish().
  const std::vector<float>& region_peaks() const { return region_peaks_; }

  // Frames (per channel, summed over channels) reconstructed at 16x, and at 4x only (a segment
  // whose samples already reach the level of interest goes to 16x directly), for the
  // benchmark's figures.
  std::uint64_t fine_frames() const { return fine_frames_; }
  std::uint64_t coarse_frames() const { return coarse_frames_; }
  // Sample periods read again by the long interpolator.
  std::uint64_t refined_frames() const { return refined_frames_; }

 private:
  // Frames gated together: the level of a segment decides how finely it is read.
  static constexpr std::size_t kSegmentFrames = 256;

  void process_segment(const float* interleaved, std::size_t frames);

  std::uint16_t channels_;
  float check_from_;
  // A segment whose samples (and those within the taps' reach before it) all lie below this is
  // not reconstructed at all.
  float skip_below_;
  // Per channel, one after the other: its last kRefineTaps samples, oldest first, followed by
  // room for one segment of it.
  static constexpr std::size_t kLineLength = kRefineTaps + kSegmentFrames;
  std::vector<float> lines_;
  // [tap][phase], 16 phases per tap: phase p is the point p/16 of a sample period after the
  // window's centre sample; and the same for phases 0, 4, 8 and 12 only (the 4x points); and
  // the long interpolator's.
  std::vector<float> fine_coefficients_;
  std::vector<float> coarse_coefficients_;
  std::vector<float> refine_coefficients_;
  // Workspace: the short interpolator's largest value of each of a segment's sample periods.
  std::vector<float> period_peaks_;
  // Silence that finish() feeds, interleaved.
  std::vector<float> tail_;
  double peak_ = 0.0;
  std::uint32_t region_frames_ = 0;  // 0: region readings not kept
  std::uint64_t frames_in_ = 0;      // frames fed so far
  std::vector<float> region_peaks_;
  std::uint64_t fine_frames_ = 0;
  std::uint64_t coarse_frames_ = 0;
  std::uint64_t refined_frames_ = 0;
};

}  // namespace lumetra::analyzer
