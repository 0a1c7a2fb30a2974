// The timing-alignment check: synthetic streams shifted by known offsets, cut into awkward
// chunks; and real outputs of every path, made by the real encoders, against the offset the
// ffmpeg executable's own decoding shows.
#include "alignment_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "media-io/ffmpeg_encoder.hpp"
#include "pipeline_fixtures.hpp"
#include "processor/pipeline.hpp"
#include "test-support/scoped_env.hpp"
#include "test-support/temporary_folder.hpp"
#include "test-support/timeline.hpp"

namespace lumetra::processor {
namespace {

namespace fs = std::filesystem;
using core::CheckStatus;
using core::ProcessingMode;
using core::ProcessingPath;
using detail::AlignmentCapture;
using detail::check_alignment;

// Noise-like "music" with a steady bass under it: frames × channels, deterministic.
std::vector<float> music(std::size_t frames, std::uint16_t channels, std::uint32_t seed) {
  std::vector<float> samples(frames * channels);
  std::uint32_t state = seed;
  float smooth = 0.0f;
  for (std::size_t f = 0; f < frames; ++f) {
    state = state * 1664525u + 1013904223u;
    const float white = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
    smooth = 0.7f * smooth + 0.3f * white;
    const float bass = 0.3f * std::sin(2.0f * 3.14159265f * 55.0f * static_cast<float>(f) / 44100);
    for (std::uint16_t c = 0; c < channels; ++c) {
      samples[f * channels + c] = 0.5f * smooth + bass + (c == 1 ? 0.1f * white : 0.0f);
    }
  }
  return samples;
}

// Feeds `samples` to a fresh capture in chunks of `chunk` samples (the last one shorter).
AlignmentCapture captured(const std::vector<float>& samples, std::uint16_t channels,
                          std::optional<std::uint64_t> expected_frames, std::size_t chunk) {
  AlignmentCapture capture(channels, expected_frames);
  for (std::size_t at = 0; at < samples.size(); at += chunk) {
    capture.take(std::span<const float>(samples).subspan(at, std::min(chunk, samples.size() - at)));
  }
  return capture;
}

// `source` delayed by `offset` frames (silence in front; negative: its start cut), cut to
// `frames` frames, scaled by a slow gain ride like a limiter's.
std::vector<float> shifted(const std::vector<float>& source, std::uint16_t channels,
                           std::int64_t offset, std::size_t frames, bool ride) {
  std::vector<float> out(frames * channels, 0.0f);
  const auto source_frames = static_cast<std::int64_t>(source.size() / channels);
  for (std::int64_t f = 0; f < static_cast<std::int64_t>(frames); ++f) {
    const std::int64_t from = f - offset;
    if (from < 0 || from >= source_frames) {
      continue;
    }
    const float gain = ride ? 0.6f + 0.4f * std::sin(static_cast<float>(f) / 9000.0f) : 1.0f;
    for (std::uint16_t c = 0; c < channels; ++c) {
      out[static_cast<std::size_t>(f) * channels + c] =
          gain * source[static_cast<std::size_t>(from) * channels + c];
    }
  }
  return out;
}

TEST(AlignmentCheckTest, FindsTheOffsetInEveryRegionWhateverTheChunks) {
  struct Case {
    const char* name;
    std::uint16_t channels;
    std::int64_t offset;
    std::int64_t length_change;
    bool ride;
    std::size_t chunk;
    CheckStatus status;
    double expected_scale = 1.0;  // how far the container's stated length is off
  };
  const Case cases[] = {
      {"aligned stereo, one frame per chunk", 2, 0, 0, false, 2, CheckStatus::Passed},
      {"aligned, chunks cutting frames, gain ride", 2, 0, 0, true, 1023, CheckStatus::Passed},
      {"aligned mono", 1, 0, 0, false, 4097, CheckStatus::Passed},
      {"an MP3's 1105 frames late", 2, 1105, 1152, false, 2304, CheckStatus::Failed},
      {"AAC priming late, limited", 2, 2112, 0, true, 2048, CheckStatus::Failed},
      {"early by 700", 2, -700, 0, false, 8191, CheckStatus::Failed},
      {"one frame late", 1, 1, 0, false, 1000, CheckStatus::Failed},
      {"aligned but one frame longer", 2, 0, 1, false, 4096, CheckStatus::Failed},
      {"late, stated length twice the real one", 2, 1105, 0, false, 4096, CheckStatus::Failed, 2.0},
      {"aligned, stated length half the real one", 2, 0, 0, false, 4096, CheckStatus::Passed, 0.5},
  };
  const std::size_t frames = 300000;  // long enough for a middle region of its own
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> source = music(frames, c.channels, 11);
    const std::size_t output_frames = frames + static_cast<std::size_t>(c.length_change);
    const std::vector<float> output = shifted(source, c.channels, c.offset, output_frames, c.ride);
    const auto expected = static_cast<std::uint64_t>(c.expected_scale * frames);
    const AlignmentCapture s = captured(source, c.channels, expected, c.chunk);
    const AlignmentCapture o = captured(output, c.channels, expected, c.chunk);
    if (c.expected_scale == 1.0) {
      EXPECT_EQ(s.regions().size(), 3u);  // start, middle, end
    }
    EXPECT_EQ(o.frames(), output_frames);
    const auto check = check_alignment(s, 44100, o, 44100);
    EXPECT_EQ(check.status, c.status);
    EXPECT_EQ(check.offset_frames, c.offset);
    EXPECT_EQ(check.warning.has_value(), c.status == CheckStatus::Failed);
  }
}

TEST(AlignmentCheckTest, SaysWhatIsWrongAndWhatItCouldNotTell) {
  const std::vector<float> source = music(100000, 2, 5);
  const auto check = [&](const std::vector<float>& out, std::uint32_t rate) {
    return check_alignment(captured(source, 2, std::nullopt, 4096), 44100,
                           captured(out, 2, std::nullopt, 4096), rate);
  };
  const auto late = check(shifted(source, 2, 1105, 100000, false), 44100);
  EXPECT_EQ(late.warning,
            "Timing alignment failed: the output's audio lies 1105 frames (25.1 ms) after the "
            "source's; cue points and beat grids placed on the source are off by as much");
  const auto shorter = check(shifted(source, 2, 0, 99000, false), 44100);
  EXPECT_EQ(shorter.status, CheckStatus::Failed);
  EXPECT_EQ(shorter.offset_frames, 0);
  EXPECT_EQ(shorter.warning,
            "Timing alignment failed: the output is 1000 frames (22.7 ms) shorter than the source");
  const auto resampled = check(source, 22050);
  EXPECT_EQ(resampled.status, CheckStatus::Failed);
  EXPECT_EQ(resampled.offset_frames, std::nullopt);
  EXPECT_EQ(resampled.warning,
            "Timing alignment failed: the output plays at 22050 Hz, the source at 44100 Hz");

  // A steady tone matches itself a period later, silence nowhere: neither can be placed, so the
  // check is not made (not passed), unless the lengths already tell.
  std::vector<float> tone(100000 * 2);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i / 2) / 44100);
  }
  std::vector<float> silence(100000 * 2, 0.0f);
  for (const std::vector<float>* signal : {&tone, &silence}) {
    const auto same = check_alignment(captured(*signal, 2, 100000, 4096), 44100,
                                      captured(*signal, 2, 100000, 4096), 44100);
    EXPECT_EQ(same.status, CheckStatus::NotChecked);
    EXPECT_EQ(same.offset_frames, std::nullopt);
    EXPECT_FALSE(same.warning);
  }
}

// ---------------------------------------------------------------------------------------------
// Real outputs.

// Where `output` lies against `source` (frames, output later positive), found outside the
// pipeline: both decoded gapless by the ffmpeg executable, a quarter second from 1 s in matched
// at every lag up to ±3000 frames.
std::int64_t fitted_offset(const fs::path& source, const fs::path& output) {
  const auto found = lumetra::test::find_alignment(
      lumetra::test::ffmpeg_decode_mono(source, lumetra::test::Trimming::Gapless),
      lumetra::test::ffmpeg_decode_mono(output, lumetra::test::Trimming::Gapless), 44100, 11025,
      3000);
  EXPECT_TRUE(found && found->correlation > 0.9);
  return found ? found->offset : 99999;
}

class PipelineAlignmentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new test::TempFolder();
    const std::string dir = "'" + folder_->path().string() + "'";
    // 6 s of dense club-like material: pink noise, a decaying kick every half second, a bass
    // and a chord, compressed.
    lumetra::test::run_command(
        "ffmpeg -nostdin -hide_banner -loglevel error -y "
        "-f lavfi -i anoisesrc=color=pink:amplitude=0.25:duration=6:seed=3 "
        "-f lavfi -i \"aevalsrc=exprs='0.5*sin(2*PI*50*t)*exp(-10*mod(t,0.5))+"
        "0.15*sin(2*PI*110*t)+0.1*sin(2*PI*277*t)|0.5*sin(2*PI*50*t)*exp(-10*mod(t,0.5))+"
        "0.15*sin(2*PI*110*t)+0.1*sin(2*PI*330*t)':s=44100:d=6\" "
        "-filter_complex \"[0]aformat=channel_layouts=stereo[n];[n][1]amix=inputs=2:"
        "normalize=0,acompressor=threshold=0.2:ratio=4\" -ar 44100 -c:a pcm_s16le " +
        dir + "/music.wav");
    for (const char* encode :
         {"-c:a flac music.flac", "-c:a pcm_s16be music.aiff", "-c:a alac music.m4a",
          "-c:a libmp3lame -b:a 192k music.mp3", "-c:a aac -b:a 192k music-aac.m4a"}) {
      lumetra::test::run_command("cd " + dir +
                                 " && ffmpeg -nostdin -hide_banner -loglevel error -y -i "
                                 "music.wav " +
                                 encode);
    }
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  static fs::path file(const std::string& name) { return folder_->path() / name; }

  static test::TempFolder* folder_;
};

test::TempFolder* PipelineAlignmentTest::folder_ = nullptr;

// A plan along `path`; MatchTarget with more gain than the ceiling allows, so that the
// limiter runs.
core::ProcessingPlan alignment_plan(const fs::path& destination, ProcessingPath path,
                                    ProcessingMode mode, double gain_db) {
  core::ProcessingPlan plan = test::make_plan(destination, path, mode, gain_db);
  if (mode == ProcessingMode::MatchTarget) {
    plan.gain_achievable_without_limiting_db = 0.0;
  }
  return plan;
}

TEST_F(PipelineAlignmentTest, EveryPathIsCheckedAgainstAnOutsideDecoding) {
  struct Case {
    const char* name;
    const char* source;
    const char* destination;
    ProcessingPath path;
    ProcessingMode mode;
    double gain_db;
    // Outputs whose samples are the source's, gained: they must pass, whatever the fit says.
    bool exact;
  };
  const Case cases[] = {
      {"WAV rewrite", "music.wav", "out.wav", ProcessingPath::PcmRewrite,
       ProcessingMode::PreserveDynamics, -3.0, true},
      {"WAV limited", "music.wav", "limited.wav", ProcessingPath::PcmRewrite,
       ProcessingMode::MatchTarget, 9.0, true},
      {"FLAC", "music.flac", "out.flac", ProcessingPath::LosslessReencode,
       ProcessingMode::PreserveDynamics, -2.0, true},
      {"AIFF limited", "music.aiff", "out.aiff", ProcessingPath::LosslessReencode,
       ProcessingMode::MatchTarget, 6.0, true},
      {"ALAC", "music.m4a", "out.m4a", ProcessingPath::LosslessReencode,
       ProcessingMode::PreserveDynamics, -2.0, true},
      {"MP3 frame gain down", "music.mp3", "down.mp3", ProcessingPath::LossyFrameGain,
       ProcessingMode::PreserveDynamics, -3.0103, true},
      {"MP3 frame gain up", "music.mp3", "up.mp3", ProcessingPath::LossyFrameGain,
       ProcessingMode::PreserveDynamics, 1.50515, true},
      {"MP3 re-encode", "music.mp3", "reencoded.mp3", ProcessingPath::LossyReencode,
       ProcessingMode::PreserveDynamics, -2.0, false},
      {"MP3 re-encode limited", "music.mp3", "relimited.mp3", ProcessingPath::LossyReencode,
       ProcessingMode::MatchTarget, 6.0, false},
      {"AAC re-encode", "music-aac.m4a", "aac.m4a", ProcessingPath::LossyReencode,
       ProcessingMode::PreserveDynamics, -2.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path destination = file(std::string("out/") + c.destination);
    const auto result = process_track(alignment_plan(destination, c.path, c.mode, c.gain_db),
                                      file(c.source), nullptr);
    ASSERT_TRUE(result) << result.error().message();
    const core::OutputVerification& v = *result;
    const std::int64_t fitted = fitted_offset(file(c.source), destination);
    const bool aligned = fitted == 0 && v.sample_duration_source == v.sample_duration_output;
    std::cout << "[ offsets  ] " << c.name << ": fitted " << fitted << ", checked "
              << v.alignment_offset_frames.value_or(-99999) << " frames\n";
    EXPECT_EQ(v.alignment_offset_frames, fitted);
    EXPECT_EQ(v.timing_alignment, aligned ? CheckStatus::Passed : CheckStatus::Failed);
    EXPECT_EQ(v.sample_alignment_match, aligned);
    if (c.exact) {
      EXPECT_EQ(v.timing_alignment, CheckStatus::Passed);
    }
    // A misaligned output is kept, with the reason among its warnings.
    EXPECT_TRUE(fs::exists(destination));
    const bool warned = std::ranges::any_of(v.warnings, [](const std::string& w) {
      return w.starts_with("Timing alignment failed: ");
    });
    EXPECT_EQ(warned, !aligned);
  }
}

// Encoders that shift or stretch the audio (stand-ins for one that adds priming it does not
// declare, or drops or pads frames). An output of the source's length but off its timeline is
// kept, its offset reported and the check failed with what is wrong; a lossless output of
// another length is no copy of its source and is not committed.
TEST_F(PipelineAlignmentTest, AnEncoderThatMovesTheAudioFailsTheCheck) {
  struct Case {
    const char* name;
    const char* options;
    std::int64_t offset;
    const char* warning;  // kept with it, or
    const char* error;    // not committed, with the start of this text
  };
  // The 6 s of music are 264600 frames.
  const Case cases[] = {
      {"delayed", "-af adelay=300S:all=1,atrim=end_sample=264600", 300,
       "Timing alignment failed: the output's audio lies 300 frames (6.8 ms) after the source's; "
       "cue points and beat grids placed on the source are off by as much",
       nullptr},
      {"start cut", "-af atrim=start_sample=500,apad=pad_len=500", -500,
       "Timing alignment failed: the output's audio lies 500 frames (11.3 ms) before the "
       "source's; cue points and beat grids placed on the source are off by as much",
       nullptr},
      {"end padded", "-af apad=pad_len=1000", 0, nullptr,
       "Output verification failed: Output length is wrong: 265600 frames where the source "
       "decoded to 264600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path script = file(std::string("ffmpeg-") + c.name);
    test::write_altering_ffmpeg(script, c.options);
    const lumetra::test::ScopedEnv encoder(media::kFfmpegPathVariable, script.string());
    const fs::path destination = file(std::string("out/") + c.name + ".flac");
    const auto result = process_track(alignment_plan(destination, ProcessingPath::LosslessReencode,
                                                     ProcessingMode::PreserveDynamics, -2.0),
                                      file("music.flac"), nullptr);
    if (c.error != nullptr) {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().message().starts_with(c.error)) << result.error().message();
      EXPECT_FALSE(fs::exists(destination));
      continue;
    }
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->timing_alignment, CheckStatus::Failed);
    EXPECT_EQ(result->alignment_offset_frames, c.offset);
    EXPECT_FALSE(result->sample_alignment_match);
    EXPECT_EQ(result->verification_status, core::VerificationStatus::PassedWithWarnings);
    EXPECT_EQ(std::ranges::count(result->warnings, c.warning), 1);
    EXPECT_TRUE(fs::exists(destination));
  }
}

}  // namespace
}  // namespace lumetra::processor
