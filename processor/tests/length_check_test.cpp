/*
 * Runs check_decoded_lengths over tables of literal frame counts, so no audio has to be decoded.
 * The first table varies skipped packets and declared lengths and leaves the tolerance at its
 * default; the second fixes the source at one second and varies the output's length, rate and
 * tolerance. Both compare statuses and message texts exactly, so a change of wording or rounding
 * in the check shows up here.
 */
#include "length_check.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lumetra::processor::detail {
namespace {

using core::CheckStatus;

TEST(CheckDecodedLengths, SkippedOrMissingAudioIsNeverAPlainPass) {
  struct Case {
    const char* name;
    DecodedLengths lengths;
    // Concerns the output alone: packets skipped in the source leave it Passed, while a packet
    // skipped in the output makes it Failed.
    CheckStatus decodable;
    CheckStatus frames;
    // Set just for the output's own skipped packets; damage in the source is reported among the
    // warnings instead.
    std::optional<std::string> damage;
    std::vector<std::string> warnings;
  };
  // Milliseconds are rounded to the nearest: 4608 of 44100 frames per second is 104.49, shown as
  // 104. Where the declared length and the skipped durations disagree, the larger loss counts:
  // 44100 - 30000 = 14100 frames gives 320 ms, although the two packets claimed 100 frames, about
  // 2 ms.
  const Case cases[] = {
      {"whole and equal",
       {.source_frames = 44100,
        .source_declared_frames = 44100,
        .source_sample_rate = 44100,
        .output_frames = 44100,
        .output_sample_rate = 44100},
       CheckStatus::Passed,
       CheckStatus::Passed,
       std::nullopt,
       {}},
      // Both sides skip the same packet: the counts agree, the audio is still missing.
      {"source skipped a packet",
       {.source_frames = 39492,
        .source_declared_frames = 44100,
        .source_skipped = {.packets = 1, .frames = 4608},
        .source_sample_rate = 44100,
        .output_frames = 39492,
        .output_sample_rate = 44100},
       CheckStatus::Passed,
       CheckStatus::PassedWithWarnings,
       std::nullopt,
       {"Source audio damaged: 104 ms skipped in 1 packets"}},
      // The declared length shows more missing than the skipped packets' durations said.
      {"declared length shows more",
       {.source_frames = 30000,
        .source_declared_frames = 44100,
        .source_skipped = {.packets = 2, .frames = 100},
        .source_sample_rate = 44100,
        .output_frames = 30000,
        .output_sample_rate = 44100},
       CheckStatus::Passed,
       CheckStatus::PassedWithWarnings,
       std::nullopt,
       {"Source audio damaged: 320 ms skipped in 2 packets"}},
      {"output shorter than declared",
       {.source_frames = 44100,
        .source_declared_frames = 44100,
        .source_sample_rate = 44100,
        .output_frames = 43659,
        .output_sample_rate = 44100},
       CheckStatus::Passed,
       CheckStatus::PassedWithWarnings,
       std::nullopt,
       {"Output is 10 ms shorter than the source declares (43659 of 44100 frames)",
        "Sample duration discrepancy: source 44100 frames, output 43659 frames"}},
      {"declared length at another rate is not compared",
       {.source_frames = 96000,
        .source_declared_frames = 96000,
        .source_sample_rate = 96000,
        .output_frames = 96000,
        .output_sample_rate = 48000},
       CheckStatus::Passed,
       CheckStatus::Passed,
       std::nullopt,
       {}},
      {"encoder padding only",
       {.source_frames = 44100,
        .source_declared_frames = 44100,
        .source_sample_rate = 44100,
        .output_frames = 45312,
        .output_sample_rate = 44100},
       CheckStatus::Passed,
       CheckStatus::PassedWithWarnings,
       std::nullopt,
       {"Sample duration discrepancy: source 44100 frames, output 45312 frames"}},
      {"output skips packets of its own",
       {.source_frames = 48000,
        .source_sample_rate = 48000,
        .output_frames = 46848,
        .output_skipped = {.packets = 1, .frames = 1152},
        .output_sample_rate = 48000},
       CheckStatus::Failed,
       CheckStatus::PassedWithWarnings,
       "Output audio damaged: 24 ms skipped in 1 packets",
       {"Sample duration discrepancy: source 48000 frames, output 46848 frames"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LengthChecks checks = check_decoded_lengths(c.lengths);
    // With no tolerance given, even the row that is 441 frames short must not be called a wrong
    // length.
    EXPECT_EQ(checks.output_length_wrong, std::nullopt);
    EXPECT_EQ(checks.output_decodable, c.decodable);
    EXPECT_EQ(checks.frame_count_match, c.frames);
    EXPECT_EQ(checks.output_damage, c.damage);
    // Order and number both matter. In the row with one skipped source packet the output is also
    // 4608 frames short of the declared length, yet the damage warning must stand alone.
    EXPECT_EQ(checks.warnings, c.warnings);
  }
}

// An output whose length lies beyond what its encoder may add or drop is no result; within it,
// the discrepancy is a warning.
TEST(CheckDecodedLengths, LengthBeyondTheToleranceIsWrong) {
  struct Case {
    const char* name;
    std::uint64_t output_frames;
    std::uint32_t output_sample_rate;
    // Largest accepted difference in frames, in either direction; 0 demands an exact match.
    std::uint64_t tolerance;
    CheckStatus frames;
    std::optional<std::string> wrong;
  };
  // One missing frame lasts about 0.02 ms, so the message says 0 ms, but with tolerance 0 it still
  // fails. The lossy rows bracket the constant: 4096 extra frames are accepted, 22050 missing ones
  // (500 ms) are not. In the last row 22050 frames at 22050 Hz last the same second, but the raw
  // counts differ, which leaves a warning.
  const Case cases[] = {
      {"lossless, equal", 44100, 44100, 0, CheckStatus::Passed, std::nullopt},
      {"lossless, one frame short", 44099, 44100, 0, CheckStatus::Failed,
       "Output length is wrong: 44099 frames where the source decoded to 44100 (0 ms shorter)"},
      {"lossy, padding within", 44100 + 4096, 44100, kLossyLengthToleranceFrames,
       CheckStatus::PassedWithWarnings, std::nullopt},
      {"lossy, half the track lost", 22050, 44100, kLossyLengthToleranceFrames, CheckStatus::Failed,
       "Output length is wrong: 22050 frames where the source decoded to 44100 (500 ms "
       "shorter)"},
      {"lossy, far too long", 88200, 44100, kLossyLengthToleranceFrames, CheckStatus::Failed,
       "Output length is wrong: 88200 frames where the source decoded to 44100 (1000 ms "
       "longer)"},
      // Another rate is the format check's to judge.
      {"another rate", 22050, 22050, 0, CheckStatus::PassedWithWarnings, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No declared length and no skipped packets are given, so the verdict rests on the two frame
    // counts, the rates and the tolerance.
    const LengthChecks checks = check_decoded_lengths({.source_frames = 44100,
                                                       .source_sample_rate = 44100,
                                                       .output_frames = c.output_frames,
                                                       .output_sample_rate = c.output_sample_rate,
                                                       .length_tolerance_frames = c.tolerance});
    EXPECT_EQ(checks.frame_count_match, c.frames);
    // Goes together with the status above: the rows expecting Failed are exactly those expecting a
    // message.
    EXPECT_EQ(checks.output_length_wrong, c.wrong);
  }
}

}  // namespace
}  // namespace lumetra::processor::detail
