// Every output starts on its source's first sample and is as long, in the decoder models DJ
// programs use: gapless decoding and decoding that trims nothing, by FFmpeg and by mpg123, each
// decoder its own real executable. A cue stored in seconds or samples for the source then lands
// on the same sound in the output.
#include "test-support/timeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "media-io/inspect.hpp"
#include "media-io/mp4_meta.hpp"
#include "pipeline_fixtures.hpp"
#include "processor/pipeline.hpp"

namespace lumetra::processor {
namespace {

namespace fs = std::filesystem;
using core::ProcessingMode;
using core::ProcessingPath;
using lumetra::test::Trimming;

constexpr long kMaxLag = 1536;
constexpr std::size_t kWindow = 2048;

// Three seconds of dense, non-periodic material (compressed pink noise over a bass line), so
// that a correlation peak can only be the true alignment.
const fs::path& material_folder() {
  static const test::TempFolder folder("lumetra-timeline");
  static const bool made = [] {
    const std::string dir = folder.string();
    lumetra::test::run_command(
        "ffmpeg -nostdin -v error -y -f lavfi -i anoisesrc=d=3:c=pink:r=44100:a=0.35:s=7 "
        "-f lavfi -i sine=f=55:r=44100:d=3 -filter_complex "
        "\"[0][1]amix=inputs=2,aformat=channel_layouts=stereo,"
        "acompressor=threshold=0.1:ratio=6:makeup=3\" -c:a pcm_s16le " +
        dir + "/source.wav");
    const auto encode = [&](const std::string& arguments, const std::string& name) {
      lumetra::test::run_command("ffmpeg -nostdin -v error -y -i " + dir + "/source.wav " +
                                 arguments + " " + dir + "/" + name);
    };
    encode("-c:a pcm_s16be", "source.aiff");
    encode("-c:a flac", "source.flac");
    encode("-c:a alac", "alac.m4a");
    encode("-c:a libmp3lame -b:a 192k", "cbr.mp3");
    encode("-c:a libmp3lame -q:a 2", "vbr.mp3");
    encode("-c:a libmp3lame -b:a 192k -write_xing 0", "untagged.mp3");
    encode("-ar 22050 -c:a libmp3lame -b:a 64k -write_xing 0", "untagged22.mp3");
    encode("-c:a aac -b:a 192k", "adts.aac");
    encode("-c:a aac -b:a 192k", "aac.m4a");
    // An iTunes-style AAC file: its edit list and an iTunSMPB item that agrees with it.
    encode("-c:a aac -b:a 160k", "itunes.m4a");
    if (!media::write_m4a_gapless_item(dir + "/itunes.m4a", nullptr)) {
      throw std::runtime_error("cannot write the iTunSMPB item of itunes.m4a");
    }
    encode("-c:a libmp3lame -q:a 4", "vbr4.mp3");
    encode("-c:a libmp3lame -q:a 0", "vbr0.mp3");
    return true;
  }();
  (void)made;
  return folder.path();
}

// The iTunSMPB tag of `path` as the ffprobe executable reads it.
std::string itunes_smpb(const fs::path& path) {
  const std::string command =
      "ffprobe -v error -show_entries format_tags=iTunSMPB -of default=nw=1:nk=1 " +
      lumetra::test::shell_quoted("file:" + path.string());
  std::FILE* pipe = ::popen(command.c_str(), "r");
  std::string text;
  char piece[256];
  while (pipe != nullptr && std::fgets(piece, sizeof piece, pipe) != nullptr) {
    text += piece;
  }
  if (pipe != nullptr) {
    ::pclose(pipe);
  }
  while (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  return text;
}

struct Case {
  const char* source;
  ProcessingPath path;
  bool mp3;
};

core::ProcessingPlan plan_for(const fs::path& destination, ProcessingPath path, bool limited) {
  core::ProcessingPlan plan;
  plan.source_file_id = "file_0123456789ab";
  plan.target_lufs = -14.0;
  plan.true_peak_ceiling_dbtp = -1.0;
  plan.mode = limited ? ProcessingMode::MatchTarget : ProcessingMode::PreserveDynamics;
  plan.requested_gain_db = limited ? 6.0 : -3.0;
  plan.gain_achievable_without_limiting_db = -3.0;
  plan.applied_gain_db = plan.requested_gain_db;
  plan.selected_path = path;
  plan.destination_path = destination;
  return plan;
}

// Offset 0 at the start, in the middle and at the end, and the same length.
void expect_aligned(const std::vector<float>& source, const std::vector<float>& output) {
  ASSERT_GT(source.size(), 4 * (kWindow + kMaxLag));
  EXPECT_EQ(output.size(), source.size());
  const std::size_t last = std::min(source.size(), output.size()) - kWindow - kMaxLag - 1;
  for (const std::size_t start : {static_cast<std::size_t>(kMaxLag), source.size() / 2, last}) {
    const auto alignment = lumetra::test::find_alignment(source, output, start, kWindow, kMaxLag);
    ASSERT_TRUE(alignment) << "window at " << start;
    EXPECT_EQ(alignment->offset, 0) << "window at " << start;
    EXPECT_GT(alignment->correlation, 0.9) << "window at " << start;
  }
}

TEST(OutputTimeline, EveryPathKeepsTheSourcesFirstSampleAndLength) {
  const Case cases[] = {
      {"source.wav", ProcessingPath::PcmRewrite, false},
      {"source.aiff", ProcessingPath::LosslessReencode, false},
      {"source.flac", ProcessingPath::LosslessReencode, false},
      {"alac.m4a", ProcessingPath::LosslessReencode, false},
      {"cbr.mp3", ProcessingPath::LossyReencode, true},
      {"vbr.mp3", ProcessingPath::LossyReencode, true},
      {"untagged.mp3", ProcessingPath::LossyReencode, true},
      {"untagged22.mp3", ProcessingPath::LossyReencode, true},
      {"adts.aac", ProcessingPath::LossyReencode, false},
      {"aac.m4a", ProcessingPath::LossyReencode, false},
      {"itunes.m4a", ProcessingPath::LossyReencode, false},
  };
  const fs::path& dir = material_folder();
  ASSERT_FALSE(itunes_smpb(dir / "itunes.m4a").empty());
  for (const Case& c : cases) {
    for (const bool limited : {false, true}) {
      SCOPED_TRACE(std::string(c.source) + (limited ? " limited" : " constant gain"));
      const fs::path source = dir / c.source;
      const fs::path output =
          dir / (limited ? "limited" : "gain") / ("out" + source.extension().string());
      const auto verification = process_track(plan_for(output, c.path, limited), source, nullptr);
      ASSERT_TRUE(verification) << verification.error().message();
      EXPECT_EQ(verification->actual_processing_method == "PcmGainWithTruePeakLimiter", limited);
      // The pipeline's own figures are the gapless lengths.
      EXPECT_EQ(verification->sample_duration_output, verification->sample_duration_source);
      EXPECT_EQ(verification->frame_count_match, core::CheckStatus::Passed)
          << ::testing::PrintToString(verification->warnings);

      for (const Trimming trimming : {Trimming::Gapless, Trimming::None}) {
        SCOPED_TRACE(trimming == Trimming::Gapless ? "ffmpeg gapless" : "ffmpeg untrimmed");
        const auto decoded = lumetra::test::ffmpeg_decode_mono(source, trimming);
        expect_aligned(decoded, lumetra::test::ffmpeg_decode_mono(output, trimming));
        // The verification's lengths are those a gapless player plays (FFmpeg ends an AAC
        // track on its last whole frame instead).
        if (trimming == Trimming::Gapless && source.extension() != ".m4a") {
          EXPECT_EQ(verification->sample_duration_source, decoded.size());
        }
      }
      if (c.mp3) {
        for (const Trimming trimming : {Trimming::Gapless, Trimming::None}) {
          SCOPED_TRACE(trimming == Trimming::Gapless ? "mpg123 gapless" : "mpg123 untrimmed");
          expect_aligned(lumetra::test::mpg123_decode_mono(source, trimming),
                         lumetra::test::mpg123_decode_mono(output, trimming));
        }
      }
      if (source.extension() == ".m4a" && c.path == ProcessingPath::LossyReencode) {
        // The output states its own priming, padding and length, that length the source's.
        const auto moov = media::read_moov_from_file(output, true);
        ASSERT_TRUE(moov && *moov);
        const auto timeline = media::read_mp4_audio_timeline((*moov)->bytes);
        ASSERT_TRUE(timeline && *timeline);
        EXPECT_EQ((*timeline)->frames, verification->sample_duration_source);
        EXPECT_EQ(itunes_smpb(output), media::itunes_gapless_text(**timeline));
      }
      fs::remove(output);
    }
  }
}

// A VBR MP3 encoded again keeps at least the bit rate its source had, whatever quality the source
// was made with.
TEST(OutputBitRate, VbrReencodeKeepsAtLeastTheSourcesBitRate) {
  const fs::path& dir = material_folder();
  for (const char* name : {"vbr.mp3", "vbr4.mp3", "vbr0.mp3"}) {
    SCOPED_TRACE(name);
    const fs::path source = dir / name;
    const fs::path output = dir / "bitrate" / name;
    const auto verification =
        process_track(plan_for(output, ProcessingPath::LossyReencode, false), source, nullptr);
    ASSERT_TRUE(verification) << verification.error().message();
    const auto source_rate = media::inspect_mp3_bitrate(source);
    const auto output_rate = media::inspect_mp3_bitrate(output);
    ASSERT_TRUE(source_rate && output_rate);
    EXPECT_TRUE(source_rate->second && output_rate->second);
    EXPECT_GE(output_rate->first, source_rate->first);
  }
}

}  // namespace
}  // namespace lumetra::processor
