#include "processor/limiter.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "limiter_reference.hpp"

namespace lumetra::processor {
namespace {

using testing::reference_limit;
using testing::true_peak;

enum class Kind {
  kNoise,         // white noise, mostly over the ceiling
  kBursts,        // quiet noise with loud bursts of random length: the gain drops and recovers
  kTones,         // a few loud sines near the top of the band, where inter-sample peaks are largest
  kNonFinite,     // loud noise with NaN and ±infinity samples scattered in
  kTonesWithNaN,  // kTones with a NaN every few samples, next to the inter-sample overs
};

std::vector<float> make_signal(Kind kind, std::size_t frames, std::size_t channels,
                               std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<float> x(frames * channels);
  switch (kind) {
    case Kind::kNoise:
      for (float& s : x) {
        s = 1.5f * unit(rng);
      }
      break;
    case Kind::kBursts: {
      std::size_t j = 0;
      while (j < frames) {
        const bool loud = rng() % 3 == 0;
        const std::size_t length = 1 + rng() % 700;
        const float amplitude = loud ? 1.0f + 3.0f * std::abs(unit(rng)) : 0.2f;
        for (std::size_t k = j; k < std::min(frames, j + length); ++k) {
          for (std::size_t c = 0; c < channels; ++c) {
            x[k * channels + c] = amplitude * unit(rng);
          }
        }
        j += length;
      }
      break;
    }
    case Kind::kTones:
    case Kind::kTonesWithNaN:
      for (std::size_t j = 0; j < frames; ++j) {
        for (std::size_t c = 0; c < channels; ++c) {
          const double t = static_cast<double>(j);
          x[j * channels + c] = static_cast<float>(
              0.9 * std::sin(2.6 * t + c) + 0.5 * std::sin(1.9 * t) * (j / 300 % 2 ? 2.0 : 0.5));
        }
      }
      if (kind == Kind::kTonesWithNaN) {
        for (std::size_t k = 0; k < x.size(); k += 3 + rng() % 8) {
          x[k] = std::numeric_limits<float>::quiet_NaN();
        }
      }
      break;
    case Kind::kNonFinite:
      for (float& s : x) {
        s = 1.2f * unit(rng);
      }
      for (std::size_t k = 0; k < x.size(); k += 1 + rng() % 3000) {
        const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                                  std::numeric_limits<float>::infinity(),
                                  -std::numeric_limits<float>::infinity()};
        x[k] = specials[rng() % 3];
      }
      break;
  }
  return x;
}

// Bit patterns, so that NaN compares equal to the same NaN and 0.0 differs from -0.0.
std::vector<std::uint32_t> bits(std::span<const float> x) {
  std::vector<std::uint32_t> out;
  out.reserve(x.size());
  for (float v : x) {
    out.push_back(std::bit_cast<std::uint32_t>(v));
  }
  return out;
}

TEST(LimiterConfigTest, PipelineSettingsForCeilingAndRate) {
  struct Case {
    double ceiling_dbtp;
    std::uint32_t rate;
    double ceiling;
    std::uint32_t lookahead;
    double release;
  };
  const Case cases[] = {
      {-1.0, 48000, 0.87599172, 240, 0.99958342},
      // 220.5 frames round half away from zero.
      {-1.0, 44100, 0.87599172, 221, 0.99954659},
      {-0.1, 96000, 0.97162795, 480, 0.99979169},
      {0.0, 44100, 0.98287887, 221, 0.99954659},
      // A ceiling that the margin would leave above full scale is held at full scale.
      {0.15, 44100, 1.0, 221, 0.99954659},
      {0.5, 44100, 1.0, 221, 0.99954659},
      // Never fewer than 8 frames of look-ahead.
      {-3.0, 1000, 0.69582495, 8, 0.98019867},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ceiling_dbtp) + " dBTP at " + std::to_string(c.rate));
    const LimiterConfig config = LimiterConfig::for_ceiling_dbtp(c.ceiling_dbtp, c.rate);
    EXPECT_NEAR(config.ceiling, c.ceiling, 1e-8);
    EXPECT_EQ(config.lookahead_frames, c.lookahead);
    EXPECT_NEAR(config.release_coefficient, c.release, 1e-8);
  }
}

// The streaming limiter against the stage-by-stage definition, on awkward lengths (1 frame,
// around the look-ahead and the 4096-frame cancellation stride), odd channel counts, all
// three oversampling factors and non-finite samples.
TEST(TruePeakLimiterTest, EqualsStageByStageDefinitionBitForBit) {
  struct Case {
    std::string name;
    Kind kind;
    std::uint32_t rate;
    std::size_t channels;
    std::size_t frames;
    int lookahead;  // -1: the pipeline's for -1 dBTP at this rate
  };
  const Case cases[] = {
      {"one frame", Kind::kNoise, 44100, 2, 1, -1},
      {"one frame, lookahead 0", Kind::kNoise, 48000, 1, 1, 0},
      {"shorter than lookahead", Kind::kBursts, 44100, 3, 220, -1},
      {"lookahead long", Kind::kNoise, 44100, 2, 221, -1},
      {"lookahead + 1", Kind::kTones, 44100, 1, 222, -1},
      {"4095 frames", Kind::kBursts, 48000, 5, 4095, -1},
      {"4096 frames", Kind::kTones, 44100, 2, 4096, -1},
      {"4097 frames", Kind::kBursts, 44100, 3, 4097, -1},
      {"bursts stereo", Kind::kBursts, 44100, 2, 30011, -1},
      {"tones 2x", Kind::kTones, 96000, 2, 9001, -1},
      {"bursts 2x", Kind::kBursts, 88200, 1, 9001, -1},
      {"bursts 1x", Kind::kBursts, 192000, 3, 9001, -1},
      {"lookahead 0", Kind::kBursts, 44100, 2, 5000, 0},
      {"lookahead 1", Kind::kTones, 44100, 1, 5000, 1},
      {"lookahead longer than track", Kind::kBursts, 44100, 2, 3000, 5000},
      {"non-finite samples", Kind::kNonFinite, 44100, 2, 9001, -1},
      {"non-finite samples 1x", Kind::kNonFinite, 192000, 1, 5000, -1},
      {"NaN next to inter-sample overs", Kind::kTonesWithNaN, 48000, 2, 6000, 1},
  };
  int safety_passes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LimiterConfig config = LimiterConfig::for_ceiling_dbtp(-1.0, c.rate);
    config.release_coefficient = std::exp(-1.0 / (0.002 * c.rate));  // recovers within a case
    if (c.lookahead >= 0) {
      config.lookahead_frames = static_cast<std::uint32_t>(c.lookahead);
    }
    std::vector<float> input = make_signal(c.kind, c.frames, c.channels, 7);
    input.push_back(0.25f);  // a trailing partial frame (a whole one for mono)
    const testing::ReferenceResult expected = reference_limit(input, c.channels, config, c.rate);

    TruePeakLimiter limiter(static_cast<std::uint16_t>(c.channels), config, c.rate);
    const auto output = limiter.process_cancellable(input, nullptr);
    ASSERT_TRUE(output.has_value());
    ASSERT_EQ(output->size(), expected.output.size());
    EXPECT_EQ(bits(*output), bits(expected.output));
    EXPECT_EQ(limiter.gain_reduced_frames(), expected.gain_reduced_frames);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(limiter.max_gain_reduction_db()),
              std::bit_cast<std::uint64_t>(expected.max_gain_reduction_db));
    EXPECT_EQ(limiter.processed_frames(), input.size() / c.channels);
    EXPECT_GT(expected.gain_reduced_frames, 0u) << "the case must make the limiter work";
    safety_passes += expected.safety_scale < 1.0f;

    // Block by block, in blocks of uneven length: the same samples and counters; and the same
    // once more as per-frame gains, applied afterwards with the safety scale.
    const std::size_t whole = input.size() / c.channels * c.channels;
    const std::size_t frames = whole / c.channels;
    const auto run_in_blocks = [&](TruePeakLimiter& blocks, bool gains) {
      std::vector<float> out(gains ? frames : whole);
      std::size_t written = 0;
      blocks.start_track();
      std::mt19937 sizes(static_cast<std::uint32_t>(c.frames));
      for (std::size_t first = 0; first < whole;) {
        const std::size_t count = std::min(whole - first, (1 + sizes() % 1500) * c.channels);
        const auto block = std::span(input).subspan(first, count);
        written += gains ? blocks.process_block_gains(block, std::span(out).subspan(written))
                         : blocks.process_block(block, std::span(out).subspan(written));
        first += count;
        const std::size_t lag = gains ? first / c.channels - written : first - written;
        EXPECT_LE(lag, blocks.latency_frames() * (gains ? 1 : c.channels));
      }
      written += gains ? blocks.finish_track_gains(std::span(out).subspan(written))
                       : blocks.finish_track(std::span(out).subspan(written));
      EXPECT_EQ(written, out.size());
      return out;
    };
    TruePeakLimiter blocks(static_cast<std::uint16_t>(c.channels), config, c.rate);
    std::vector<float> streamed = run_in_blocks(blocks, false);
    EXPECT_EQ(blocks.safety_scale(), expected.safety_scale);
    EXPECT_EQ(blocks.gain_reduced_frames(), expected.gain_reduced_frames);
    if (blocks.safety_scale() < 1.0f) {
      for (float& x : streamed) {
        x *= blocks.safety_scale();
      }
    }
    EXPECT_EQ(bits(streamed), bits(expected.output));

    TruePeakLimiter by_gains(static_cast<std::uint16_t>(c.channels), config, c.rate);
    const std::vector<float> gains = run_in_blocks(by_gains, true);
    const float scale = by_gains.safety_scale();
    EXPECT_EQ(scale, expected.safety_scale);
    std::vector<float> applied(whole);
    for (std::size_t i = 0; i < whole; ++i) {
      const float limited = gains[i / c.channels] * input[i];
      applied[i] = scale < 1.0f ? limited * scale : limited;
    }
    EXPECT_EQ(bits(applied), bits(expected.output));
    const double reduction = by_gains.max_gain_reduction_db() +
                             (scale < 1.0f ? -20.0 * std::log10(static_cast<double>(scale)) : 0.0);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(reduction),
              std::bit_cast<std::uint64_t>(expected.max_gain_reduction_db));
    EXPECT_EQ(by_gains.gain_reduced_frames(), expected.gain_reduced_frames);
  }
  EXPECT_GT(safety_passes, 0) << "no case exercises the safety pass";
}

TEST(TruePeakLimiterTest, InputUnderTheCeilingComesOutBitIdentical) {
  struct Case {
    std::uint32_t rate;
    std::size_t channels;
  };
  for (const Case& c : {Case{44100, 2}, Case{96000, 3}, Case{192000, 1}}) {
    SCOPED_TRACE(c.rate);
    std::vector<float> input = make_signal(Kind::kBursts, 6000, c.channels, 3);
    for (float& x : input) {
      x *= 0.2f;  // bursts reach 0.8 at most, and the true peak stays below 0.877
    }
    ASSERT_LT(true_peak(input, c.channels, c.rate), 0.87);
    TruePeakLimiter limiter(static_cast<std::uint16_t>(c.channels),
                            LimiterConfig::for_ceiling_dbtp(-1.0, c.rate), c.rate);
    const auto output = limiter.process_cancellable(input, nullptr);
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(bits(*output), bits(input));
    EXPECT_EQ(limiter.max_gain_reduction_db(), 0.0);
    EXPECT_EQ(limiter.gain_reduced_frames(), 0u);
  }
}

// One over at frame p on a steady carrier. At 192 kHz the detector reports |x| itself, so
// frame p is the only frame over the ceiling: the gain must step down to g exactly at
// p − lookahead + 1, hold through p, then recover by g ← g · r + (1 − r).
TEST(TruePeakLimiterTest, SingleOverStepsDownEarlyAndReleasesExponentially) {
  struct Case {
    std::string name;
    float over;  // the over's amplitude against a ceiling of 0.5
    bool counted;
  };
  const Case cases[] = {
      {"needs 6 dB", 1.0f, true},
      // A gain of 0.99995 changes the samples but stays above 0.9999: not counted.
      {"needs 0.0004 dB", 0.500025f, false},
  };
  constexpr std::uint32_t kRate = 192000;
  constexpr std::size_t kFrames = 600;
  constexpr std::size_t kOverAt = 100;
  constexpr std::uint32_t kLookahead = 16;
  const LimiterConfig config{
      .ceiling = 0.5, .lookahead_frames = kLookahead, .release_coefficient = 0.95};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> input(kFrames, 0.25f);
    input[kOverAt] = c.over;
    const double g = 0.5 / static_cast<double>(c.over);

    std::vector<double> gains(kFrames, 1.0);
    double v = g;
    std::uint64_t reduced = 0;
    for (std::size_t i = kOverAt + 1 - kLookahead; i < kFrames; ++i) {
      if (i > kOverAt) {
        v = std::min(1.0, v * 0.95 + 0.05);
      }
      gains[i] = v;
      reduced += v < 0.9999;
    }
    // The recurrence ends one step below 1.0 in f64, which is 1.0 as an f32 gain.
    ASSERT_EQ(static_cast<float>(gains.back()), 1.0f) << "the release must end in the signal";

    TruePeakLimiter limiter(1, config, kRate);
    const auto output = limiter.process_cancellable(input, nullptr);
    ASSERT_TRUE(output.has_value());
    ASSERT_EQ(output->size(), kFrames);
    for (std::size_t i = 0; i < kFrames; ++i) {
      ASSERT_EQ((*output)[i], static_cast<float>(gains[i]) * input[i]) << "frame " << i;
    }
    EXPECT_NE((*output)[kOverAt], input[kOverAt]);
    if (c.counted) {
      EXPECT_GT(reduced, kLookahead);
      EXPECT_EQ(limiter.gain_reduced_frames(), reduced);
      EXPECT_EQ(limiter.max_gain_reduction_db(), -20.0 * std::log10(g));
    } else {
      EXPECT_EQ(limiter.gain_reduced_frames(), 0u);
      EXPECT_EQ(limiter.max_gain_reduction_db(), 0.0);
    }
  }
}

// A ceiling lowered in one region (a rewrite keeping a lossy encoder's overs down there) limits
// that region alone, with the same look-ahead and release as any over; frames outside its reach
// come out as they went in, and a track with no scales left is limited as before.
TEST(TruePeakLimiterTest, CeilingScalesLowerTheCeilingOnlyInTheirRegions) {
  constexpr std::uint32_t kRate = 192000;  // no oversampling: the detector reports |x|
  constexpr std::size_t kFrames = 600;
  constexpr std::uint32_t kRegion = 100;
  constexpr std::uint32_t kLookahead = 16;
  const LimiterConfig config{
      .ceiling = 0.5, .lookahead_frames = kLookahead, .release_coefficient = 0.9};
  const std::vector<float> input(kFrames, 0.4f);
  const std::vector<float> scales = {1.0f, 1.0f, 0.5f};  // frames 200 to 299 under 0.25
  const double gain = 0.25 / static_cast<double>(input[0]);

  TruePeakLimiter limiter(1, config, kRate);
  limiter.set_ceiling_scales(scales, kRegion);
  const auto output = limiter.process_cancellable(input, nullptr);

  ASSERT_TRUE(output.has_value());
  for (std::size_t i = 0; i < kFrames; ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    if (i <= 2 * kRegion - kLookahead) {
      EXPECT_EQ((*output)[i], input[i]);
    } else if (i < 2 * kRegion) {
      EXPECT_EQ((*output)[i], static_cast<float>(gain) * input[i]) << "the look-ahead";
    } else if (i < 3 * kRegion) {
      EXPECT_EQ((*output)[i], static_cast<float>(gain) * input[i]);
    } else {
      EXPECT_GT((*output)[i], 0.25f) << "the release";
    }
  }
  EXPECT_EQ(output->back(), input.back());
  EXPECT_EQ(limiter.max_gain_reduction_db(), -20.0 * std::log10(gain));

  limiter.set_ceiling_scales({}, kRegion);
  const auto again = limiter.process_cancellable(input, nullptr);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(bits(*again), bits(input)) << "under the ceiling without the scales";
}

// f32 gains and samples round: the last rounding of a sample the safety pass scaled to the
// ceiling may land above it. The excess stays within a few f32 rounding steps (about 7e-8
// seen over thousands of random tracks; allowed: 2^-22, 0.000002 dB), far inside the 0.15 dB
// margin the pipeline leaves below the requested ceiling.
TEST(TruePeakLimiterTest, OutputTruePeakNeverExceedsTheCeiling) {
  std::mt19937 rng(2024);
  const std::uint32_t rates[] = {44100, 48000, 88200, 96000, 192000};
  const Kind kinds[] = {Kind::kNoise, Kind::kBursts, Kind::kTones};
  for (int trial = 0; trial < 60; ++trial) {
    const std::uint32_t rate = rates[rng() % 5];
    const Kind kind = kinds[rng() % 3];
    const std::size_t channels = 1 + rng() % 3;
    const std::size_t frames = 1 + rng() % 6000;
    const double ceiling_dbtp = -0.1 - 0.1 * static_cast<double>(rng() % 60);
    LimiterConfig config = LimiterConfig::for_ceiling_dbtp(ceiling_dbtp, rate);
    if (trial % 2 == 1) {
      // Fast release and short look-ahead: steep gain changes that make new overs.
      config.release_coefficient = std::exp(-1.0 / (0.0005 * rate));
      config.lookahead_frames = rng() % 4;
    }
    SCOPED_TRACE("trial " + std::to_string(trial) + ": " + std::to_string(frames) + " frames x " +
                 std::to_string(channels) + " at " + std::to_string(rate));
    const std::vector<float> input = make_signal(kind, frames, channels, rng());
    TruePeakLimiter limiter(static_cast<std::uint16_t>(channels), config, rate);
    const auto output = limiter.process_cancellable(input, nullptr);
    ASSERT_TRUE(output.has_value());
    EXPECT_LE(true_peak(*output, channels, rate), config.ceiling * (1.0 + 0x1p-22));
  }
}

// The safety pass: gains changing from frame to frame can leave an inter-sample over in the
// limited output; the whole output is then scaled down once and the reduction is counted.
TEST(TruePeakLimiterTest, SafetyPassScalesTheWholeOutputOnce) {
  constexpr std::uint32_t kRate = 48000;
  const LimiterConfig config{.ceiling = 0.8, .lookahead_frames = 1, .release_coefficient = 0.5};
  const std::vector<float> input = make_signal(Kind::kTones, 2000, 1, 1);
  const testing::ReferenceResult expected = reference_limit(input, 1, config, kRate);
  ASSERT_LT(expected.safety_scale, 1.0f) << "the signal no longer needs the safety pass";

  TruePeakLimiter limiter(1, config, kRate);
  const auto output = limiter.process_cancellable(input, nullptr);
  ASSERT_TRUE(output.has_value());
  double smoothing_reduction_db = 0.0;
  for (std::size_t i = 0; i < input.size(); ++i) {
    ASSERT_EQ((*output)[i], expected.gains[i] * input[i] * expected.safety_scale) << i;
    smoothing_reduction_db = std::max(smoothing_reduction_db,
                                      -20.0 * std::log10(static_cast<double>(expected.gains[i])));
  }
  EXPECT_LE(true_peak(*output, 1, kRate), config.ceiling * (1.0 + 0x1p-22));
  EXPECT_NEAR(limiter.max_gain_reduction_db(),
              smoothing_reduction_db - 20.0 * std::log10(expected.safety_scale), 1e-5);
}

TEST(TruePeakLimiterTest, KeepsWholeFramesAndCountsAcrossCalls) {
  TruePeakLimiter limiter(3, LimiterConfig::for_ceiling_dbtp(-1.0, 44100), 44100);
  const std::vector<float> ten(10, 0.5f);
  const auto nine = limiter.process_cancellable(ten, nullptr);
  ASSERT_TRUE(nine.has_value());
  EXPECT_EQ(*nine, std::vector<float>(9, 0.5f));
  EXPECT_EQ(limiter.processed_frames(), 3u);

  const std::vector<float> two(2, 0.5f);
  const auto none = limiter.process_cancellable(two, nullptr);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(limiter.processed_frames(), 3u);

  const std::vector<float> loud(3 * 50, 1.0f);
  ASSERT_TRUE(limiter.process_cancellable(loud, nullptr).has_value());
  EXPECT_EQ(limiter.processed_frames(), 53u);
  EXPECT_EQ(limiter.gain_reduced_frames(), 50u);
  EXPECT_EQ(limiter.max_gain_reduction_db(),
            reference_limit(loud, 3, LimiterConfig::for_ceiling_dbtp(-1.0, 44100), 44100)
                .max_gain_reduction_db);
  EXPECT_GT(limiter.max_gain_reduction_db(), 1.15);

  TruePeakLimiter no_channels(0, LimiterConfig{}, 44100);
  const auto empty = no_channels.process_cancellable(ten, nullptr);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(no_channels.processed_frames(), 0u);
}

TEST(TruePeakLimiterTest, RaisedFlagCancelsBeforeAnyWork) {
  const std::vector<float> input = make_signal(Kind::kNoise, 5000, 2, 5);
  core::CancellationFlag flag;
  TruePeakLimiter limiter(2, LimiterConfig::for_ceiling_dbtp(-1.0, 44100), 44100);

  const auto lowered = limiter.process_cancellable(input, &flag);
  ASSERT_TRUE(lowered.has_value());
  const std::uint64_t reduced = limiter.gain_reduced_frames();
  ASSERT_GT(reduced, 0u);

  flag.raise();
  const auto cancelled = limiter.process_cancellable(input, &flag);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().message(), "Processing cancelled by user");
  EXPECT_TRUE(std::holds_alternative<ProcessorError::Cancelled>(cancelled.error().kind));
  EXPECT_EQ(limiter.processed_frames(), 10000u);
  EXPECT_EQ(limiter.gain_reduced_frames(), reduced) << "cancelled at frame 0 of detection";

  // One frame has a frame 0 to check at; with no frame there is none.
  const std::vector<float> one_frame(2, 0.5f);
  EXPECT_FALSE(limiter.process_cancellable(one_frame, &flag).has_value());
  const std::vector<float> one_sample(1, 0.5f);
  EXPECT_TRUE(limiter.process_cancellable(one_sample, &flag).has_value());
}

}  // namespace
}  // namespace lumetra::processor
