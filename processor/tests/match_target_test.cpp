// MatchTarget on every path, as the window plans it: the output lands on the target and under the
// ceiling by both readings, whether the limiter has to take some of the gain back, the encoder
// adds peaks and takes loudness of its own, or neither.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "analyzer/analyze.hpp"
#include "audio-core/json.hpp"
#include "audio-core/planning.hpp"
#include "media-io/probe.hpp"
#include "processor/pipeline.hpp"
#include "test-support/fixture_folder.hpp"
#include "test-support/temporary_folder.hpp"

namespace lumetra::processor {
namespace {

namespace fs = std::filesystem;

constexpr double kCeilingDbtp = -1.0;

// Eight seconds of a mix at 120 BPM: a kick, a bass line, a pad and off-beat hats. "raw" is the
// mix as it is (about -15 LUFS, sharp transients: the limiter takes loudness back wherever it
// acts); "club" is it mastered, compressed and limited under -1 dBFS by sample (its true peak
// above that), about -7 LUFS; "clipped" is it clipped hard, about -4 LUFS, its true peak far
// above its sample peak. Then each in the formats the paths take.
void make_fixtures(const fs::path& folder) {
  const std::string dir = "'" + folder.string() + "'";
  const std::string kick = "sin(2*PI*52*t+8*exp(-30*mod(t\\,0.5)))*exp(-9*mod(t\\,0.5))";
  const std::string bass =
      "0.35*sin(2*PI*55*(1+0.5*gt(mod(t\\,2)\\,1))*t+1.5*sin(2*PI*110*t))*gt(mod(t\\,0.25)\\,"
      "0.05)";
  const std::string pad = "0.12*(sin(2*PI*220*t)+sin(2*PI*277.2*t)+sin(2*PI*329.6*t+1))";
  const std::string mix =
      "aevalsrc=exprs='" + kick + "+" + bass + "+" + pad + "|" + kick + "+" + bass + "+0.9*" + pad +
      "':s=44100[a];anoisesrc=c=white:a=0.6:seed=7:r=44100,highpass=f=6000,aeval=val(0)*exp(-35*"
      "mod(t+0.25\\,0.5)):c=mono,aformat=channel_layouts=stereo[b];[a][b]amix=inputs=2:weights=1 "
      "0.6:normalize=0";
  const auto make = [&](const std::string& name, const std::string& chain) {
    lumetra::test::run_command(
        "ffmpeg -nostdin -hide_banner -loglevel error -y -filter_complex \"" + mix + "," + chain +
        "\" -t 8 -ac 2 -ar 44100 -c:a pcm_s24le " + dir + "/" + name + ".wav");
  };
  make("raw", "volume=-6dB");
  make("club",
       "acompressor=threshold=0.125:ratio=6:attack=2:release=80:makeup=3,volume=4dB,alimiter="
       "limit=0.89:attack=3:release=60:level=0");
  make("clipped", "volume=6dB,aeval=0.98*clip(val(0)\\,-1\\,1):c=same");
  for (const std::string name : {"raw", "club", "clipped"}) {
    const std::string from = dir + "/" + name;
    lumetra::test::run_command(
        "ffmpeg -nostdin -hide_banner -loglevel error -y -i " + from + ".wav -c:a flac " + from +
        ".flac -c:a libmp3lame -b:a 320k " + from + "320.mp3 -c:a libmp3lame -b:a 128k " + from +
        "128.mp3 -c:a aac -b:a 256k " + from + "256.m4a -c:a aac -b:a 128k " + from + "128.m4a");
  }
}

lumetra::test::FixtureFolderEnvironment* const fixtures =
    static_cast<lumetra::test::FixtureFolderEnvironment*>(::testing::AddGlobalTestEnvironment(
        new lumetra::test::FixtureFolderEnvironment("lumetra-match-fixtures", make_fixtures)));

// The plan the window makes for `source` at `target_lufs`: probed, measured, the path chosen
// from its container and codec.
core::ProcessingPlan window_plan(const fs::path& source, const fs::path& destination,
                                 double target_lufs) {
  const auto probed = media::probe_file(source);
  const auto analysis = analyzer::analyze_file_cancellable(source, nullptr);
  if (!probed || !analysis) {
    ADD_FAILURE() << "cannot probe or measure " << source;
    return {};
  }
  const auto plan = core::calculate_processing_plan({
      .source_file_id = "file_0123456789ab",
      .analysis = *analysis,
      .mode = core::ProcessingMode::MatchTarget,
      .path = core::determine_processing_path_for_source(probed->container, probed->codec,
                                                         core::ProcessingMode::MatchTarget, true),
      .destination_path = destination,
      .neutralize_replaygain = true,
      .allow_frame_gain = true,
      .target_lufs = target_lufs,
      .ceiling_dbtp = kCeilingDbtp,
  });
  if (!plan) {
    ADD_FAILURE() << plan.error().message();
    return {};
  }
  return *plan;
}

TEST(MatchTargetTest, LandsOnTheTargetUnderTheCeilingOnEveryPath) {
  struct Case {
    const char* name;
    const char* fixture;
    double target_lufs;
    core::ProcessingPath path;
    bool planned_limiter;  // the plan's gain alone would pass the ceiling
    bool limited;          // the output went through the limiter
    // Passes of the limiter at least: more than one where the first loses loudness to it.
    unsigned min_passes;
    // Written again, lowered where the encoder went over the ceiling.
    bool rewritten = false;
  };
  // -9 takes the raw mix 6 dB up, past the ceiling: the limiter takes a good part of that back;
  // -8 does less to the master, but a low bit rate's margin makes the limiter take more; -10
  // needs no limiter; -8.6 puts the master's true peak just under the ceiling, inside the margin
  // a lossy encoder is given. -6 turns the clipped master down but leaves its true peak 3 dB over
  // the ceiling; at 128 kbps FFmpeg's AAC encoder then adds up to 3 dB of its own in places,
  // which the rewrites take down there.
  using core::ProcessingPath;
  const Case cases[] = {
      {"PcmLimited", "raw.wav", -9.0, ProcessingPath::PcmRewrite, true, true, 2},
      {"PcmUnlimited", "club.wav", -10.0, ProcessingPath::PcmRewrite, false, false, 0},
      {"LosslessLimited", "raw.flac", -9.0, ProcessingPath::LosslessReencode, true, true, 2},
      {"LosslessUnlimited", "club.flac", -10.0, ProcessingPath::LosslessReencode, false, false, 0},
      {"Mp3Limited", "raw320.mp3", -9.0, ProcessingPath::LossyReencode, true, true, 2},
      {"Mp3LowRateLimited", "club128.mp3", -8.0, ProcessingPath::LossyReencode, true, true, 1},
      {"Mp3Unlimited", "club320.mp3", -10.0, ProcessingPath::LossyReencode, false, false, 0},
      {"Mp3InsideTheCodecMargin", "club128.mp3", -8.6, ProcessingPath::LossyReencode, false, true,
       1},
      {"AacLimited", "raw256.m4a", -9.0, ProcessingPath::LossyReencode, true, true, 2},
      {"AacLowRateLimited", "club128.m4a", -8.0, ProcessingPath::LossyReencode, true, true, 1},
      {"AacUnlimited", "club256.m4a", -10.0, ProcessingPath::LossyReencode, false, false, 0},
      {"PcmClippedLimited", "clipped.wav", -6.0, ProcessingPath::PcmRewrite, true, true, 2},
      {"AacLowRateClippedLimited", "clipped128.m4a", -6.0, ProcessingPath::LossyReencode, true,
       true, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const lumetra::test::TemporaryFolder dir;
    const fs::path source = dir / c.fixture;
    fs::copy_file(fixtures->path() / c.fixture, source);
    const core::ProcessingPlan plan = window_plan(source, dir / "out" / c.fixture, c.target_lufs);
    ASSERT_EQ(plan.selected_path, c.path);
    ASSERT_EQ(plan.requested_gain_db > plan.gain_achievable_without_limiting_db, c.planned_limiter)
        << "the case no longer shows what it is named for";

    const auto result = process_track(plan, source, nullptr);

    ASSERT_TRUE(result) << result.error().message();
    ASSERT_TRUE(result->output_representative_dj_lufs && result->output_true_peak_dbtp &&
                result->output_fine_true_peak_dbtp);
    EXPECT_NEAR(*result->output_representative_dj_lufs, c.target_lufs, 0.2)
        << core::to_json(*result).dump();
    EXPECT_LE(*result->output_true_peak_dbtp, kCeilingDbtp);
    EXPECT_LE(*result->output_fine_true_peak_dbtp, kCeilingDbtp);
    EXPECT_EQ(result->limiter_passes.has_value(), c.limited);
    EXPECT_GE(result->limiter_passes.value_or(0), c.min_passes);
    const auto& w = result->warnings;
    EXPECT_EQ(std::ranges::any_of(w,
                                  [](const std::string& line) {
                                    return line.starts_with("CODEC_OVERSHOOT_LOWERED_IN_PLACES:");
                                  }),
              c.rewritten);
    const auto analysis = analyzer::analyze_file_cancellable(dir / "out" / c.fixture, nullptr);
    ASSERT_TRUE(analysis);
    EXPECT_EQ(analysis->representative_dj_lufs, result->output_representative_dj_lufs)
        << "the verification is the output's own measurement";
  }
}

TEST(MatchTargetTest, LossyNoteSaysDynamicsArePreservedOnlyWithoutTheLimiter) {
  struct Case {
    double target_lufs;
    const char* note;
  };
  const Case cases[] = {
      {-9.0, "Lossy audio format was re-encoded."},
      {-14.0, "Lossy audio format was re-encoded; original dynamics preserved."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target_lufs);
    const lumetra::test::TemporaryFolder dir;
    const fs::path source = dir / "raw320.mp3";
    fs::copy_file(fixtures->path() / "raw320.mp3", source);

    const auto result =
        process_track(window_plan(source, dir / "out.mp3", c.target_lufs), source, nullptr);

    ASSERT_TRUE(result) << result.error().message();
    const auto& w = result->warnings;
    EXPECT_NE(std::find(w.begin(), w.end(), c.note), w.end());
    const bool limited = result->actual_processing_method == "PcmGainWithTruePeakLimiter";
    EXPECT_EQ(limited, c.target_lufs > -9.5);
    for (const std::string& line : w) {
      EXPECT_FALSE(limited && line.find("dynamics preserved") != std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace lumetra::processor
