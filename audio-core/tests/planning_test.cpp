/*
 * Tests how a gain plan and its processing path are derived from measured loudness, true peak,
 * target, ceiling and mode. The plan tests start from one reference request, change the fields
 * under test, and compare numbers and warning texts with hand-worked tables. Path selection feeds
 * that request, so a change there also shifts the plan results, and a last table checks it
 * directly. The tables run in loops under SCOPED_TRACE, so a failure names its row; a failed
 * ASSERT ends the whole test and leaves later rows unrun.
 */
#include "audio-core/planning.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace lumetra::core {
namespace {

// An empty optional stands for a measurement that was not made, which is how the fallback rows are
// built. The other fields keep their defaults.
AnalysisResult analysis(std::optional<double> representative, std::optional<double> integrated,
                        std::optional<double> true_peak) {
  AnalysisResult a;
  a.representative_dj_lufs = representative;
  a.integrated_lufs = integrated;
  a.true_peak_dbtp = true_peak;
  return a;
}

// Numbers chosen to make the ceiling bind: the request is -14 - (-20) = 6 dB, but the headroom is
// only -1 - (-6) = 5 dB. Integrated loudness differs on purpose; a plan that used it would ask for
// 7 dB, so the expected 6 dB proves the representative value wins.
PlanRequest reference_request(std::string_view container, ProcessingMode mode) {
  PlanRequest r;
  r.source_file_id = "file_abc";
  r.analysis = analysis(-20.0, -21.0, -6.0);
  r.mode = mode;
  // With the codec given as "unknown", the container alone decides the path. The plan takes this
  // path from the request, so a test that changes the mode or container must build a new request.
  r.path = determine_processing_path_for_source(container, "unknown", mode, true);
  r.destination_path = "/out/track." + std::string(container);
  r.neutralize_replaygain = true;
  r.allow_frame_gain = true;
  r.target_lufs = -14.0;
  r.ceiling_dbtp = -1.0;
  return r;
}

const char* const kLimiterNote = "Limiter engaged to enforce true-peak ceiling";
const char* const kLossyNote =
    "Lossy audio format will be re-encoded; potential generation loss disclosed";
const char* const kReplayGainNote =
    "Lossless bitstream frame gain preserves existing tags; ReplayGain tag neutralization not "
    "supported on this path without re-encoding.";

// The same 6 dB request with 5 dB of headroom, by container and mode. PreserveDynamics on wav
// stops at 5 dB and reports 1 dB of shortfall. MatchTarget applies all 6 dB, and the predicted
// peak is the ceiling, -1, instead of -6 + 6 = 0. On mp3, PreserveDynamics moves in steps of about
// 1.505 dB: four steps (6.02 dB) would pass the headroom, so three are taken, giving 4.515 dB and
// a peak of -1.485.
TEST(ProcessingPlan, ReferenceCaseInAllFourVariants) {
  struct Case {
    const char* name;
    const char* container;
    ProcessingMode mode;
    ProcessingPath path;
    double applied;
    double shortfall;
    double predicted;
    bool re_encoding;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"wav preserve",
       "wav",
       ProcessingMode::PreserveDynamics,
       ProcessingPath::PcmRewrite,
       5.0,
       1.0,
       -1.0,
       false,
       {"Loudness target shortfall of 1.0 dB to avoid exceeding -1.0 dBTP ceiling"}},
      {"wav match",
       "wav",
       ProcessingMode::MatchTarget,
       ProcessingPath::PcmRewrite,
       6.0,
       0.0,
       -1.0,
       false,
       {kLimiterNote}},
      {"mp3 preserve",
       "mp3",
       ProcessingMode::PreserveDynamics,
       ProcessingPath::LossyFrameGain,
       4.5154499349,
       1.4845500651,
       -1.4845500651,
       false,
       {"Lossless bitstream frame gain: quantized to 3 steps (+4.52 dB) without re-encoding",
        "Loudness target shortfall of 1.5 dB to avoid exceeding -1.0 dBTP ceiling",
        kReplayGainNote}},
      {"mp3 match",
       "mp3",
       ProcessingMode::MatchTarget,
       ProcessingPath::LossyReencode,
       6.0,
       0.0,
       -1.0,
       true,
       {kLimiterNote, kLossyNote}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = calculate_processing_plan(reference_request(c.container, c.mode));
    // Must stop here on failure, since the checks below dereference the plan.
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->selected_path, c.path);
    EXPECT_DOUBLE_EQ(plan->requested_gain_db, 6.0);
    // The smaller of request and headroom. It stays 5 dB in all rows, including those where the
    // limiter lets 6 dB through.
    EXPECT_DOUBLE_EQ(plan->gain_achievable_without_limiting_db, 5.0);
    EXPECT_NEAR(plan->applied_gain_db, c.applied, 1e-9);
    EXPECT_NEAR(plan->shortfall_db, c.shortfall, 1e-9);
    EXPECT_NEAR(plan->predicted_output_true_peak_dbtp, c.predicted, 1e-9);
    EXPECT_EQ(plan->re_encoding_required, c.re_encoding);
    // Compares the whole vector, so the order of the notes matters as well as their wording.
    EXPECT_EQ(plan->warnings, c.warnings);
    EXPECT_EQ(plan->source_file_id, "file_abc");
    EXPECT_EQ(plan->destination_path, "/out/track." + std::string(c.container));
    EXPECT_TRUE(plan->neutralize_replaygain);
    EXPECT_TRUE(plan->allow_frame_gain);
  }
}

// The frame-gain step table: the whole step count nearest to the requested gain, unless its
// predicted true peak would pass the ceiling; then the most steps the headroom allows. The
// shortfall note names what held the gain back.
TEST(ProcessingPlan, FrameGainStepTable) {
  const std::string ceiling_note = "to avoid exceeding -1.0 dBTP ceiling";
  const std::string step_note = ": frame gain moves in whole steps of 1.51 dB";
  struct Case {
    const char* name;
    double requested;
    // Distance in dB from the true peak up to the -1 dBTP ceiling; negative when the peak already
    // lies above it.
    double headroom;
    int steps;
    const char* quantized;       // as the frame-gain note writes the steps
    std::string shortfall_note;  // empty: none
  };
  // Half a step is about 0.753 dB, which is why 0.76 and 0.74 fall on different sides. For a
  // request of 2.5 with 2.0 of headroom, the nearest count is two (3.01 dB), which does not fit,
  // so one step remains and 2.5 - 1.51 leaves 1.0 dB short. With -2.0 of headroom one step down is
  // not enough, so two are taken, and 1.0 + 3.01 gives the 4.0 dB shortfall.
  const Case cases[] = {
      {"0.05 dB over the target stays as it is", -0.05, 2.5, 0, "0 steps (+0.00 dB)", ""},
      {"+1.40 with 11.75 dB of headroom takes one step", 1.40, 11.75, 1, "1 steps (+1.51 dB)", ""},
      {"nearest below the request", 2.0, 9.0, 1, "1 steps (+1.51 dB)", "0.5 dB" + step_note},
      {"nearest above the request", 2.3, 9.0, 2, "2 steps (+3.01 dB)", ""},
      {"a quieter request rounds to the nearest step", -2.0, 9.0, -1, "-1 steps (-1.51 dB)", ""},
      {"just over half a step rounds up", 0.76, 9.0, 1, "1 steps (+1.51 dB)", ""},
      {"just under half a step stays", 0.74, 9.0, 0, "0 steps (+0.00 dB)", "0.7 dB" + step_note},
      {"ceiling binds: the nearest step would pass it", 2.5, 2.0, 1, "1 steps (+1.51 dB)",
       "1.0 dB " + ceiling_note},
      {"ceiling binds far below the request", 6.0, 5.0, 3, "3 steps (+4.52 dB)",
       "1.5 dB " + ceiling_note},
      {"ceiling binds below one step", 11.2, 1.2, 0, "0 steps (+0.00 dB)",
       "11.2 dB " + ceiling_note},
      {"a hair below two steps of headroom still gives two", 13.0098, 3.0098, 2,
       "2 steps (+3.01 dB)", "10.0 dB " + ceiling_note},
      {"true peak over the ceiling: turned down", 1.0, -2.0, -2, "-2 steps (-3.01 dB)",
       "4.0 dB " + ceiling_note},
      {"ceiling exactly at the nearest step", 2 * kFrameGainStepDb, 2 * kFrameGainStepDb, 2,
       "2 steps (+3.01 dB)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlanRequest r = reference_request("mp3", ProcessingMode::PreserveDynamics);
    // Keeps the ReplayGain note out of the warnings, so the expected list holds just the step note
    // and, where due, the shortfall note.
    r.neutralize_replaygain = false;
    // Works the peak back from the headroom: 2.5 dB gives -3.5 dBTP, and -2.0 dB gives +1.0 dBTP.
    r.analysis = analysis(-20.0, std::nullopt, -1.0 - c.headroom);
    // Makes the requested gain equal the row's value. Keep new rows between -10 and 20 dB, or the
    // target leaves the accepted range of -30 to 0 LUFS.
    r.target_lufs = -20.0 + c.requested;
    const auto plan = calculate_processing_plan(r).value();
    ASSERT_EQ(plan.selected_path, ProcessingPath::LossyFrameGain);
    EXPECT_NEAR(plan.requested_gain_db, c.requested, 1e-9);
    EXPECT_NEAR(plan.gain_achievable_without_limiting_db, std::min(c.requested, c.headroom), 1e-9);
    EXPECT_NEAR(plan.applied_gain_db, c.steps * kFrameGainStepDb, 1e-9);
    // Rounding up overshoots the request and counts as no shortfall: 2.3 requested against 3.01
    // applied gives 0, not -0.71.
    EXPECT_NEAR(plan.shortfall_db, std::max(c.requested - c.steps * kFrameGainStepDb, 0.0), 1e-9);
    EXPECT_NEAR(plan.predicted_output_true_peak_dbtp, -1.0 - c.headroom + plan.applied_gain_db,
                1e-9);
    // The ceiling may be passed by a thousandth of a step, about 0.0015 dB. The row with 3.0098 dB
    // of headroom needs this, as two steps are 3.0103 dB.
    EXPECT_LE(plan.predicted_output_true_peak_dbtp, -1.0 + 0.001 * kFrameGainStepDb);
    std::vector<std::string> warnings = {
        std::string("Lossless bitstream frame gain: quantized to ") + c.quantized +
        " without re-encoding"};
    if (!c.shortfall_note.empty()) {
      warnings.push_back("Loudness target shortfall of " + c.shortfall_note);
    }
    EXPECT_EQ(plan.warnings, warnings);
  }
}

// Loudness falls back from representative to integrated to -70 LUFS, so with a -14 target the
// requests are 4 and 56 dB. Both would lift the -3 dBTP peak over the ceiling, so -1 is predicted.
// In the last row a missing peak taken as 0 dBTP and lowered by 4 dB ends at -4, under the
// ceiling.
TEST(ProcessingPlan, ReferenceLoudnessFallbacks) {
  struct Case {
    const char* name;
    AnalysisResult analysis;
    double requested;
    double predicted_match;
  };
  const Case cases[] = {
      {"integrated when no representative", analysis(std::nullopt, -18.0, -3.0), 4.0, -1.0},
      {"-70 when neither", analysis(std::nullopt, std::nullopt, -3.0), 56.0, -1.0},
      {"peak counts as 0 dBTP when absent", analysis(-10.0, std::nullopt, std::nullopt), -4.0,
       -4.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlanRequest r = reference_request("wav", ProcessingMode::MatchTarget);
    r.analysis = c.analysis;
    const auto plan = calculate_processing_plan(r).value();
    EXPECT_DOUBLE_EQ(plan.requested_gain_db, c.requested);
    EXPECT_DOUBLE_EQ(plan.applied_gain_db, c.requested) << "MatchTarget applies it unchanged";
    EXPECT_DOUBLE_EQ(plan.predicted_output_true_peak_dbtp, c.predicted_match);
  }
}

// Both ends of each range are accepted. The row with target -35 and ceiling 5 breaks both limits
// and must report the target, which fixes the order of the checks. NaN compares false with any
// bound, so a check written only as "below the minimum or above the maximum" would let it through.
TEST(ProcessingPlan, RangeChecksComeFirstTargetBeforeCeiling) {
  struct Case {
    double target;
    double ceiling;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {-30.0, -10.0, ""},
      {0.0, 0.0, ""},
      {-30.01, -1.0, "Target loudness -30.01 LUFS out of acceptable range [-30.0, 0.0]"},
      {0.01, -1.0, "Target loudness 0.01 LUFS out of acceptable range [-30.0, 0.0]"},
      {-35.0, 5.0, "Target loudness -35 LUFS out of acceptable range [-30.0, 0.0]"},
      {-14.0, 0.5, "True peak ceiling 0.5 dBTP out of acceptable range [-10.0, 0.0]"},
      {-14.0, -10.01, "True peak ceiling -10.01 dBTP out of acceptable range [-10.0, 0.0]"},
      {std::nan(""), -1.0, "Target loudness NaN LUFS out of acceptable range [-30.0, 0.0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    PlanRequest r = reference_request("wav", ProcessingMode::PreserveDynamics);
    r.target_lufs = c.target;
    r.ceiling_dbtp = c.ceiling;
    const auto plan = calculate_processing_plan(r);
    if (c.error.empty()) {
      EXPECT_TRUE(plan.has_value());
    } else {
      // error() may be read only when the plan holds no value, so this check has to end the test
      // first.
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error().message(), c.error);
    }
  }
}

// A known codec outranks the container: PCM inside m4a is rewritten as PCM although AAC in the
// same container is lossy. An "unknown" codec leaves the choice to the container, and when both
// are unknown the result is a lossy re-encode. Names match regardless of case. Frame gain needs
// both PreserveDynamics and the allow flag; the ogg row shows that those two alone are not enough.
TEST(ProcessingPath, SelectionByCodecThenContainer) {
  using enum ProcessingPath;
  using enum ProcessingMode;
  struct Case {
    const char* container;
    const char* codec;
    ProcessingMode mode;
    bool allow_frame_gain;
    ProcessingPath expected;
  };
  const Case cases[] = {
      {"m4a", "pcm_s24be", PreserveDynamics, true, PcmRewrite},
      {"m4a", "ALAC", PreserveDynamics, true, LosslessReencode},
      // AAC in MP4 takes the bitstream gain under MP3's conditions; raw ADTS does not.
      {"m4a", "aac", PreserveDynamics, true, LossyFrameGain},
      {"MP4", "AAC", PreserveDynamics, true, LossyFrameGain},
      {"m4a", "aac", PreserveDynamics, false, LossyReencode},
      {"m4a", "aac", MatchTarget, true, LossyReencode},
      {"aac", "aac", PreserveDynamics, true, LossyReencode},
      {"MP3", "mp3", PreserveDynamics, true, LossyFrameGain},
      {"mp3", "mp3", PreserveDynamics, false, LossyReencode},
      {"mp3", "mp3", MatchTarget, true, LossyReencode},
      {"AIFF", "unknown", MatchTarget, true, PcmRewrite},
      {"aif", "unknown", MatchTarget, true, PcmRewrite},
      {"flac", "unknown", MatchTarget, true, LosslessReencode},
      {"ogg", "vorbis", PreserveDynamics, true, LossyReencode},
      {"unknown", "unknown", PreserveDynamics, true, LossyReencode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.container) + "/" + c.codec);
    EXPECT_EQ(
        determine_processing_path_for_source(c.container, c.codec, c.mode, c.allow_frame_gain),
        c.expected);
  }
}

}  // namespace
}  // namespace lumetra::core
