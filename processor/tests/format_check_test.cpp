// The output's format against its plan: encoders that write something else than was asked for
// (another rate, channel count, depth or codec) fail the track, naming both values, and leave
// no output; the real encoders pass.
#include "format_check.hpp"

#include <gtest/gtest.h>

#include <string>

#include "media-io/ffmpeg_encoder.hpp"
#include "pipeline_fixtures.hpp"
#include "processor/pipeline.hpp"
#include "test-support/scoped_env.hpp"

namespace lumetra::processor {
namespace {

namespace fs = std::filesystem;
using core::ProcessingMode;
using core::ProcessingPath;

// The two sources are made once with the real ffmpeg, then each case runs the whole of
// process_track with the encoder swapped through an environment variable. The plan stays the
// normal one, so the options the script adds are what makes the output differ from it.
TEST(FormatCheckTest, AnEncoderThatWritesAnotherFormatFailsTheTrack) {
  const test::TempFolder dir;
  const std::string quoted = "'" + dir.path().string() + "'";
  // 2 s of noise at 96 kHz, 24-bit FLAC and AAC in M4A.
  lumetra::test::run_command(
      "cd " + quoted +
      " && ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
      "anoisesrc=color=pink:amplitude=0.2:duration=2:sample_rate=96000 -ac 2 -c:a flac "
      "-sample_fmt s32 -bits_per_raw_sample 24 hires.flac && ffmpeg -nostdin -hide_banner "
      "-loglevel error -y -i hires.flac -ar 48000 -c:a aac -b:a 192k lossy.m4a");
  struct Case {
    const char* name;
    const char* source;
    const char* destination;
    ProcessingPath path;
    const char* options;  // what the fake encoder adds; "" for the real one
    // Holds just the text after the fixed prefix checked below; several mismatches are joined by
    // "; ", with the sample rate before the channels.
    const char* failure;  // "" when the output passes
  };
  // The planned values follow the source: hires.flac is 96 kHz stereo at 24 bits, so adding -ar
  // 22050 must read as 22050 Hz against 96000 Hz.
  const Case cases[] = {
      {"real FLAC encoder", "hires.flac", "ok.flac", ProcessingPath::LosslessReencode, "", ""},
      {"real AAC encoder", "lossy.m4a", "ok.m4a", ProcessingPath::LossyReencode, "", ""},
      {"resampled to 22.05 kHz", "hires.flac", "low.flac", ProcessingPath::LosslessReencode,
       "-ar 22050", "sample rate 22050 Hz, planned 96000 Hz"},
      {"down to mono", "hires.flac", "mono.flac", ProcessingPath::LosslessReencode, "-ac 1",
       "channels 1, planned 2"},
      {"16 bits from 24", "hires.flac", "short.flac", ProcessingPath::LosslessReencode,
       "-sample_fmt s16", "bit depth 16-bit, planned 24-bit"},
      {"ALAC for AAC", "lossy.m4a", "alac.m4a", ProcessingPath::LossyReencode, "-c:a alac",
       "codec ALAC, planned AAC"},
      {"several at once", "hires.flac", "all.flac", ProcessingPath::LosslessReencode,
       "-ar 44100 -ac 1", "sample rate 44100 Hz, planned 96000 Hz; channels 1, planned 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Named after the destination, so destinations must stay unique in the table, or cases would
    // share a script and an output path.
    const fs::path script = dir / (std::string("ffmpeg-") + c.destination);
    test::write_altering_ffmpeg(script, c.options);
    // Must exist before process_track runs and outlive it; as a local of the loop body it ends
    // with its case.
    const lumetra::test::ScopedEnv encoder(media::kFfmpegPathVariable, script.string());
    const fs::path destination = dir / "out" / c.destination;
    const auto result =
        process_track(test::make_plan(destination, c.path, ProcessingMode::PreserveDynamics, -2.0),
                      dir / c.source, nullptr);
    // The field is a const char*, so it is wrapped to compare characters instead of addresses.
    if (std::string(c.failure).empty()) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_TRUE(fs::exists(destination));
      continue;
    }
    ASSERT_FALSE(result);
    // The whole message is compared, so a case that alters one property also proves that no second
    // mismatch was reported.
    EXPECT_EQ(result.error().message(),
              std::string("Output verification failed: Output format does not match the plan: ") +
                  c.failure);
    EXPECT_FALSE(fs::exists(destination));
    // All cases write below the same folder, so this also catches leftovers under other names.
    // Outputs of passing cases stay there, which is why a passing case needs a destination
    // starting with "ok.".
    for (const std::string& name : test::entries_below(dir / "out")) {
      EXPECT_TRUE(name.starts_with("ok.")) << name << " left behind";
    }
  }
}

TEST(FormatCheckTest, PlansTheDepthThatKeepsTheSourcesResolution) {
  using detail::planned_format;
  struct Case {
    const char* extension;
    media::SourceEncoding source;
    const char* family;
    // Empty for AAC and MP3 output, which have no planned bit depth.
    std::optional<std::uint16_t> depth;
    bool is_float;
  };
  const auto encoding = [](const char* codec, std::optional<std::uint16_t> depth, bool is_float) {
    media::SourceEncoding e;
    e.codec = codec;
    e.bit_depth = depth;
    e.is_float = is_float;
    return e;
  };
  // The depth follows the source within what the target takes: 8-bit PCM is raised to 16 in WAV,
  // 32-bit integer is cut to 24 in FLAC, and an MP3 source without a depth gets 16. For m4a the
  // source codec picks between ALAC and AAC.
  const Case cases[] = {
      {"wav", encoding("pcm_u8", 8, false), "PCM", 16, false},
      {"wav", encoding("pcm_s24le", 24, false), "PCM", 24, false},
      {"aiff", encoding("pcm_f32le", 32, true), "PCM", 32, true},
      {"flac", encoding("pcm_s32le", 32, false), "FLAC", 24, false},
      {"flac", encoding("mp3", std::nullopt, false), "FLAC", 16, false},
      {"m4a", encoding("alac", 24, false), "ALAC", 24, false},
      {"m4a", encoding("aac", std::nullopt, false), "AAC", std::nullopt, false},
      {"mp3", encoding("mp3", std::nullopt, false), "MP3", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.extension) + " from " + c.source.codec);
    const detail::AudioFormat planned = planned_format(c.extension, c.source, 44100, 2);
    EXPECT_EQ(planned.codec_family, c.family);
    EXPECT_EQ(planned.bit_depth, c.depth);
    EXPECT_EQ(planned.is_float, c.is_float);
    // Rate and channel count are expected back exactly as passed in, whatever the codec.
    EXPECT_EQ(planned.sample_rate, 44100u);
    EXPECT_EQ(planned.channels, 2u);
  }
}

}  // namespace
}  // namespace lumetra::processor
