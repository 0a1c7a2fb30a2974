// The peak of every short region of a stream, so that a rewrite can lower only the places an
// encoder pushed over the ceiling. Private to the processor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "analyzer/true_peak.hpp"

namespace lumetra::processor::detail {

// Frames of one region, counted from the stream's first frame: about an AAC frame, 23 ms at
// 44.1 kHz.
inline constexpr std::uint32_t kPeakRegionFrames = 1024;

// The largest absolute value in each region of a stream of interleaved whole frames: of its
// samples, or, given a sample rate, of its 4x reading (the BS.1770 detector's). Allocates only
// while the stream and its blocks grow.
class RegionPeaks {
 public:
  RegionPeaks(std::uint16_t channels, std::optional<std::uint32_t> true_peak_rate);

  // Starts a new stream.
  void restart();
  void take(std::span<const float> samples);

  // Linear, one per region so far (the last one possibly partial).
  const std::vector<float>& peaks() const { return peaks_; }

 private:
  std::uint16_t channels_;
  std::optional<std::uint32_t> rate_;
  std::vector<analyzer::TruePeakDetector> detectors_;
  std::uint64_t frames_ = 0;
  std::vector<float> peaks_;
  std::vector<double> column_;
};

}  // namespace lumetra::processor::detail
