#include "analyzer/fine_peak_thread.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <span>
#include <vector>

#include "analyzer/fine_peak.hpp"

namespace lumetra::analyzer {
namespace {

// Stereo noise that moves through every reading the checker gates on: quiet stretches (passed
// over), moderate ones (read at 4x only) and clipped bursts near full scale (read at 16x).
std::vector<float> layered_noise(std::size_t frames, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<float> out(2 * frames);
  for (std::size_t k = 0; k < frames; ++k) {
    const std::size_t part = (k / 3001) % 3;
    const double gain = part == 0 ? 0.01 : part == 1 ? 0.2 : 0.9;
    for (std::size_t c = 0; c < 2; ++c) {
      out[2 * k + c] = static_cast<float>(std::clamp(gain * normal(random), -0.7, 0.7));
    }
  }
  return out;
}

// Call sizes in samples (whole stereo frames), repeated until the signal is used up.
std::vector<std::size_t> call_sizes(const std::vector<std::size_t>& pattern, std::size_t total) {
  std::vector<std::size_t> sizes;
  for (std::size_t at = 0, i = 0; at < total; ++i) {
    const std::size_t size = std::min(pattern[i % pattern.size()], total - at);
    sizes.push_back(size);
    at += size;
  }
  return sizes;
}

template <class Checker>
void feed(Checker& checker, std::span<const float> signal, const std::vector<std::size_t>& sizes) {
  for (const std::size_t size : sizes) {
    checker.process_interleaved(signal.first(size));
    signal = signal.subspan(size);
  }
  checker.finish();
}

// The helper's readings are those of a checker fed directly with the same calls, whatever their
// sizes: many small calls per batch, calls that straddle a batch's end, empty calls and calls
// larger than a batch. The fine and 4x frame counts show that each call was replayed as it was
// made (the checker's segments start anew at every call).
TEST(FinePeakThread, ReadsAsTheCheckerFedWithTheSameCalls) {
  const std::vector<float> signal = layered_noise(150'000, 7);
  const double check_from = 0.6;
  struct Case {
    const char* name;
    std::vector<std::size_t> pattern;
  };
  const Case cases[] = {
      {"measuring blocks", {FinePeakThread::kBatchSamples}},
      {"decoder chunks", {2 * 1152}},
      {"uneven, some empty", {2 * 999, 0, 2 * 7, 2 * 4000, 2, 0, 2 * 31}},
      {"larger than a batch", {2 * 40'000, 2 * 3, FinePeakThread::kBatchSamples + 2 * 100}},
      {"one call", {2 * 150'000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::size_t> sizes = call_sizes(c.pattern, signal.size());
    FinePeakChecker direct(2, check_from);
    feed(direct, signal, sizes);
    FinePeakThread threaded(2, check_from);
    feed(threaded, signal, sizes);

    EXPECT_EQ(threaded.peak(), direct.peak());
    EXPECT_EQ(threaded.fine_frames(), direct.fine_frames());
    EXPECT_EQ(threaded.coarse_frames(), direct.coarse_frames());
    EXPECT_GT(direct.fine_frames(), 0u) << "the fixture no longer reaches the 16x reading";
    EXPECT_GT(direct.coarse_frames(), 0u) << "the fixture no longer has 4x-only stretches";
  }
}

}  // namespace
}  // namespace lumetra::analyzer
