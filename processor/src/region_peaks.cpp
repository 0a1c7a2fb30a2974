/*
 * Folds interleaved samples, handed over block by block, into one peak per region. `take` extends
 * the list, raises the entries its block touches and moves the stream position on last, so a
 * region may span calls. `restart` must come between streams.
 */
#include "region_peaks.hpp"

#include <algorithm>
#include <cmath>

namespace lumetra::processor::detail {

RegionPeaks::RegionPeaks(std::uint16_t channels, std::optional<std::uint32_t> true_peak_rate)
    : channels_(channels), rate_(true_peak_rate) {
  restart();
}

void RegionPeaks::restart() {
  detectors_.clear();
  if (rate_) {
    for (std::uint16_t c = 0; c < channels_; ++c) {
      detectors_.push_back(analyzer::TruePeakDetector::new_with_rate(*rate_));
    }
  }
  frames_ = 0;
  peaks_.clear();
}

void RegionPeaks::take(std::span<const float> samples) {
  const std::size_t channels = channels_;
  const std::size_t frames = channels == 0 ? 0 : samples.size() / channels;
  if (frames == 0) {
    return;
  }
  // Rounds up: 1000 frames taken plus 100 more give 2123 / 1024 = 2 regions. Earlier peaks survive
  // the resize.
  peaks_.resize((frames_ + frames + kPeakRegionFrames - 1) / kPeakRegionFrames, 0.0f);
  const auto raise = [&](std::size_t frame, double value) {
    // NaN stays out: std::max keeps the first argument when the comparison is false.
    float& peak = peaks_[(frames_ + frame) / kPeakRegionFrames];
    peak = std::max(peak, static_cast<float>(value));
  };
  if (!rate_) {
    for (std::size_t i = 0; i < frames; ++i) {
      for (std::size_t c = 0; c < channels; ++c) {
        raise(i, std::abs(samples[i * channels + c]));
      }
    }
  } else {
    // Each region's 4x peak is the running maximum of its detectors since the region began.
    column_.resize(frames);
    for (std::size_t c = 0; c < channels; ++c) {
      bool finite = true;
      for (std::size_t i = 0; i < frames; ++i) {
        column_[i] = samples[i * channels + c];
        // One NaN or infinity sends this channel's whole block through `push`, sample by sample.
        finite &= std::isfinite(column_[i]);
      }
      analyzer::TruePeakDetector& detector = detectors_[c];
      for (std::size_t i = 0; i < frames;) {
        const std::uint64_t frame = frames_ + i;
        // Only a region's first frame clears the maximum, so a region split between calls keeps
        // its earlier reading.
        if (frame % kPeakRegionFrames == 0) {
          detector.restart_running_max();
        }
        // Stops at the region's end: from frame 1000, a block of 100 goes in as 24, then 76.
        const std::size_t count =
            std::min<std::size_t>(frames - i, kPeakRegionFrames - frame % kPeakRegionFrames);
        const std::span<const double> chunk(column_.data() + i, count);
        if (finite) {
          detector.push_block(chunk);
        } else {
          for (const double x : chunk) {
            detector.push(x);
          }
        }
        raise(i, detector.running_max());
        i += count;
      }
    }
  }
  // Moved on only here, because every channel above counts from the same start.
  frames_ += frames;
}

}  // namespace lumetra::processor::detail
