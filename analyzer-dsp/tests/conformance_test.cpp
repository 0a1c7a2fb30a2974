// The EBU Tech 3341 minimum-requirement cases, and a comparison with an independent meter
// (libebur128) on programme material.
#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "analyzer/loudness_meter.hpp"
#include "signals.hpp"

namespace lumetra::analyzer {
namespace {

using lumetra::analyzer::testing::programme;
using lumetra::analyzer::testing::ToneBuilder;

// Each call builds its own meter and feeds the whole signal in one go, so no filter or gating
// state passes from one case to the next. The fingerprint is left empty because no test here looks
// at it.
core::AnalysisResult measure(std::uint32_t rate, std::uint16_t channels,
                             const std::vector<float>& samples) {
  AudioAnalyzer meter(rate, channels);
  meter.process_interleaved(samples);
  return meter.finalize("");
}

// Stereo 1 kHz at 48 kHz, in phase in both channels: (seconds, peak dBFS) segments.
std::vector<float> tone_sequence(std::initializer_list<std::pair<double, double>> segments) {
  ToneBuilder tone(48000, 2, 1000);
  for (const auto& [seconds, dbfs] : segments) {
    tone.dbfs(seconds, dbfs);
  }
  return tone.samples();
}

// A stereo sine peaking at −23 dBFS has a mean square of −26 dB per channel, and two channels add
// 3 dB, so the loudness equals the peak level. In case 3 the ungated mean is about −24.2, which
// puts the relative gate near −34.2 and drops the −36 parts. The −72 parts of case 4 fall to the
// absolute gate at −70. In case 5 nothing is gated: the energy of all three parts averages to −23.
TEST(Tech3341, IntegratedLoudness) {
  struct Case {
    const char* name;
    std::vector<float> samples;
  };
  const Case cases[] = {
      {"1: -23 dBFS, 20 s", tone_sequence({{20, -23}})},
      {"2: -33 dBFS, 20 s", tone_sequence({{20, -33}})},
      {"3: -36/-23/-36", tone_sequence({{10, -36}, {60, -23}, {10, -36}})},
      {"4: -72/-36/-23/-36/-72",
       tone_sequence({{10, -72}, {10, -36}, {60, -23}, {10, -36}, {10, -72}})},
      {"5: -26/-20/-26", tone_sequence({{20, -26}, {20.1, -20}, {20, -26}})},
  };
  // Matched to cases by index, so both lists must keep the same order and length.
  const double expected[] = {-23.0, -33.0, -23.0, -23.0, -23.0};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const core::AnalysisResult r = measure(48000, 2, cases[i].samples);
    ASSERT_TRUE(r.integrated_lufs.has_value());
    EXPECT_NEAR(*r.integrated_lufs, expected[i], 0.1);
  }
}

// At fs/4 and 45 degrees every sample lands at 0.707 of the amplitude: case 16 has samples near −9
// dBFS under a −6 dB peak, and case 19 keeps its samples just below full scale while the wave
// reaches +3. Only interpolation between the samples can pass these.
TEST(Tech3341, TruePeak) {
  struct Case {
    const char* name;
    double frequency_hz;
    double amplitude;
    double phase_degrees;
    double dbtp;
  };
  const Case cases[] = {
      {"15: fs/4, 0.5 FS, 0 deg", 12000, 0.5, 0.0, -6.0},
      {"16: fs/4, 0.5 FS, 45 deg", 12000, 0.5, 45.0, -6.0},
      {"17: fs/6, 0.5 FS, 60 deg", 8000, 0.5, 60.0, -6.0},
      {"18: fs/8, 0.5 FS, 67.5 deg", 6000, 0.5, 67.5, -6.0},
      {"19: fs/4, 1.41 FS, 45 deg", 12000, 1.41, 45.0, 3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> samples = ToneBuilder(48000, 2, c.frequency_hz, c.phase_degrees)
                                           .linear(3.2, c.amplitude, 0.01)
                                           .samples();
    const core::AnalysisResult r = measure(48000, 2, samples);
    ASSERT_TRUE(r.true_peak_dbtp.has_value());
    // The tolerance is lopsided: a reading may fall 0.4 dB short but exceed the target by only 0.2
    // dB.
    EXPECT_GE(*r.true_peak_dbtp, c.dbtp - 0.4);
    EXPECT_LE(*r.true_peak_dbtp, c.dbtp + 0.2);
  }
}

// ebur128_destroy takes a pointer to the pointer and clears it, so it gets the address of this
// by-value parameter.
struct Ebur128Deleter {
  void operator()(ebur128_state* state) const { ebur128_destroy(&state); }
};

struct Reference {
  double integrated_lufs;
  double sample_peak_dbfs;
  double true_peak_dbtp;
};

Reference libebur128_measure(std::uint32_t rate, const std::vector<float>& stereo) {
  std::unique_ptr<ebur128_state, Ebur128Deleter> state(
      ebur128_init(2, rate, EBUR128_MODE_I | EBUR128_MODE_SAMPLE_PEAK | EBUR128_MODE_TRUE_PEAK));
  // The library counts frames, not samples, hence the division by two. The checks are EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(ebur128_add_frames_float(state.get(), stereo.data(), stereo.size() / 2),
            EBUR128_SUCCESS);
  Reference out{};
  EXPECT_EQ(ebur128_loudness_global(state.get(), &out.integrated_lufs), EBUR128_SUCCESS);
  double sample_peak = 0.0;
  double true_peak = 0.0;
  // The library reports linear peaks per channel; the louder channel is kept before converting to
  // dB, as silence would give minus infinity.
  for (unsigned c = 0; c < 2; ++c) {
    double value = 0.0;
    ebur128_sample_peak(state.get(), c, &value);
    sample_peak = std::max(sample_peak, value);
    ebur128_true_peak(state.get(), c, &value);
    true_peak = std::max(true_peak, value);
  }
  out.sample_peak_dbfs = 20 * std::log10(sample_peak);
  out.true_peak_dbtp = 20 * std::log10(true_peak);
  return out;
}

// Our high-pass numerator is normalised by a0 and libebur128's is not, which puts us a steady
// ~0.05 LU below it; both meters weigh stereo channels at 1.0.
TEST(ReferenceMeter, AgreesWithLibebur128OnProgrammeMaterial) {
  for (std::uint32_t rate : {44100u, 48000u}) {
    SCOPED_TRACE(rate);
    const std::vector<float> music = programme(rate, 20.0);
    const core::AnalysisResult ours = measure(rate, 2, music);
    const Reference reference = libebur128_measure(rate, music);
    ASSERT_TRUE(ours.integrated_lufs && ours.sample_peak_dbfs && ours.true_peak_dbtp);
    EXPECT_NEAR(*ours.integrated_lufs, reference.integrated_lufs, 0.1);
    // Stricter than the line above: the difference must lie between −0.08 and −0.02, so the test
    // also fails if the normalisation offset disappears.
    EXPECT_NEAR(*ours.integrated_lufs - reference.integrated_lufs, -0.05, 0.03);
    EXPECT_NEAR(*ours.sample_peak_dbfs, reference.sample_peak_dbfs, 0.02);
    EXPECT_NEAR(*ours.true_peak_dbtp, reference.true_peak_dbtp, 0.25);
    // The material is loud enough for real measurements, with a gated-out breakdown.
    EXPECT_GT(*ours.integrated_lufs, -30.0);
    EXPECT_GT(*ours.sample_peak_dbfs, -3.0);
  }
}

}  // namespace
}  // namespace lumetra::analyzer
