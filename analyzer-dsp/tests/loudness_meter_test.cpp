#include "analyzer/loudness_meter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <vector>

#include "signals.hpp"

namespace lumetra::analyzer {
namespace {

using lumetra::analyzer::testing::programme;
using lumetra::analyzer::testing::sine;
using lumetra::analyzer::testing::ToneBuilder;

core::AnalysisResult measure(std::uint32_t rate, std::uint16_t channels,
                             const std::vector<float>& samples) {
  AudioAnalyzer meter(rate, channels);
  meter.process_interleaved(samples);
  return meter.finalize("fp");
}

// Takes the largest sample over all channels and leaves the dB value unrounded. All-zero input
// would give minus infinity, so the silent cases write out the meter's −144 floor instead.
double dbfs_of_max(const std::vector<float>& samples) {
  float peak = 0.0f;
  for (float x : samples) {
    peak = std::max(peak, std::abs(x));
  }
  return 20.0 * std::log10(static_cast<double>(peak));
}

// The expected values have 14 decimals, so their own rounding uses up to 5e-15 of the 1e-14
// tolerance. The high-pass numerator is 1, −2, 1 divided by a0, which is why b0 is 0.995 rather
// than 1.
TEST(KWeighting, CoefficientsMatchTheDesignAtCommonRates) {
  struct Case {
    std::uint32_t rate;
    double shelf[5];  // b0 b1 b2 a1 a2
    double high_pass[5];
  };
  const Case cases[] = {
      {48000,
       {1.53515069736649, -2.69169618940638, 1.19836697307333, -1.69065929318241, 0.73248077421585},
       {0.99502992630005, -1.99005985260009, 0.99502992630005, -1.99004745483398,
        0.99007225036621}},
      {44100,
       {1.53086898841403, -2.65097999515473, 1.16905132155790, -1.66365511325602, 0.71259542807323},
       {0.99459217735421, -1.98918435470842, 0.99459217735421, -1.98916967362980,
        0.98919903578704}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    // std::pair turns each array into a pointer, which gives both pairs one type but loses the
    // length, so the loop below has to state the five itself.
    for (const auto& [filter, expected] : {std::pair{k_weighting_high_shelf(c.rate), c.shelf},
                                           std::pair{k_weighting_high_pass(c.rate), c.high_pass}}) {
      const double actual[] = {filter.b0, filter.b1, filter.b2, filter.a1, filter.a2};
      for (int i = 0; i < 5; ++i) {
        EXPECT_NEAR(actual[i], expected[i], 1e-14) << "coefficient " << i;
      }
      // A newly designed filter must start with cleared state, because callers begin filtering
      // without a reset.
      EXPECT_EQ(filter.z1, 0.0);
      EXPECT_EQ(filter.z2, 0.0);
    }
  }
}

// The meter steps both stages four frames at a time through KWeightingSystem; its tables must
// reproduce the biquads stepped one by one to rounding, over long runs at every rate, carrying
// only their own state from block to block.
TEST(KWeighting, FourStepSystemFollowsTheBiquads) {
  std::mt19937 random(3);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  for (std::uint32_t rate : {8000u, 44100u, 48000u, 96000u, 192000u}) {
    SCOPED_TRACE(rate);
    Biquad shelf = k_weighting_high_shelf(rate);
    Biquad high_pass = k_weighting_high_pass(rate);
    const KWeightingSystem system = k_weighting_system(shelf, high_pass);
    // Two state values for each of the two stages, starting at zero like the new biquads, so both
    // paths begin from the same point.
    double s[4] = {};
    double largest_error = 0.0;
    double largest_output = 0.0;
    for (int block = 0; block < 100000; ++block) {
      // Noise riding on a slow offset, so the high pass's states carry large values.
      double x[4];
      for (double& v : x) {
        // The offset stays constant within a block and takes about 6283 blocks per period, so the
        // run covers some 16 periods, and inputs stay within ±0.9.
        v = 0.5 * uniform(random) + 0.4 * std::sin(block * 1e-3);
      }
      double y[4];
      double next[4];
      for (int k = 0; k < 4; ++k) {
        y[k] = 0.0;
        next[k] = 0.0;
        // The tables are indexed by source first and destination second: entry [i][k] is what
        // state or input i adds to output or next state k. All four outputs and next states use
        // the old s, so the new state is collected in next and copied only after the block.
        for (int i = 0; i < 4; ++i) {
          y[k] += system.out_from_state[i][k] * s[i] + system.out_from_input[i][k] * x[i];
          next[k] += system.state_from_state[i][k] * s[i] + system.state_from_input[i][k] * x[i];
        }
      }
      for (int k = 0; k < 4; ++k) {
        // The biquads advance with every call, so each input must pass through them once and in
        // order, shelf before high pass.
        const double expected = high_pass.process(shelf.process(x[k]));
        largest_error = std::max(largest_error, std::abs(y[k] - expected));
        largest_output = std::max(largest_output, std::abs(expected));
      }
      std::copy_n(next, 4, s);
    }
    // The biquads themselves are exact only to about 1e-12 at the highest rate.
    EXPECT_GT(largest_output, 0.5);
    // The error is judged relative to the largest output; the check before it makes sure the
    // outputs are not so small that the comparison proves nothing.
    EXPECT_LT(largest_error, 1e-10 * largest_output);
  }
}

TEST(AudioAnalyzer, FullScale997HzSine) {
  struct Case {
    std::uint16_t channels;
    double lufs;
  };
  // Mono as dual mono: the level of the same sine on both sides.
  for (const Case& c : {Case{1, -0.04}, Case{2, -0.04}}) {
    SCOPED_TRACE(c.channels);
    const core::AnalysisResult r =
        measure(48000, c.channels, sine(48000, c.channels, 997, 1.0, 5.0));
    EXPECT_EQ(r.schema_version, "1.0.0");
    EXPECT_EQ(r.algorithm_id, "itu-r-bs1770-4-dj-v1");
    EXPECT_EQ(r.source_fingerprint, "fp");
    EXPECT_GT(r.analyzed_timestamp_utc, 1'600'000'000u);
    EXPECT_EQ(r.integrated_lufs, c.lufs);
    EXPECT_EQ(r.short_term_max_lufs, c.lufs);
    EXPECT_EQ(r.short_term_percentile_lufs, c.lufs);
    EXPECT_EQ(r.representative_dj_lufs, c.lufs);
    EXPECT_EQ(r.sample_peak_dbfs, 0.0);
    ASSERT_TRUE(r.true_peak_dbtp.has_value());
    EXPECT_GE(*r.true_peak_dbtp, 0.0);
    EXPECT_LE(*r.true_peak_dbtp, 0.05);
    EXPECT_FALSE(r.is_silent_or_insufficient);
    EXPECT_EQ(r.warnings, c.channels == 1 ? std::vector<std::string>{kDualMonoNote}
                                          : std::vector<std::string>{});
    EXPECT_EQ(r.analyzer_version, "lumetra-analyzer 1.4.3");
  }
}

// Two outcomes are told apart: with too little audio there is no loudness at all, while audio that
// is entirely gated out reports −70. Peaks are reported in both, and the timestamp stays 0.
TEST(AudioAnalyzer, ResultsWithoutAMeasurement) {
  // 0.39 s is 17199 frames, 441 short of the four hops of 4410 that a first block needs.
  const std::vector<float> short_tone = sine(44100, 2, 1000, 0.5, 0.39);
  // An amplitude of 1e-4 is −80 dBFS, long enough to fill blocks but below the −70 absolute gate.
  const std::vector<float> quiet_tone = sine(44100, 2, 1000, 1e-4, 1.0);
  struct Case {
    const char* name;
    std::vector<float> samples;
    const char* warning;
    std::optional<double> lufs;
    double sample_peak;  // unrounded
  };
  const Case cases[] = {
      {"nothing", {}, "INSUFFICIENT_AUDIO_DATA", std::nullopt, -144.0},
      {"0.39 s", short_tone, "INSUFFICIENT_AUDIO_DATA", std::nullopt, dbfs_of_max(short_tone)},
      {"digital silence", std::vector<float>(2 * 44100 * 2, 0.0f), "ALL_BLOCKS_BELOW_ABSOLUTE_GATE",
       -70.0, -144.0},
      {"-80 dBFS tone", quiet_tone, "ALL_BLOCKS_BELOW_ABSOLUTE_GATE", -70.0,
       dbfs_of_max(quiet_tone)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::AnalysisResult r = measure(44100, 2, c.samples);
    EXPECT_TRUE(r.is_silent_or_insufficient);
    EXPECT_EQ(r.warnings, std::vector<std::string>{c.warning});
    EXPECT_EQ(r.source_fingerprint, "fp");
    EXPECT_EQ(r.analyzed_timestamp_utc, 0u);
    EXPECT_EQ(r.analyzer_version, "1.4.1");
    EXPECT_EQ(r.integrated_lufs, c.lufs);
    EXPECT_EQ(r.representative_dj_lufs, c.lufs);
    EXPECT_EQ(r.short_term_max_lufs, std::nullopt);
    EXPECT_EQ(r.short_term_percentile_lufs, std::nullopt);
    ASSERT_TRUE(r.sample_peak_dbfs.has_value());
    // Unlike in measured results, the sample peak is not rounded here, so it is compared with the
    // full-precision value.
    EXPECT_DOUBLE_EQ(*r.sample_peak_dbfs, c.sample_peak);
    ASSERT_TRUE(r.true_peak_dbtp.has_value());
    EXPECT_GE(*r.true_peak_dbtp, c.sample_peak);
    EXPECT_LT(*r.true_peak_dbtp, c.sample_peak + 0.1);
  }
}

// Only whole 100 ms hops count, and only whole frames of a call, whatever the call sizes.
TEST(AudioAnalyzer, FourHopsMakeTheFirstBlockEvenFedFrameByFrame) {
  const std::vector<float> tone = sine(44100, 2, 1000, 0.5, 0.4);
  ASSERT_EQ(tone.size(), 2u * 4 * 4410);
  // Counted in samples: 2 leaves out the last stereo frame, so the fourth hop is one frame short
  // and no block is completed.
  for (std::size_t drop : {0, 2}) {
    SCOPED_TRACE(drop);
    AudioAnalyzer meter(44100, 2);
    for (std::size_t i = 0; i + drop < tone.size(); i += 2) {
      meter.process_interleaved(std::span(tone).subspan(i, 2));
    }
    const core::AnalysisResult r = meter.finalize("fp");
    EXPECT_EQ(r.is_silent_or_insufficient, drop != 0);
    EXPECT_EQ(r.integrated_lufs.has_value(), drop == 0);
  }
}

TEST(AudioAnalyzer, CallSizesDoNotChangeTheResult) {
  const std::vector<float> music = programme(44100, 6.0);
  core::AnalysisResult whole = measure(44100, 2, music);
  whole.analyzed_timestamp_utc = 0;
  ASSERT_FALSE(whole.is_silent_or_insufficient);

  // The sizes include single frames, both sides of 1024 and of the 4410-frame hop, and calls that
  // span many hops. The last call of a run takes whatever is left.
  for (std::size_t frames : {1, 5, 1023, 1024, 1025, 4410, 4411, 70000}) {
    SCOPED_TRACE(frames);
    AudioAnalyzer meter(44100, 2);
    for (std::size_t at = 0; at < music.size(); at += 2 * frames) {
      meter.process_interleaved(
          std::span(music).subspan(at, std::min(2 * frames, music.size() - at)));
    }
    core::AnalysisResult r = meter.finalize("fp");
    r.analyzed_timestamp_utc = 0;
    EXPECT_EQ(r, whole);
  }

  // A call ending mid-frame drops its last sample (here a full-scale one that would otherwise
  // set the sample peak) and the next call starts a new frame.
  AudioAnalyzer meter(44100, 2);
  const std::size_t half = music.size() / 2;
  std::vector<float> first(music.begin(), music.begin() + half);
  // The first half ends on a frame boundary, so this extra sample makes the call's length odd and
  // is left without a partner.
  first.push_back(1.0f);
  meter.process_interleaved(first);
  meter.process_interleaved(std::span(music).subspan(half));
  core::AnalysisResult r = meter.finalize("fp");
  r.analyzed_timestamp_utc = 0;
  EXPECT_EQ(r, whole);
}

// With no short-term window, or with none above −36 LUFS, the percentile and representative values
// fall back to the integrated loudness. The maximum is still reported in the second case, because
// its windows exist even though they are too quiet to be used.
TEST(AudioAnalyzer, ShortAndQuietTracksUseTheIntegratedLoudness) {
  struct Case {
    const char* name;
    double seconds;
    double peak_dbfs;
    bool has_short_term;
  };
  const Case cases[] = {
      {"2 s: no 3 s window", 2.0, -20.0, false},
      {"every short-term value at or below -36 LUFS", 5.0, -40.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::AnalysisResult r =
        measure(48000, 2, ToneBuilder(48000, 2, 1000).dbfs(c.seconds, c.peak_dbfs).samples());
    ASSERT_TRUE(r.integrated_lufs.has_value());
    EXPECT_NEAR(*r.integrated_lufs, c.peak_dbfs - 0.04, 0.02);
    EXPECT_EQ(r.short_term_max_lufs.has_value(), c.has_short_term);
    EXPECT_EQ(r.short_term_percentile_lufs, r.integrated_lufs);
    EXPECT_EQ(r.representative_dj_lufs, r.integrated_lufs);
    EXPECT_FALSE(r.is_silent_or_insufficient);
  }
}

// 10 s at 44.1 kHz: 100 hops, 71 short-term values, the representative loudness is the sorted
// value at index round(71 × 0.9) = 64. Here the level rises by 0.3 dB every hop, so short-term
// values rise by 0.3 dB per window and index 64 lies 6 windows (1.8 dB) below the maximum;
// indices 63 and 65 would be 2.1 and 1.5 dB below.
TEST(AudioAnalyzer, RepresentativeLoudnessIsTheNinetiethPercentile) {
  ToneBuilder tone(44100, 1, 1000);  // exactly 100 periods per hop
  for (int hop = 0; hop < 100; ++hop) {
    // Levels climb from −29.7 dBFS in the first hop to 0 in the last.
    tone.dbfs(0.1, 0.3 * (hop - 99));
  }
  const core::AnalysisResult r = measure(44100, 1, tone.samples());
  ASSERT_TRUE(r.short_term_max_lufs && r.representative_dj_lufs);
  // The tolerance is a tenth of the 0.3 dB step between windows, so picking a neighbouring index
  // fails.
  EXPECT_NEAR(*r.short_term_max_lufs - *r.representative_dj_lufs, 1.8, 0.03);
  EXPECT_EQ(r.short_term_percentile_lufs, r.representative_dj_lufs);
  // The integrated loudness gates out the quiet start and lies between the two.
  EXPECT_LT(*r.integrated_lufs, *r.representative_dj_lufs);
}

// At a quarter of the rate and 45 degrees every sample is ±0.707, or −3.01 dBFS, while the wave
// between them reaches full scale. The detector reads 0.10 there, enough for the warning although
// no sample is near clipping.
TEST(AudioAnalyzer, InterSamplePeaksAreFlagged) {
  const core::AnalysisResult r = measure(48000, 2, sine(48000, 2, 12000, 1.0, 1.0, 45.0));
  EXPECT_EQ(r.sample_peak_dbfs, -3.01);
  EXPECT_EQ(r.true_peak_dbtp, 0.10);
  EXPECT_EQ(r.warnings, std::vector<std::string>{"INTER_SAMPLE_PEAKS_DETECTED"});
}

TEST(AudioAnalyzer, EveryChannelWeighsTheSame) {
  const std::vector<float> mono = sine(48000, 1, 440, 0.1, 4.0);
  const auto spread = [&](std::initializer_list<std::size_t> active) {
    std::vector<float> out(6 * mono.size(), 0.0f);
    for (std::size_t j = 0; j < mono.size(); ++j) {
      for (std::size_t c : active) {
        out[6 * j + c] = mono[j];
      }
    }
    return measure(48000, 6, out);
  };
  const core::AnalysisResult alone = spread({0});
  const core::AnalysisResult lfe_only = spread({3});
  const core::AnalysisResult surround_only = spread({5});
  const core::AnalysisResult all_six = spread({0, 1, 2, 3, 4, 5});
  EXPECT_EQ(lfe_only.integrated_lufs, alone.integrated_lufs);
  EXPECT_EQ(surround_only.integrated_lufs, alone.integrated_lufs);
  EXPECT_NEAR(*all_six.integrated_lufs, *alone.integrated_lufs + 10 * std::log10(6.0), 0.011);
}

// A mono file is played on both sides of a mixer: it measures as the stereo file with the same
// signal in both channels, every figure alike, 3.01 dB over that signal in one channel alone.
TEST(AudioAnalyzer, MonoIsMeasuredAsDualMono) {
  std::vector<float> mono = sine(48000, 1, 440, 0.3, 8.0);
  for (std::size_t i = 0; i < mono.size(); ++i) {
    mono[i] *= 0.5f + 0.5f * static_cast<float>(i % 96000) / 96000.0f;  // a level that moves
  }
  std::vector<float> both(2 * mono.size());
  std::vector<float> left_only(2 * mono.size(), 0.0f);
  for (std::size_t i = 0; i < mono.size(); ++i) {
    both[2 * i] = both[2 * i + 1] = left_only[2 * i] = mono[i];
  }
  const core::AnalysisResult dual = measure(48000, 1, mono);
  const core::AnalysisResult stereo = measure(48000, 2, both);
  const core::AnalysisResult one_side = measure(48000, 2, left_only);
  EXPECT_EQ(dual.integrated_lufs, stereo.integrated_lufs);
  EXPECT_EQ(dual.short_term_max_lufs, stereo.short_term_max_lufs);
  EXPECT_EQ(dual.representative_dj_lufs, stereo.representative_dj_lufs);
  EXPECT_EQ(dual.true_peak_dbtp, stereo.true_peak_dbtp);
  EXPECT_NEAR(*dual.integrated_lufs - *one_side.integrated_lufs, 3.01, 0.011);
  EXPECT_EQ(dual.warnings, std::vector<std::string>{kDualMonoNote});
  EXPECT_EQ(stereo.warnings, std::vector<std::string>{});
}

}  // namespace
}  // namespace lumetra::analyzer
