// The pipeline's outputs and verification records, pinned: every case below was run once
// through the pipeline that held the whole track in memory, and its output's SHA-256 and its
// verification record were stored here. The block-by-block pipeline has to write the same
// bytes and report the same record, field by field. Since outputs are also held under the
// ceiling by the fine (16x) reading, every record carries that reading, and three cases changed
// by that rule alone: Wav16Limited and FlacLimited (fine reading above the ceiling: written again
// 0.30 dB lower) and Mp3ReencodeCompensated (the larger of the two readings sets the
// compensation: 0.54 dB instead of 0.53 dB). Then Wav16Limited and FlacLimited changed once more,
// on purpose: the limiter's pass reads its own output finely where the written samples are
// exact (not a lossy re-encode) and scales it in the one write to land 0.01 dB under the ceiling
// by that reading (fine −1.01, 4x −1.17 dBTP), where the rewrite with a margin landed at fine
// −1.29, 4x −1.45 dBTP and wrote the output twice. Every record then gained the alignment
// check (bytes unchanged): offset 0 and Passed in every case, the MP3 re-encodes included now
// that they keep their source's timeline (before that, they were found 1105 frames late). The
// MP3 re-encodes of a tagged source changed in their tags alone: the source's own ID3v2 tag,
// put back after FFmpeg muxed, and its ID3v1 tag at the end. Then the four MP3 re-encodes
// changed, on purpose: the samples given to a lossy encoder keep a margin under the ceiling for
// the peaks the encoder adds (limited under the ceiling less the margin, or, unlimited, with the
// gain lowered by what the margin takes): Mp3ReencodeCompensated now needs no rewrite at all,
// Mp3ReencodeRelimited (square waves at 128 kbps) still does, with less; and every record names
// its limiter passes. The plans carry the true peak the planner predicts (the source's moved by
// the gain). Then the fine reading took a long interpolator at its candidate peaks and reads what
// an ideal reconstruction reads, up to 0.16 dB higher than before on these chords: the four
// limited outputs land 0.01 dB under the ceiling by it (Wav16Limited and FlacLimited 0.16 dB
// quieter, Wav24Limited and AiffLimited, formerly under it by the short reading, now scaled to
// it), and every other record's fine reading moved by what it had missed. Then
// Mp3ReencodeRelimited changed once more, on purpose: its rewrite lowers the limiter's ceiling
// only where the encoder went over (by up to 1.19 dB there), no longer the whole track, and lands
// 0.70 LU louder (4x −1.14 dBTP instead of −1.78); its note says so
// ("CODEC_OVERSHOOT_LOWERED_IN_PLACES").
//
// The fixtures are made by this machine's ffmpeg and lame, which write their version into the
// files they make; another version of either changes the fixtures and so every figure here.
#include <gtest/gtest.h>

#include <string>

#include "analyzer/analyze.hpp"
#include "audio-core/json.hpp"
#include "media-io/probe.hpp"
#include "processor/pipeline.hpp"
#include "test-support/fixture_folder.hpp"
#include "test-support/temporary_folder.hpp"

namespace lumetra::processor {
namespace {

namespace fs = std::filesystem;
using core::ProcessingMode;
using core::ProcessingPath;

// Two detuned chords with a pulsing envelope and some noise, 1.5 s: dense material with
// inter-sample peaks near −1 dBFS, long enough for many decoder chunks and limiter blocks.
void make_fixtures(const fs::path& folder) {
  const std::string dir = "'" + folder.string() + "'";
  lumetra::test::run_command(
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
      "\"aevalsrc=exprs='(0.4*sin(2*PI*110*t)+0.3*sin(2*PI*164.8*t)+0.2*sin(2*PI*220.5*t))*"
      "(0.6+0.4*sin(2*PI*2*t))+0.1*(random(0)-0.5)|(0.4*sin(2*PI*110.7*t)+0.3*sin(2*PI*247*t)+"
      "0.2*sin(2*PI*329.6*t))*(0.6+0.4*cos(2*PI*2*t))+0.1*(random(1)-0.5)':s=44100:d=1.5\" "
      "-metadata title=Music -metadata artist=Lumetra -c:a pcm_s16le " +
      dir + "/music16.wav -metadata title=Music -metadata artist=Lumetra -c:a pcm_s24le " + dir +
      "/music24.wav -metadata title=Music -metadata artist=Lumetra -c:a flac " + dir +
      "/music.flac -metadata title=Music -metadata artist=Lumetra -c:a pcm_s16be " + dir +
      "/music.aiff");
  lumetra::test::run_command("lame --quiet -b 192 --tt Music --ta Lumetra " + dir +
                             "/music16.wav " + dir + "/music.mp3");
  // Square waves: the encoder's low-pass rings over their edges, past what was written.
  lumetra::test::run_command(
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
      "'aevalsrc=0.5*sgn(sin(2*PI*441*t))|0.5*sgn(sin(2*PI*331*t+1)):s=44100:d=1.5' "
      "-c:a pcm_s16le " +
      dir + "/square.wav");
  lumetra::test::run_command("lame --quiet -b 128 " + dir + "/square.wav " + dir + "/square.mp3");
}

lumetra::test::FixtureFolderEnvironment* const fixtures =
    static_cast<lumetra::test::FixtureFolderEnvironment*>(::testing::AddGlobalTestEnvironment(
        new lumetra::test::FixtureFolderEnvironment("lumetra-identity-fixtures", make_fixtures)));

struct IdentityCase {
  const char* name;
  const char* fixture;
  const char* destination;
  ProcessingPath path;
  ProcessingMode mode;
  double requested_gain_db;
  double achievable_gain_db;
  const char* output_sha256;
  const char* verification;  // the record as JSON
};

const IdentityCase kCases[] = {
#include "pipeline_identity_expected.inc"
};

void PrintTo(const IdentityCase& c, std::ostream* out) {
  *out << c.name;
}

class PipelineIdentityTest : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(PipelineIdentityTest, WritesThePinnedBytesAndRecord) {
  const IdentityCase& c = GetParam();
  const lumetra::test::TemporaryFolder dir;
  const fs::path source = dir / ("source" + fs::path(c.fixture).extension().string());
  fs::copy_file(fixtures->path() / c.fixture, source);
  const fs::path destination = dir / "out" / c.destination;

  core::ProcessingPlan plan;
  plan.source_file_id = "file_0123456789ab";
  plan.target_lufs = -12.0;
  plan.true_peak_ceiling_dbtp = -1.0;
  plan.mode = c.mode;
  plan.requested_gain_db = c.requested_gain_db;
  plan.gain_achievable_without_limiting_db = c.achievable_gain_db;
  plan.applied_gain_db =
      c.mode == ProcessingMode::MatchTarget ? c.requested_gain_db : c.achievable_gain_db;
  plan.selected_path = c.path;
  plan.destination_path = destination;
  // As the planner predicts it: the source's true peak moved by the gain, the ceiling when the
  // limiter holds it.
  const auto source_analysis = analyzer::analyze_file_cancellable(source, nullptr);
  ASSERT_TRUE(source_analysis && source_analysis->true_peak_dbtp);
  plan.predicted_output_true_peak_dbtp =
      c.mode == ProcessingMode::MatchTarget && c.requested_gain_db > c.achievable_gain_db
          ? plan.true_peak_ceiling_dbtp
          : *source_analysis->true_peak_dbtp + plan.applied_gain_db;

  const auto result = process_track(plan, source, nullptr);
  ASSERT_TRUE(result) << result.error().message();
  const core::Json actual = core::to_json(*result);
  const std::string output_sha256 =
      media::compute_file_fingerprint(destination).value_or("unreadable");

  const auto expected = core::parse_json(c.verification);
  ASSERT_TRUE(expected) << "the pinned record does not parse";
  EXPECT_EQ(output_sha256, c.output_sha256);
  EXPECT_EQ(actual.size(), expected->size());
  for (const auto& [key, value] : expected->items()) {
    EXPECT_EQ(actual.value(key, core::Json()), value) << key;
  }
  if (HasFailure()) {
    ADD_FAILURE() << "written: \"" << output_sha256 << "\", R\"(" << actual.dump() << ")\"";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PipelineIdentityTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumetra::processor
