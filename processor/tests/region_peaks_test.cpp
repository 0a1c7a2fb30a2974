#include "region_peaks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <span>
#include <vector>

#include "analyzer/true_peak.hpp"

namespace lumetra::processor::detail {
namespace {

// Every region's peak is the largest value of its own frames, of the samples or of the 4x
// reading of one detector fed the whole stream, however the stream is cut into blocks.
TEST(RegionPeaksTest, ReadsEachRegionAsTheWholeStreamDoes) {
  constexpr std::size_t kChannels = 2;
  constexpr std::size_t kFrames = 5 * kPeakRegionFrames + 300;
  std::mt19937 random(3);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<float> stream(kChannels * kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) {
    // Quiet noise, with a loud stretch across the edge of the second and third regions.
    const float level =
        i >= 2 * kPeakRegionFrames - 40 && i < 2 * kPeakRegionFrames + 90 ? 0.9f : 0.1f;
    for (std::size_t c = 0; c < kChannels; ++c) {
      stream[i * kChannels + c] = level * unit(random);
    }
  }
  const std::size_t regions = (kFrames + kPeakRegionFrames - 1) / kPeakRegionFrames;
  std::vector<float> samples(regions, 0.0f);
  std::vector<float> four_times(regions, 0.0f);
  std::vector<analyzer::TruePeakDetector> detectors(
      kChannels, analyzer::TruePeakDetector::new_with_rate(44100));
  for (std::size_t i = 0; i < kFrames; ++i) {
    for (std::size_t c = 0; c < kChannels; ++c) {
      const float x = stream[i * kChannels + c];
      float& sample = samples[i / kPeakRegionFrames];
      sample = std::max(sample, std::abs(x));
      float& reading = four_times[i / kPeakRegionFrames];
      reading = std::max(reading, static_cast<float>(detectors[c].push(x)));
    }
  }

  RegionPeaks sample_peaks(kChannels, std::nullopt);
  RegionPeaks true_peaks(kChannels, 44100);
  for (std::size_t at = 0, size = 7; at < kFrames; at += size, size = size * 5 % 1499) {
    const auto block = std::span<const float>(stream).subspan(
        kChannels * at, kChannels * std::min(size, kFrames - at));
    sample_peaks.take(block);
    true_peaks.take(block);
  }

  EXPECT_EQ(sample_peaks.peaks(), samples);
  ASSERT_EQ(true_peaks.peaks().size(), regions);
  for (std::size_t r = 0; r < regions; ++r) {
    EXPECT_NEAR(true_peaks.peaks()[r], four_times[r], 1e-6f) << "region " << r;
  }
  EXPECT_GT(samples[1], 0.5f);
  EXPECT_GT(samples[2], 0.5f);
  EXPECT_LT(samples[3], 0.15f);

  true_peaks.restart();
  EXPECT_TRUE(true_peaks.peaks().empty());
}

}  // namespace
}  // namespace lumetra::processor::detail
