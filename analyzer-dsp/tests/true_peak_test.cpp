#include "analyzer/true_peak.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <string_view>
#include <vector>

namespace lumetra::analyzer {
namespace {

double peak_of(std::uint32_t rate, const std::vector<double>& samples) {
  TruePeakDetector detector = TruePeakDetector::new_with_rate(rate);
  for (double x : samples) {
    detector.push(x);
  }
  return detector.running_max();
}

std::vector<double> quarter_rate_sine(double amplitude, double phase_degrees, std::size_t n) {
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] =
        amplitude * std::sin(std::numbers::pi / 2 * i + phase_degrees * std::numbers::pi / 180);
  }
  return out;
}

TEST(TruePeakDetector, OversamplingFactorAndHistoryFollowTheRate) {
  struct Case {
    std::uint32_t rate;
    std::uint32_t factor;
    std::size_t ring;
    std::size_t branches;
  };
  const Case cases[] = {{8000, 4, 13, 4},  {44100, 4, 13, 4}, {48000, 4, 13, 4},
                        {48001, 2, 25, 2}, {88200, 2, 25, 2}, {96000, 2, 25, 2},
                        {96001, 1, 0, 0},  {176400, 1, 0, 0}, {192000, 1, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    const TruePeakDetector detector = TruePeakDetector::new_with_rate(c.rate);
    EXPECT_EQ(detector.oversampling_factor(), c.factor);
    EXPECT_EQ(detector.ring_length(), c.ring);
    EXPECT_EQ(detector.sub_filters().size(), c.branches);
  }
}

TEST(TruePeakDetector, FourTimesBranchesKeepOnlyNonZeroTaps) {
  const TruePeakDetector detector = TruePeakDetector::new_with_rate(48000);
  const auto& branches = detector.sub_filters();
  ASSERT_EQ(branches.size(), 4u);
  EXPECT_EQ(branches[0].coefficients, std::vector<double>{1.0});
  EXPECT_EQ(branches[0].delays, std::vector<std::uint32_t>{6});
  for (std::size_t p = 1; p < 4; ++p) {
    SCOPED_TRACE(p);
    ASSERT_EQ(branches[p].coefficients.size(), 12u);
    ASSERT_EQ(branches[p].delays.size(), 12u);
    double sum = 0.0;
    for (std::size_t k = 0; k < 12; ++k) {
      EXPECT_EQ(branches[p].delays[k], k);
      sum += branches[p].coefficients[k];
    }
    EXPECT_NEAR(sum, 1.0, 0.01);
  }
  EXPECT_NEAR(branches[1].coefficients[6], 0.896465, 1e-6);
  EXPECT_NEAR(branches[1].coefficients[5], 0.288683, 1e-6);
  EXPECT_NEAR(branches[2].coefficients[5], 0.625774, 1e-6);
  EXPECT_NEAR(branches[2].coefficients[6], 0.625774, 1e-6);
  for (std::size_t k = 0; k < 12; ++k) {
    EXPECT_NEAR(branches[3].coefficients[k], branches[1].coefficients[11 - k], 1e-12);
  }
}

TEST(TruePeakDetector, TwoTimesBranchesKeepOnlyNonZeroTaps) {
  const TruePeakDetector detector = TruePeakDetector::new_with_rate(96000);
  const auto& branches = detector.sub_filters();
  ASSERT_EQ(branches.size(), 2u);
  EXPECT_EQ(branches[0].coefficients, std::vector<double>{1.0});
  EXPECT_EQ(branches[0].delays, std::vector<std::uint32_t>{12});
  ASSERT_EQ(branches[1].coefficients.size(), 24u);
  double sum = 0.0;
  for (std::size_t k = 0; k < 24; ++k) {
    EXPECT_EQ(branches[1].delays[k], k);
    sum += branches[1].coefficients[k];
  }
  EXPECT_NEAR(sum, 1.0, 0.01);
  EXPECT_NEAR(branches[1].coefficients[11], 0.633897, 1e-6);
  EXPECT_NEAR(branches[1].coefficients[12], 0.633897, 1e-6);
}

TEST(TruePeakDetector, KnownSignals) {
  std::vector<double> impulse(64, 0.0);
  impulse[20] = -1.0;
  std::vector<double> square;
  for (int i = 0; i < 96; ++i) {
    square.push_back((i / 4) % 2 == 0 ? 1.0 : -1.0);
  }
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::vector<double> samples;
    double expected;
    double tolerance;
  };
  const Case cases[] = {
      {"isolated full-scale sample", 48000, impulse, 1.0, 0.0},
      {"isolated sample at 2x", 96000, impulse, 1.0, 0.0},
      {"quarter-rate sine at 45 degrees", 48000, quarter_rate_sine(1.0, 45, 400), 1.012, 0.0005},
      {"quarter-rate sine at 44.1 kHz", 44100, quarter_rate_sine(1.0, 45, 400), 1.012, 0.0005},
      {"quarter-rate sine at 0 degrees", 48000, quarter_rate_sine(0.5, 0, 400), 0.5, 0.01},
      {"four-and-four square wave", 48000, square, 1.299, 0.001},
      // Without oversampling the true peak is the sample peak.
      {"quarter-rate sine at 192 kHz", 192000, quarter_rate_sine(1.0, 45, 400), std::sqrt(0.5),
       1e-12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(peak_of(c.rate, c.samples), c.expected, c.tolerance);
  }
  // The 45-degree sine: -3.01 dBFS sample peak, +0.10 dBTP true peak.
  EXPECT_NEAR(20 * std::log10(peak_of(48000, quarter_rate_sine(1.0, 45, 400))), 0.10, 0.005);
}

TEST(TruePeakDetector, PushReturnsThePeakOfItsOwnStep) {
  // Each step interpolates one interval between two past samples. Once the 45-degree
  // quarter-rate sine is steady, intervals alternate between one holding a crest (0.9962 with
  // this interpolator) and one holding a zero crossing (only the sample, 0.7071). The 1.012 of
  // the running maximum is the overshoot at the sine's abrupt start.
  TruePeakDetector detector = TruePeakDetector::new_with_rate(48000);
  const std::vector<double> sine = quarter_rate_sine(1.0, 45, 64);
  std::vector<double> returned;
  for (double x : sine) {
    returned.push_back(detector.push(x));
  }
  EXPECT_NEAR(returned[8], 1.012, 0.0005);
  for (std::size_t i = 12; i < returned.size(); i += 2) {
    EXPECT_NEAR(returned[i], 0.99618, 0.00001) << i;
    EXPECT_NEAR(returned[i + 1], std::sqrt(0.5), 1e-9) << i;
  }
  EXPECT_EQ(detector.running_max(), *std::max_element(returned.begin(), returned.end()));
}

// push_block() is the meter's fast path; it must leave the detector exactly as pushing the same
// samples one by one, whatever the block sizes and wherever the history ring stands.
TEST(TruePeakDetector, BlocksMatchSampleBySamplePushes) {
  // Quiet noise with sample pairs of growing amplitude every 37 samples: each pair sets a new
  // maximum through the values interpolated between its two samples, so any block start that
  // loses or misplaces the history shows in the running maximum.
  std::mt19937 random(7);
  std::uniform_real_distribution<double> uniform(-0.01, 0.01);
  std::vector<double> signal(5000);
  for (double& x : signal) {
    x = uniform(random);
  }
  for (std::size_t at = 20, k = 0; at + 1 < signal.size(); at += 37, ++k) {
    signal[at] = signal[at + 1] = 0.3 + 0.004 * static_cast<double>(k);
  }
  const std::size_t splits[] = {1, 3, 11, 12, 13, 15, 16, 17, 24, 25, 1023, 1024, 1025, 2100};
  for (std::uint32_t rate : {44100u, 88200u, 192000u}) {
    TruePeakDetector reference = TruePeakDetector::new_with_rate(rate);
    std::vector<double> returned;
    for (double x : signal) {
      returned.push_back(reference.push(x));
    }
    for (std::size_t split : splits) {
      SCOPED_TRACE(testing::Message() << rate << " Hz, blocks of " << split);
      TruePeakDetector detector = TruePeakDetector::new_with_rate(rate);
      std::size_t at = 0;
      double expected = 0.0;
      double previous_max = 0.0;
      for (bool block = true; at < signal.size(); block = !block) {
        const std::size_t count = std::min(split, signal.size() - at);
        if (block) {
          detector.push_block(std::span(signal).subspan(at, count));
        } else if (split % 2 == 1) {
          // Every step's own result, from the block path that reports them.
          std::vector<double> peaks(count);
          detector.push_block_peaks(std::span(signal).subspan(at, count), peaks);
          for (std::size_t i = 0; i < count; ++i) {
            ASSERT_EQ(peaks[i], returned[at + i]) << "sample " << at + i;
          }
        } else {
          // Single pushes in between must continue from the history the block left.
          for (std::size_t i = at; i < at + count; ++i) {
            ASSERT_DOUBLE_EQ(detector.push(signal[i]), returned[i]) << "sample " << i;
          }
        }
        for (const std::size_t end = at + count; at < end; ++at) {
          expected = std::max(expected, returned[at]);
        }
        ASSERT_DOUBLE_EQ(detector.running_max(), expected) << "after sample " << at;
        ASSERT_GE(detector.running_max(), previous_max);
        previous_max = detector.running_max();
      }
    }
  }
}

// push_block() sums exactly only the stretches that its single-precision screen cannot rule out
// of raising the maximum; its running maximum must still be push()'s to the last bit. Each
// case sets new maxima where the screen cannot tell them apart: rises far below its precision,
// dense full-scale material, and a clipped tone whose stretches all peak at nearly one value.
TEST(TruePeakDetector, BlockMaximaStayExactWhereTheScreenCannotTell) {
  std::mt19937 random(11);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  const std::size_t n = 40000;
  struct Case {
    const char* name;
    std::vector<double> signal;
  };
  std::vector<Case> cases;
  {
    // Pairs of equal samples every 150 samples over faint noise, each pair higher than the one
    // before by 1e-9 of its value: the maximum rises at every pair, by far less than a float
    // can show.
    std::vector<double> x(n);
    for (double& v : x) {
      v = 1e-13 * uniform(random);
    }
    for (std::size_t at = 50, k = 0; at + 1 < n; at += 150, ++k) {
      x[at] = x[at + 1] = 0.5 * (1.0 + 1e-9 * static_cast<double>(k));
    }
    cases.push_back({"tiny rises", std::move(x)});
  }
  {
    std::vector<double> x(n);
    for (double& v : x) {
      v = uniform(random);
    }
    cases.push_back({"full-scale noise", std::move(x)});
  }
  {
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) {
      x[i] = std::clamp(1.2 * std::sin(2.0 * std::numbers::pi * 997.0 * i / 44100.0), -0.8, 0.8);
    }
    cases.push_back({"clipped tone", std::move(x)});
  }

  for (const Case& c : cases) {
    for (std::uint32_t rate : {44100u, 96000u}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << rate << " Hz");
      TruePeakDetector reference = TruePeakDetector::new_with_rate(rate);
      std::vector<double> prefix_max;
      for (double x : c.signal) {
        reference.push(x);
        prefix_max.push_back(reference.running_max());
      }
      if (std::string_view(c.name) == "tiny rises") {
        ASSERT_GT(prefix_max.back(), prefix_max[n / 2]);  // the last pair holds the maximum
      }
      TruePeakDetector detector = TruePeakDetector::new_with_rate(rate);
      for (std::size_t at = 0; at < n; at += 4099) {
        const std::size_t count = std::min<std::size_t>(4099, n - at);
        detector.push_block(std::span(c.signal).subspan(at, count));
        ASSERT_EQ(detector.running_max(), prefix_max[at + count - 1]) << "after sample " << at;
      }
    }
  }
}

}  // namespace
}  // namespace lumetra::analyzer
