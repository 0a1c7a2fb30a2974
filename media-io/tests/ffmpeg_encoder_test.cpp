/*
 * Checks the path from a source's encoding description to a finished audio file written through
 * FFmpeg. The early tests compare codec arguments, the order of attempts and whole argument lists
 * without starting a process. The middle ones run shell scripts in FFmpeg's place, which leave
 * process ids, arguments and logs in their own folder for the test to read back. The last ones
 * call the public write functions, partly with the real FFmpeg, and decode the result. Environment
 * variables decide which executable is found, so each test sets them before the call under test,
 * and real FFmpeg must be on PATH for the real encodes.
 */
#include "media-io/ffmpeg_encoder.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <numbers>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "ffmpeg_encode_plan.hpp"
#include "fixtures.hpp"
#include "media-io/decoder.hpp"
#include "media-io/output_writer.hpp"
#include "metadata/metadata.hpp"
#include "test-support/scoped_env.hpp"

namespace lumetra::media {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// --- Helpers ------------------------------------------------------------------------------

using lumetra::test::ScopedEnv;

// An executable shell script named "ffmpeg" in a fresh folder.
fs::path fake_ffmpeg(std::string_view body) {
  const fs::path path = test::scratch_path("ffmpeg");
  test::write_text(path, "#!/bin/sh\n" + std::string(body) + "\n");
  // The kernel needs the execute bit to start the script, and the shell named in its first line
  // needs the read bit to load it.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return path;
}

// Gives an empty string when the file cannot be opened. The polling loops and process_ended depend
// on that: a log that is not written yet, or a /proc entry that has vanished, reads as empty text
// instead of raising an error.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Splits at newlines without keeping them, and counts a last line that has no newline. An absent
// or empty file gives no lines, so callers can wait with size() < n before the script has created
// its log.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_text(path));
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// True once `pid` is gone or a zombie waiting for whoever inherited it.
bool process_ended(pid_t pid) {
  // The kernel writes this line as "123 (sleep) Z 1 ...". The program name in parentheses may
  // itself hold spaces or parentheses, so the search runs from the right. In the example ") " is
  // found at index 10, and the state letter sits two further on, at 12.
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t state = stat.rfind(") ");
  // The empty check comes first, because a vanished process leaves nothing to index. Text without
  // the expected ") " also counts as ended.
  return stat.empty() || state == std::string::npos || stat.at(state + 2) == 'Z';
}

// Joins argument groups in the order given. FFmpeg applies options to the next input or output on
// its command line, so the position of a group is part of what the tests compare.
Args concat(std::initializer_list<Args> parts) {
  Args all;
  for (const Args& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

std::string ffmpeg_on_path() {
  const auto found = resolve_ffmpeg_executable();
  return found ? found->string() : std::string();
}

// 0.4 s of stereo at 44.1 kHz: a 440 Hz sine at 0.5 on the left, 1 kHz at 0.25 on the right.
std::vector<float> test_signal(std::size_t frames = 17640) {
  // Samples are interleaved, left then right, so the vector holds twice as many floats as frames:
  // 17640 frames give 35280 values. The channels differ in level, about 0.354 and 0.177 RMS, which
  // lets a per-channel level check notice a swap.
  std::vector<float> samples(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / 44100.0;
    samples[2 * i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440 * t));
    samples[2 * i + 1] = static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * 1000 * t));
  }
  return samples;
}

struct Decoded {
  std::vector<float> samples;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
};

// Reports failures with EXPECT, since ASSERT returns without a value and cannot be used in a
// function that returns one. After a failure the caller gets the samples read so far, and its own
// size check then fails as well.
Decoded decode_all(const fs::path& path) {
  Decoded decoded;
  auto decoder = AudioStreamDecoder::open(path);
  // GoogleTest evaluates the streamed message only when the check fails. That matters here,
  // because error() may be called only on a result that holds no value.
  EXPECT_TRUE(decoder.has_value()) << decoder.error().message();
  if (!decoder) {
    return decoded;
  }
  decoded.channels = decoder->channels();
  decoded.sample_rate = decoder->sample_rate();
  std::vector<float> chunk;
  for (;;) {
    const auto more = decoder->next_chunk(chunk);
    EXPECT_TRUE(more.has_value()) << more.error().message();
    // There are two ways to stop: a decoding error, already reported above, and a successful call
    // that returns false for the end of the stream. A chunk is appended only after a call that
    // returned true.
    if (!more || !*more) {
      return decoded;
    }
    decoded.samples.insert(decoded.samples.end(), chunk.begin(), chunk.end());
  }
}

// Works on interleaved stereo only: it starts at index 0 or 1 and steps by two. Squares are summed
// in double so that thousands of small terms do not lose precision. An empty input or a channel
// without samples gives 0 rather than a division by zero.
double channel_rms(const std::vector<float>& samples, std::size_t channel) {
  double sum = 0;
  std::size_t count = 0;
  for (std::size_t i = channel; i < samples.size(); i += 2, ++count) {
    sum += double{samples[i]} * samples[i];
  }
  return count == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(count));
}

// --- Codec arguments ----------------------------------------------------------------------

TEST(FfmpegCodecArgs, Mp3FollowsTheSourceBitRate) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> bitrate_bps;
    bool vbr;
    Args expected;
  };
  // A constant rate goes to the nearest step: 200k is 8k from 192k but 24k from 224k. In both ties
  // the two steps are equally far, 16k around 208k and 8k around 104k, and the upper one wins.
  // Rates outside the range stop at 96k or 320k. An unknown or zero rate gets 320k so that nothing
  // is lost by guessing low, and a variable-rate source gets quality 0 whatever its average.
  const Case cases[] = {
      {"CBR 200k is nearest 192k", 200000, false, {"-c:a", "libmp3lame", "-b:a", "192k"}},
      {"CBR 208k ties between 192k and 224k: up",
       208000,
       false,
       {"-c:a", "libmp3lame", "-b:a", "224k"}},
      {"CBR 104k ties between 96k and 112k: up",
       104000,
       false,
       {"-c:a", "libmp3lame", "-b:a", "112k"}},
      {"CBR 500k", 500000, false, {"-c:a", "libmp3lame", "-b:a", "320k"}},
      {"CBR 8k", 8000, false, {"-c:a", "libmp3lame", "-b:a", "96k"}},
      {"CBR unknown", std::nullopt, false, {"-c:a", "libmp3lame", "-b:a", "320k"}},
      {"CBR zero", 0, false, {"-c:a", "libmp3lame", "-b:a", "320k"}},
      {"VBR 60k", 60000, true, {"-c:a", "libmp3lame", "-q:a", "0"}},
      {"VBR 260k", 260000, true, {"-c:a", "libmp3lame", "-q:a", "0"}},
      {"VBR unknown", std::nullopt, true, {"-c:a", "libmp3lame", "-q:a", "0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SourceEncoding source;
    source.codec = "mp3";
    source.bitrate_bps = c.bitrate_bps;
    source.is_vbr = c.vbr;
    EXPECT_EQ(build_mp3_encoder_args(source), c.expected);
  }
}

TEST(FfmpegCodecArgs, AacPicksTheNearestStandardRate) {
  struct Case {
    const char* encoder;
    std::optional<std::uint64_t> bitrate_bps;
    Args expected;
  };
  // Rates are written in plain bits per second here, unlike the "192k" form used for MP3. 130000
  // falls to 128000, 1000000 stops at 320000, and a missing or zero rate becomes 256000. Only the
  // encoder named "aac" gets the two extra switches, which must stand before the rate because
  // whole lists are compared.
  const Case cases[] = {
      // 96000 and 128000 are equally near 112000; the higher wins (112000 is no AAC step).
      {"aac_at", 112000, {"-c:a", "aac_at", "-b:a", "128000"}},
      {"libfdk_aac", 130000, {"-c:a", "libfdk_aac", "-b:a", "128000"}},
      {"aac_mf", 1000000, {"-c:a", "aac_mf", "-b:a", "320000"}},
      {"aac_mf", std::nullopt, {"-c:a", "aac_mf", "-b:a", "256000"}},
      {"aac", 0, {"-c:a", "aac", "-aac_tns", "0", "-aac_pns", "0", "-b:a", "256000"}},
      {"aac", 176000, {"-c:a", "aac", "-aac_tns", "0", "-aac_pns", "0", "-b:a", "192000"}},
  };
  for (const Case& c : cases) {
    // An absent rate prints as 0 in the trace, the same as a real zero. The encoder name keeps
    // those two cases apart.
    SCOPED_TRACE(std::string(c.encoder) + " " + std::to_string(c.bitrate_bps.value_or(0)));
    EXPECT_EQ(build_aac_encoder_args(c.encoder, c.bitrate_bps), c.expected);
  }
}

// --- Attempts and argument lists ----------------------------------------------------------

SourceEncoding source_of(std::string codec, std::optional<std::uint16_t> bit_depth,
                         bool is_float = false, std::optional<std::uint64_t> bitrate = {}) {
  // Fields not named here, such as is_vbr, keep the defaults of SourceEncoding. An empty bit depth
  // or bit rate means unknown, which the argument builders treat as a case of its own.
  SourceEncoding source;
  source.codec = std::move(codec);
  source.bit_depth = bit_depth;
  source.is_float = is_float;
  source.bitrate_bps = bitrate;
  return source;
}

TEST(FfmpegEncodePlan, AttemptsInOrder) {
  using A = EncodeAttempt;
  struct Case {
    const char* name;
    std::string extension;
    SourceEncoding source;
    std::string preferred;
    std::uint32_t sample_rate;
    std::uint16_t channels;
    bool source_available;
    std::vector<EncodeAttempt> expected;
  };
  // The cover handling changes fastest: copy, then mjpeg, then none, all with the preferred
  // encoder before the same round with "aac". Without a source there is no cover to lose, so one
  // attempt per encoder is enough. Raw AAC also gets one per encoder. The upper-case ALAC entry
  // checks that the codec name is matched whatever its case, since otherwise this M4A would be
  // planned as AAC.
  const Case cases[] = {
      {"M4A from MP3 with aac_at",
       "m4a",
       source_of("mp3", {}),
       "aac_at",
       44100,
       2,
       true,
       {A{"aac_at", "copy"}, A{"aac_at", "mjpeg"}, A{"aac_at", "none"}, A{"aac", "copy"},
        A{"aac", "mjpeg"}, A{"aac", "none"}}},
      {"aac_mf kept at 44.1 kHz stereo",
       "m4a",
       source_of("aac", {}),
       "aac_mf",
       44100,
       2,
       true,
       {A{"aac_mf", "copy"}, A{"aac_mf", "mjpeg"}, A{"aac_mf", "none"}, A{"aac", "copy"},
        A{"aac", "mjpeg"}, A{"aac", "none"}}},
      {"aac_mf refused at 32 kHz",
       "m4a",
       source_of("aac", {}),
       "aac_mf",
       32000,
       2,
       true,
       {A{"aac", "copy"}, A{"aac", "mjpeg"}, A{"aac", "none"}}},
      {"aac_mf refused for 6 channels",
       "m4a",
       source_of("aac", {}),
       "aac_mf",
       48000,
       6,
       false,
       {A{"aac", "copy"}}},
      {"raw AAC converts no cover",
       "aac",
       source_of("mp3", {}),
       "libfdk_aac",
       44100,
       2,
       true,
       {A{"libfdk_aac", "copy"}, A{"aac", "copy"}}},
      {"ALAC stays ALAC",
       "m4a",
       source_of("ALAC", 24),
       "aac_at",
       44100,
       2,
       true,
       {A{"aac", "copy"}, A{"aac", "mjpeg"}, A{"aac", "none"}}},
      {"FLAC over its own source",
       "flac",
       source_of("flac", 16),
       "aac",
       44100,
       2,
       false,
       {A{"aac", "copy"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected lists cover three functions in a row: whether the output is AAC, which encoder
    // suits the rate and channel count, and the plan itself. For other outputs the encoder name is
    // just a filler, "aac", and the plan does not run a second round for it. The same holds when
    // aac_mf is refused and "aac" becomes the first choice.
    const bool aac = is_aac_output(c.extension, c.source);
    const std::string encoder =
        aac ? aac_encoder_for(c.preferred, c.sample_rate, c.channels) : "aac";
    EXPECT_EQ(plan_encode_attempts(c.extension, aac, encoder, c.source_available), c.expected);
  }
}

TEST(FfmpegEncodePlan, ArgumentListPerOutput) {
  // Raw samples carry no header, so format, rate and channel count must be stated before -i and
  // must agree with the target built in the loop below: 48000 Hz and two channels. The whitelist
  // applies to this input alone and lets it open nothing but the pipe.
  const Args prefix = {"-y",
                       "-hide_banner",
                       "-loglevel",
                       "error",
                       "-f",
                       "f32le",
                       "-ar",
                       "48000",
                       "-ac",
                       "2",
                       "-thread_queue_size",
                       std::to_string(kEncoderInputQueuePackets),
                       "-protocol_whitelist",
                       "pipe",
                       "-i",
                       "pipe:0"};
  // A source name that would read as an option and as a URL if handed over bare.
  const fs::path source = "/music/-i http:x.mp3";
  // The "file:" prefix makes FFmpeg take everything after it as a path, including the leading dash
  // and the "http:" inside the name. The whitelist is repeated because the one before the first
  // input does not carry over.
  const Args second_input = {"-protocol_whitelist", "file", "-i", "file:/music/-i http:x.mp3"};
  // Audio comes from input 0, the pipe, and the picture from input 1, the source file. The
  // question mark makes the picture optional, so a source without a cover does not fail the
  // encode. Data and subtitle streams are turned off.
  const Args with_cover =
      concat({second_input, {"-map", "0:a", "-map", "1:v?", "-c:v", "copy", "-dn", "-sn"}});
  const Args copy_tags = {"-map_metadata", "1"};
  // A tag name followed by "=" and no value tells FFmpeg to leave that tag out. It has to come
  // after the tags are copied from input 1 in the expected lists, which fix that order.
  const Args blank_replaygain = {"-metadata", "REPLAYGAIN_TRACK_GAIN=", "-metadata",
                                 "REPLAYGAIN_TRACK_PEAK="};
  // Serato's stale auto-gain comment is dropped from every output that copies the source's tags.
  const Args drop_serato = {"-metadata", "SERATO_AUTOGAIN="};
  // The output gets its own whitelist and "file:" prefix, for the same reason as the second input:
  // a name such as "pipe:1.flac" would otherwise select a protocol.
  const auto output = [](const char* name) {
    return Args{"-protocol_whitelist", "file", std::string("file:/out/") + name};
  };
  struct Case {
    const char* name;
    const char* file_name;
    SourceEncoding source;
    EncodeAttempt attempt;
    bool with_source;
    bool neutralize;
    Args expected;
  };
  // Sample formats follow the source depth. 24 bits travel in a 32-bit sample format with the true
  // depth stated beside it, while an unknown depth falls back to 16, and so does 20 bits for AIFF.
  // Without a source the lists hold no mapping, no tag copy and no Serato argument, as there is
  // nothing to copy from. For M4A the movie timescale equals the sample rate, 48000.
  const Case cases[] = {
      {"FLAC 16-bit",
       "a.flac",
       source_of("pcm_s16le", 16),
       {"aac", "copy"},
       true,
       false,
       concat({prefix,
               with_cover,
               copy_tags,
               {"-c:a", "flac", "-sample_fmt", "s16"},
               drop_serato,
               output("a.flac")})},
      {"FLAC 24-bit without source",
       "a.flac",
       source_of("flac", 24),
       {"aac", "copy"},
       false,
       false,
       concat({prefix,
               {"-c:a", "flac", "-sample_fmt", "s32", "-bits_per_raw_sample", "24"},
               output("a.flac")})},
      {"FLAC of unknown depth",
       "a.flac",
       source_of("mp3", {}),
       {"aac", "copy"},
       false,
       false,
       concat({prefix, {"-c:a", "flac", "-sample_fmt", "s16"}, output("a.flac")})},
      {"AIFF float, cover converted",
       "a.aiff",
       source_of("pcm_f32le", 32, true),
       {"aac", "mjpeg"},
       true,
       false,
       concat({prefix,
               second_input,
               {"-map", "0:a", "-map", "1:v?", "-c:v", "mjpeg", "-dn", "-sn"},
               copy_tags,
               {"-c:a", "pcm_f32be", "-write_id3v2", "1"},
               drop_serato,
               output("a.aiff")})},
      {"MP3, cover left out",
       "a.mp3",
       source_of("mp3", {}, false, 128000),
       {"aac", "none"},
       true,
       false,
       concat({prefix,
               second_input,
               {"-map", "0:a", "-dn", "-sn"},
               copy_tags,
               {"-c:a", "libmp3lame", "-b:a", "128k"},
               drop_serato,
               output("a.mp3")})},
      {"AIF 20-bit",
       "a.aif",
       source_of("pcm_s24le", 20),
       {"aac", "copy"},
       false,
       false,
       concat({prefix, {"-c:a", "pcm_s16be", "-write_id3v2", "1"}, output("a.aif")})},
      {"AIFF 24-bit",
       "a.aiff",
       source_of("pcm_s24le", 24),
       {"aac", "copy"},
       false,
       false,
       concat({prefix, {"-c:a", "pcm_s24be", "-write_id3v2", "1"}, output("a.aiff")})},
      {"AIFF 32-bit",
       "a.aiff",
       source_of("pcm_s32le", 32),
       {"aac", "copy"},
       false,
       false,
       concat({prefix, {"-c:a", "pcm_s32be", "-write_id3v2", "1"}, output("a.aiff")})},
      {"AIFF unknown depth",
       "a.aiff",
       source_of("mp3", {}),
       {"aac", "copy"},
       false,
       false,
       concat({prefix, {"-c:a", "pcm_s16be", "-write_id3v2", "1"}, output("a.aiff")})},
      {"MP3 with ReplayGain blanked",
       "a.mp3",
       source_of("mp3", {}, false, 200000),
       {"aac", "copy"},
       true,
       true,
       concat({prefix,
               with_cover,
               copy_tags,
               {"-c:a", "libmp3lame", "-b:a", "192k"},
               blank_replaygain,
               drop_serato,
               output("a.mp3")})},
      {"M4A AAC",
       "a.m4a",
       source_of("aac", {}, false, 112000),
       {"aac_at", "copy"},
       true,
       true,
       concat({prefix,
               with_cover,
               {"-disposition:v:0", "attached_pic"},
               copy_tags,
               {"-c:a", "aac_at", "-b:a", "128000", "-movflags", "+faststart", "-movie_timescale",
                "48000"},
               blank_replaygain,
               drop_serato,
               output("a.m4a")})},
      {"M4A ALAC 24-bit",
       "a.m4a",
       source_of("alac", 24),
       {"aac", "copy"},
       true,
       false,
       concat({prefix,
               with_cover,
               {"-disposition:v:0", "attached_pic"},
               copy_tags,
               {"-c:a", "alac", "-sample_fmt", "s32p", "-bits_per_raw_sample", "24", "-movflags",
                "+faststart", "-movie_timescale", "48000"},
               drop_serato,
               output("a.m4a")})},
      // Written over its own source: no second input and no mapping at all.
      {"M4A ALAC 16-bit over its source",
       "a.m4a",
       source_of("alac", 16),
       {"aac", "copy"},
       false,
       false,
       concat({prefix,
               {"-c:a", "alac", "-sample_fmt", "s16p", "-movflags", "+faststart",
                "-movie_timescale", "48000"},
               output("a.m4a")})},
      {"raw AAC",
       "a.aac",
       source_of("mp3", {}),
       {"aac", "copy"},
       true,
       false,
       concat({prefix,
               second_input,
               {"-map", "0:a"},
               copy_tags,
               {"-c:a", "aac", "-aac_tns", "0", "-aac_pns", "0", "-b:a", "256000", "-write_id3v2",
                "1"},
               drop_serato,
               output("a.aac")})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The extension is derived from the file name without its dot, so "a.flac" becomes "flac". An
    // absent source stands for an output written over its own input. The neutralize flag is what
    // adds the blank ReplayGain arguments, and only cases that set it expect them.
    const EncodeTarget target{
        .output = fs::path("/out") / c.file_name,
        .source = c.with_source ? std::optional(source) : std::nullopt,
        .extension = fs::path(c.file_name).extension().string().substr(1),
        .channels = 2,
        .sample_rate = 48000,
        .source_encoding = c.source,
        .neutralize_replaygain = c.neutralize,
    };
    EXPECT_EQ(build_encode_attempt_args(target, c.attempt), c.expected);
  }
}

// --- Finding FFmpeg -----------------------------------------------------------------------

TEST(ResolveFfmpeg, VariableThenPathRegularFilesOnly) {
  const fs::path on_path = fake_ffmpeg("exit 0");
  const fs::path folder_named_ffmpeg = test::scratch_path("ffmpeg");
  fs::create_directory(folder_named_ffmpeg);
  const fs::path empty_folder = test::scratch_path("empty").parent_path();
  // The search path begins with empty entries, then a folder that holds no ffmpeg, then one where
  // "ffmpeg" is itself a directory, and only then the real script. Each of the first ones must be
  // skipped without ending the search.
  const std::string search = "::" + empty_folder.string() + ":" +
                             folder_named_ffmpeg.parent_path().string() + ":" +
                             on_path.parent_path().string();
  // This one is not on the search path at all, so getting it back shows that the variable was
  // used. A variable naming a folder, an absent file or bytes that are not UTF-8 must fall through
  // to PATH instead of failing the lookup.
  const fs::path chosen = fake_ffmpeg("exit 0");

  const ScopedEnv path("PATH", search);
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"no variable: the first regular file on PATH", std::nullopt, on_path},
      {"variable names a folder", folder_named_ffmpeg.string(), on_path},
      {"variable names a missing file", (empty_folder / "missing").string(), on_path},
      {"variable names a file", chosen.string(), chosen},
      {"variable is not UTF-8", std::string("/tmp/\xff\xfe"), on_path},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv variable(kFfmpegPathVariable, c.variable);
    EXPECT_EQ(resolve_ffmpeg_executable(), c.expected);
  }

  // The variable is cleared explicitly because the machine running the tests may have it set,
  // which would hide the empty PATH. Scoped objects are destroyed in reverse order, so the inner
  // PATH change is undone before the outer one.
  const ScopedEnv no_variable(kFfmpegPathVariable, std::nullopt);
  const ScopedEnv nothing_on_path("PATH", empty_folder.string());
  EXPECT_EQ(resolve_ffmpeg_executable(), std::nullopt);
}

TEST(ResolveFfmpeg, NoExecutableMeansTheNotFoundError) {
  const ScopedEnv no_variable(kFfmpegPathVariable, std::nullopt);
  const ScopedEnv nothing_on_path("PATH", test::scratch_path("x").parent_path().string());
  const std::vector<float> samples = test_signal(16);
  // The extension appears in the message, so each output kind is checked with its own text. The
  // error must also arrive before the output is created: a failed write leaves no empty file
  // behind.
  for (const char* name : {"out.flac", "out.aif", "out.m4a"}) {
    SCOPED_TRACE(name);
    const fs::path output = test::scratch_path(name);
    const auto written = write_audio_file_with_encoding_cancellable_with_hooks(
        output, fs::path(), samples, 2, 44100, SourceEncoding{}, false, nullptr, nullptr);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message(),
              "Unsupported format or codec: FFmpeg binary was not found on PATH or beside "
              "Lumetra for ." +
                  output.extension().string().substr(1) +
                  " encoding. WAV and lossless MP3 FrameGain work natively without FFmpeg; "
                  "install FFmpeg on PATH for FLAC, AIFF, M4A, or limiter MP3 re-encoding.");
    EXPECT_FALSE(fs::exists(output));
  }
}

// --- AAC encoder detection ----------------------------------------------------------------

TEST(DetectAacEncoder, ReadsTheEncoderListOnce) {
  struct Case {
    const char* name;
    const char* script;
    const char* expected;
  };
  // The order of the listing does not decide: libfdk_aac wins although aac_mf is listed before it.
  // Only lines whose flags mark an audio encoder count, so a video line with the same name is
  // ignored. A listing that exits with a failure is discarded even though it names libfdk_aac, and
  // "aac" is used. The doubled backslashes leave \n for the shell's printf to expand.
  const Case cases[] = {
      {"aac_at and aac",
       "printf 'Encoders:\\n V..... = Video\\n ------\\n A....D aac_at  AAC (AudioToolbox)\\n "
       "A....D aac  AAC\\n'",
       "aac_at"},
      {"all three, CRLF lines",
       "printf ' A..... aac_mf MF\\r\\n A..... libfdk_aac Fraunhofer\\r\\n A..... aac_at AT\\r\\n'",
       "libfdk_aac"},
      {"libfdk_aac only as a video line", "printf ' V..... libfdk_aac odd\\n A..... aac_mf MF\\n'",
       "aac_mf"},
      {"nothing listed", "true", "aac"},
      {"listing fails", "printf ' A..... libfdk_aac F\\n'; exit 1", "aac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every start of the script appends one line to "runs" before anything else, so the number of
    // lines is the number of times the executable was launched, including launches that fail.
    const fs::path ffmpeg =
        fake_ffmpeg(std::string("echo run >> \"$(dirname \"$0\")/runs\"\n") + c.script);
    EXPECT_EQ(detect_preferred_aac_encoder(ffmpeg), c.expected);
    // Cached per canonical executable: another spelling of the same file lists nothing again.
    EXPECT_EQ(detect_preferred_aac_encoder(ffmpeg.parent_path() / "." / "ffmpeg"), c.expected);
    EXPECT_EQ(lines_of(ffmpeg.parent_path() / "runs").size(), 1u);
  }
  // An executable that cannot be started is treated like an empty listing. Detection has no error
  // result, so callers always get a usable encoder name.
  EXPECT_EQ(detect_preferred_aac_encoder(test::scratch_path("missing-ffmpeg")), "aac");
}

// --- Encode passes with stand-in executables ----------------------------------------------

TEST(FfmpegEncodePass, ExitStatusDiagnosticsAndBrokenPipes) {
  // 4 MiB of input: far more than a pipe holds, so an early exit breaks the pipe.
  const std::vector<float> samples(1 << 20, 0.25f);
  struct Case {
    const char* name;
    const char* script;
    std::optional<int> exit_code;
    int signal;
    const char* diagnostics;
    const char* error;  // nullptr: a result
    // For a failed pass, what the user is told: FFmpeg's last line, or how it ended.
    const char* failure = nullptr;
  };
  // A nonzero exit is a result, not an error, even when the early exit also broke the pipe: the
  // encoder's own message tells more than "Broken pipe". Only an exit status of 0 lets the write
  // error through. Diagnostics are kept byte for byte, whereas failure_text takes the last line
  // with content and trims it, so "Error: disk full \r\n\n" becomes "Error: disk full".
  const Case cases[] = {
      {"fails without reading", "echo \"Unknown encoder 'libnothing'\" >&2; exit 3", 3, 0,
       "Unknown encoder 'libnothing'\n", nullptr, "Unknown encoder 'libnothing'"},
      {"reads everything", "cat > /dev/null; echo done >&2", 0, 0, "done\n", nullptr},
      {"killed by a signal", "kill -9 $$", std::nullopt, 9, "", nullptr,
       "ended by signal 9 (Killed)"},
      {"fails after several lines",
       "printf 'x\\r\\n[flac @ 0x1] y\\r\\nError: disk full \\r\\n\\n' >&2; exit 1", 1, 0,
       "x\r\n[flac @ 0x1] y\r\nError: disk full \r\n\n", nullptr, "Error: disk full"},
      {"fails silently", "exit 1", 1, 0, "", nullptr, "exited with status 1 and no message"},
      // Success without reading all input would leave a short output: the write error counts.
      {"succeeds without reading", "exec 0<&-; exit 0", 0, 0, "", "I/O error: Broken pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pass = run_ffmpeg_encode_pass(fake_ffmpeg(c.script), {}, samples, nullptr, nullptr);
    if (c.error != nullptr) {
      ASSERT_FALSE(pass.has_value());
      EXPECT_EQ(pass.error().message(), c.error);
      continue;
    }
    // From here on the pass has a result. Exit code and signal exclude each other: a script that
    // kills itself has no exit code and signal 9, the others have a code and signal 0.
    ASSERT_TRUE(pass.has_value()) << pass.error().message();
    EXPECT_EQ(pass->exit_code, c.exit_code);
    EXPECT_EQ(pass->signal, c.signal);
    EXPECT_EQ(pass->diagnostics, c.diagnostics);
    if (c.failure != nullptr) {
      EXPECT_EQ(pass->failure_text(), c.failure);
    }
  }

  // A program that cannot be started gives an error rather than a failed pass, since there is no
  // exit status or output to report.
  const auto missing =
      run_ffmpeg_encode_pass(test::scratch_path("no-ffmpeg"), {}, samples, nullptr, nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "I/O error: No such file or directory");
}

TEST(FfmpegEncodePass, FeedsLittleEndianFloatsInBlocksAndReportsProgress) {
  // The script records its own process id, then its arguments one per line, then its whole input.
  // The test compares all three with what it passed in or was told through the hook.
  const fs::path ffmpeg = fake_ffmpeg(
      "echo $$ > \"$(dirname \"$0\")/pid\"\n"
      "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n"
      "cat > \"$(dirname \"$0\")/received\"");
  const fs::path folder = ffmpeg.parent_path();
  // Two whole blocks and a partial one; odd sample values show byte order and scaling.
  std::vector<float> samples(2 * kEncoderWriteBlockSamples + 5);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The values run from -0.5 at index 0 to 0.5 at index 999 and then repeat, so lost, doubled or
    // reordered samples change the received bytes.
    samples[i] = static_cast<float>(i % 1000) / 999.0f - 0.5f;
  }
  std::mutex mutex;
  std::vector<std::pair<std::uint32_t, std::size_t>> calls;
  const EncodeHooks hooks =
      std::make_shared<const EncodeProgressHook>([&](std::uint32_t pid, std::size_t bytes) {
        // The lock allows the hook to be called from another thread than the one that runs the
        // test. The list is read only after the pass has returned.
        const std::lock_guard lock(mutex);
        calls.emplace_back(pid, bytes);
      });
  const Args args = {"-i", "pipe:0", "two words", "$(not a shell)"};
  const auto pass = run_ffmpeg_encode_pass(ffmpeg, args, samples, nullptr, hooks);
  ASSERT_TRUE(pass.has_value()) << pass.error().message();
  EXPECT_TRUE(pass->succeeded());

  // Each argument arrives as one word, unexpanded.
  EXPECT_EQ(lines_of(folder / "args"), args);
  const auto received = test::read_bytes(folder / "received");
  ASSERT_EQ(received.size(), samples.size() * 4);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Rebuilds the number from the lowest byte up, independent of the byte order of the machine.
    // For 0.5f, whose bits are 0x3F000000, the bytes arrive as 00 00 00 3F, and the last one is
    // shifted by 24. Comparing bits instead of values also catches rounding.
    const auto byte = [&](std::size_t k) {
      return std::to_integer<std::uint32_t>(received[4 * i + k]) << (8 * k);
    };
    ASSERT_EQ(byte(0) | byte(1) | byte(2) | byte(3), std::bit_cast<std::uint32_t>(samples[i]))
        << "sample " << i;
  }
  const auto pid = static_cast<std::uint32_t>(std::stoul(lines_of(folder / "pid").at(0)));
  const std::size_t block_bytes = kEncoderWriteBlockSamples * 4;
  // The hook reports a running total after each block, not the size of the block. The final call
  // covers the five leftover samples, so it exceeds the second by 20 bytes.
  const std::vector<std::pair<std::uint32_t, std::size_t>> expected = {
      {pid, block_bytes}, {pid, 2 * block_bytes}, {pid, samples.size() * 4}};
  EXPECT_EQ(calls, expected);
}

// FFmpeg takes a while to start (it loads its libraries and opens the source) and then reads in
// bursts: the feeding runs ahead of it instead of waiting for it every 64 KiB.
TEST(FfmpegEncodePass, FeedingRunsAheadOfAnEncoderThatIsNotReadingYet) {
  // Reads nothing until the producer has handed over all its samples, or 5 s have passed.
  const fs::path ffmpeg = fake_ffmpeg(
      "folder=$(dirname \"$0\")\n"
      "for i in $(seq 500); do [ -e \"$folder/fed\" ] && break; sleep 0.01; done\n"
      "if [ -e \"$folder/fed\" ]; then echo ahead; else echo waited; fi > \"$folder/verdict\"\n"
      "cat > /dev/null");
  const fs::path folder = ffmpeg.parent_path();
  // 512 KiB: eight times the default pipe.
  const std::vector<float> samples(128 * 1024, 0.5f);
  // The marker is written only after the sink has taken every sample. If feeding had to wait for
  // the encoder to read, the producer would still be stuck at that point, the script would give up
  // after 5 s, and the verdict would be "waited".
  const SampleProducer produce = [&](const SampleSink& sink) {
    auto produced = produce_samples(samples)(sink);
    test::write_text(folder / "fed", "");
    return produced;
  };
  const auto pass = run_ffmpeg_encode_stream_pass(ffmpeg, {}, produce, nullptr, nullptr);
  ASSERT_TRUE(pass.has_value()) << pass.error().message();
  EXPECT_TRUE(pass->succeeded());
  EXPECT_EQ(lines_of(folder / "verdict"), Args{"ahead"});
}

// Sets the encoder's stall limit for one scope.
class ScopedStallLimit {
 public:
  // The old limit is read in the initializer list, before the body replaces it. The limit is
  // shared by all passes, so leaving a short one in place would make later tests stop encoders
  // that are merely slow.
  explicit ScopedStallLimit(std::chrono::milliseconds limit) : old_(encoder_stall_limit()) {
    set_encoder_stall_limit(limit);
  }
  // A copy would restore the old limit when it ended, while the original was still meant to be in
  // force.
  ScopedStallLimit(const ScopedStallLimit&) = delete;
  ScopedStallLimit& operator=(const ScopedStallLimit&) = delete;
  ~ScopedStallLimit() { set_encoder_stall_limit(old_); }

 private:
  std::chrono::milliseconds old_;
};

// An encoder that stops moving is stopped after the stall limit, with everything it started;
// one that is slow but still moves (messages, its own reading, a growing output) is left to
// finish.
TEST(FfmpegEncodePass, StallLimitStopsAHungEncoderOnly) {
  // Long against the slow cases' pauses (0.25 s), short against their whole run (2 s).
  const ScopedStallLimit limit(std::chrono::milliseconds(1000));
  // 4 MiB: more than the pipe holds, so an encoder that reads nothing blocks the feeding.
  const std::vector<float> samples(1 << 20, 0.25f);
  struct Case {
    const char* name;
    const char* script;  // "$1" is the output file; "$0"'s folder holds "pid"
    bool stalled;
  };
  // In the first two scripts exec keeps the process id, so the recorded number is that of the
  // sleep itself. The third records a child of the script instead, which proves that the whole
  // group is stopped and not just the process started directly. The slow scripts run eight rounds
  // of 0.25 s and show one kind of activity each, so each kind must be enough by itself to reset
  // the limit.
  const Case cases[] = {
      {"stops reading its input", "echo $$ > \"$(dirname \"$0\")/pid\"; exec sleep 600", true},
      {"never exits after its input",
       "cat > /dev/null; echo $$ > \"$(dirname \"$0\")/pid\"; exec sleep 600", true},
      {"leaves a child of its own behind",
       "cat > /dev/null; sleep 600 & echo $! > \"$(dirname \"$0\")/pid\"; wait", true},
      {"slow, but says what it does",
       "cat > /dev/null; for i in 1 2 3 4 5 6 7 8; do echo working >&2; sleep 0.25; done", false},
      {"slow, but reads files of its own",
       "cat > /dev/null; for i in 1 2 3 4 5 6 7 8; do read -r x < \"$0\"; sleep 0.25; done", false},
      {"slow, but its output grows",
       "cat > /dev/null; for i in 1 2 3 4 5 6 7 8; do printf x >> \"$1\"; sleep 0.25; done", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path ffmpeg = fake_ffmpeg(c.script);
    // The output path is passed as the only argument, which the script sees as "$1". Just the
    // growing-output case writes to it.
    const Args args = {(ffmpeg.parent_path() / "out.bin").string()};
    const auto pass = run_ffmpeg_encode_pass(ffmpeg, args, samples, nullptr, nullptr);
    if (!c.stalled) {
      ASSERT_TRUE(pass.has_value()) << pass.error().message();
      EXPECT_TRUE(pass->succeeded());
      continue;
    }
    ASSERT_FALSE(pass.has_value());
    // The limit of 1000 ms set above appears in the text as "1 s", so changing one means changing
    // the other.
    EXPECT_EQ(pass.error().message(),
              "I/O error: FFmpeg made no progress for 1 s (it stopped reading its input or "
              "never finished its output) and was stopped");
    // A killed process is gone a moment after the signal; wait for that, not for a time.
    const auto pid = static_cast<pid_t>(std::stol(lines_of(ffmpeg.parent_path() / "pid").at(0)));
    // Waits up to 500 times 10 ms, about 5 s, and leaves at once when the process has ended. The
    // sleep would last 600 s, so it cannot have ended by itself within that time.
    for (int i = 0; i < 500 && !process_ended(pid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(process_ended(pid));
  }
}

TEST(FfmpegEncodePass, HookFailureIsReported) {
  const std::vector<float> samples(100, 0.0f);
  const EncodeHooks hooks = std::make_shared<const EncodeProgressHook>(
      [](std::uint32_t, std::size_t) { throw std::runtime_error("hook broke"); });
  const auto pass =
      run_ffmpeg_encode_pass(fake_ffmpeg("cat > /dev/null"), {}, samples, nullptr, hooks);
  ASSERT_FALSE(pass.has_value());
  EXPECT_EQ(pass.error().message(), "I/O error: Encoder writer thread panicked unexpectedly");
}

TEST(FfmpegEncodePass, LongDiagnosticsKeepTheirHeadAndRecentTail) {
  const fs::path ffmpeg = fake_ffmpeg("seq 1 40000 >&2; exit 1");
  std::string everything;
  for (int i = 1; i <= 40000; ++i) {
    everything += std::to_string(i) + "\n";
  }
  ASSERT_GT(everything.size(), 200u * 1024);
  // The numbers 1 to 40000 with their newlines come to 228894 bytes, well above the 64 KiB kept.
  // No samples are passed, so the pass must also cope with empty input.
  const auto pass = run_ffmpeg_encode_pass(ffmpeg, {}, {}, nullptr, nullptr);
  ASSERT_TRUE(pass.has_value()) << pass.error().message();
  EXPECT_EQ(pass->exit_code, 1);
  EXPECT_EQ(pass->failure_text(), "40000");
  const std::string& kept = pass->diagnostics;
  constexpr std::string_view kMarker = "\n...[stderr truncated]...\n";
  // Only bounds are checked, because the length of the tail depends on how the output was split
  // into reads. The first 32 KiB are fixed and the marker follows directly. The rest must be an
  // unbroken end of the full output, though it may begin in the middle of a line.
  ASSERT_LE(kept.size(), 64u * 1024);
  ASSERT_GT(kept.size(), 32u * 1024 + kMarker.size());
  EXPECT_EQ(kept.substr(0, 32 * 1024), everything.substr(0, 32 * 1024));
  EXPECT_EQ(kept.substr(32 * 1024, kMarker.size()), kMarker);
  EXPECT_TRUE(everything.ends_with(kept.substr(32 * 1024 + kMarker.size())));
}

// A parent killed outright (SIGKILL runs no destructor) takes its child with it.
TEST(ChildProcess, DiesWithTheProcessThatStartedIt) {
  // Three processes take part: the test, a forked middle process that gets killed, and the sleep
  // started by it. The sleep is no child of the test, so its process id has to come back through
  // this pipe.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    ::close(ends[0]);
    auto child = process::ChildProcess::spawn({"/bin/sleep", {"30"}});
    // A failed start is sent as -1, so the test stops at its check for a positive id. The middle
    // process must not use test assertions itself, since a failure there would go unnoticed by the
    // test.
    const pid_t pid = child ? child->pid() : -1;
    [[maybe_unused]] const auto written = ::write(ends[1], &pid, sizeof pid);
    ::pause();
    ::_exit(0);
  }
  ::close(ends[1]);
  pid_t child = -1;
  // The read blocks until the middle process has written. The test closes its own write end first:
  // if the middle process died without writing, the read would return 0 instead of waiting
  // forever.
  ASSERT_EQ(::read(ends[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(ends[0]);
  ASSERT_GT(child, 0);
  ::kill(parent, SIGKILL);
  // Reaps the middle process, which also makes sure it is really dead before the test starts to
  // judge its child.
  ASSERT_EQ(::waitpid(parent, nullptr, 0), parent);

  // Gone, or a zombie waiting for the init process to reap it.
  const auto running = [child] {
    // Reads the first three fields split at blanks. This is enough here because the program name,
    // "(sleep)", contains no blank. A failed read means the process is gone and counts as not
    // running.
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string pid_field, name, state;
    return static_cast<bool>(stat >> pid_field >> name >> state) && state != "Z";
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The deadline of 10 s is shorter than the 30 s the sleep would last, so an ended process cannot
  // be one that simply finished.
  while (running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(running()) << "sleep " << child << " outlived its parent";
  // Only reached with the check already failed; it keeps a stray sleep from outliving the test
  // run.
  if (running()) {
    ::kill(child, SIGKILL);
  }
}

TEST(ChildProcess, AProgramThatCannotRunIsTheSpawnError) {
  // A failure to execute the program is handed back by spawn itself, so callers need not start a
  // child and then decode an exit status to learn that the file is absent.
  const auto missing = process::ChildProcess::spawn({"/nonexistent/ffmpeg", {}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(HeadTailCapture, CutsBackOnlyWhenTheLimitWouldBeExceeded) {
  process::HeadTailCapture capture;
  const std::string head(32 * 1024, 'h');
  const std::string middle(32 * 1024, 'm');
  // Head and middle fill the 64 KiB exactly, so nothing is cut yet. The next four bytes exceed the
  // limit, and everything after the head is dropped at once: the middle vanishes completely and
  // the tail starts afresh behind the marker.
  capture.append(head);
  capture.append(middle);
  EXPECT_EQ(capture.bytes(), head + middle);  // exactly 64 KiB: still whole
  capture.append("tail");
  EXPECT_EQ(capture.bytes(), head + "\n...[stderr truncated]...\ntail");
  // After the cut the capture holds 32768 bytes of head and a 26-byte marker, which leaves 32742
  // bytes for the tail. The 40 KiB block is larger, so its last 32742 bytes replace "tail" and the
  // total is exactly 64 KiB. All bytes of the block are equal, so its beginning can stand for its
  // end in the comparison below.
  const std::string big(40 * 1024, 'b');
  capture.append(big);  // more than the room left: its end is kept
  EXPECT_EQ(capture.bytes().size(), 64u * 1024);
  EXPECT_TRUE(
      capture.bytes().ends_with("\n...[stderr truncated]...\n" + big.substr(0, 32 * 1024 - 26)));
}

// --- The dispatcher ----------------------------------------------------------------------

// A stand-in that logs the audio and picture codec of every encode, lists `encoders`, and
// fails (printing the codecs) unless its arguments contain `succeed_on`, in which case it hands
// over to the real FFmpeg.
fs::path logging_ffmpeg(std::string_view encoders, std::string_view succeed_on) {
  return fake_ffmpeg(
      "log=\"$(dirname \"$0\")/log\"\n"
      "if [ \"$2\" = -encoders ]; then printf '" +
      std::string(encoders) +
      "'; exit 0; fi\n"
      "audio=; picture=; previous=\n"
      "for arg in \"$@\"; do\n"
      "  [ \"$previous\" = -c:a ] && audio=$arg\n"
      "  [ \"$previous\" = -c:v ] && picture=$arg\n"
      "  previous=$arg\n"
      "done\n"
      "echo \"$audio $picture\" >> \"$log\"\n"
      "case \" $* \" in *' " +
      std::string(succeed_on) + " '*) exec " + ffmpeg_on_path() +
      " \"$@\";; esac\n"
      "echo \"cannot encode $audio with $picture\" >&2; exit 1");
}

TEST(ExternalEncoder, TriesTheAttemptsInOrder) {
  const std::vector<float> samples = test_signal(4410);
  const fs::path source = test::fixture("cbr.mp3");
  SourceEncoding mp3 = source_of("mp3", {}, false, 128000);
  struct Case {
    const char* name;
    const char* output;
    const char* encoders;
    const char* succeed_on;
    std::vector<std::string> log;
    const char* error;
    bool cover_left_out = false;
  };
  // Each log line is "audio picture", so an attempt without a picture ends in a blank, as in "flac
  // ". NO-SUCH-ARGUMENT never matches, which forces every planned attempt to run and fail. The
  // error then comes from the last attempt, with the blank at its end trimmed.
  const Case cases[] = {
      {"cover copy refused, converted",
       "out.flac",
       "",
       "mjpeg",
       {"flac copy", "flac mjpeg"},
       nullptr},
      // Only the attempt without a picture maps the audio alone ("-map 0:a -dn").
      {"cover refused both ways, left out",
       "out.flac",
       "",
       "0:a -dn",
       {"flac copy", "flac mjpeg", "flac "},
       nullptr,
       true},
      {"preferred encoder fails, FFmpeg's own used",
       "out.m4a",
       " A..... aac_at AT\\n",
       "NO-SUCH-ARGUMENT",
       {"aac_at copy", "aac_at mjpeg", "aac_at ", "aac copy", "aac mjpeg", "aac "},
       "FFmpeg encode failed: cannot encode aac with"},
      {"raw AAC",
       "out.aac",
       " A..... libfdk_aac F\\n",
       "NO-SUCH-ARGUMENT",
       {"libfdk_aac ", "aac "},
       "FFmpeg encode failed: cannot encode aac with"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path ffmpeg = logging_ffmpeg(c.encoders, c.succeed_on);
    const ScopedEnv variable(kFfmpegPathVariable, ffmpeg.string());
    const fs::path output = test::scratch_path(c.output);
    const auto written = write_audio_file_with_encoding_cancellable_with_hooks(
        output, source, samples, 2, 44100, mp3, false, nullptr, nullptr);
    if (c.error == nullptr) {
      ASSERT_TRUE(written.has_value()) << written.error().message();
      EXPECT_EQ(written->cover_left_out, c.cover_left_out);
      // FLAC keeps the exact number of samples, so a matching size shows that the successful
      // attempt encoded the whole signal, although earlier attempts had already been given it.
      EXPECT_EQ(decode_all(output).samples.size(), samples.size());
    } else {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().message(), c.error);
    }
    EXPECT_EQ(lines_of(ffmpeg.parent_path() / "log"), c.log);
  }
}

TEST(ExternalEncoder, AFailingFfmpegIsToldByItsOwnLastLine) {
  // The real FFmpeg asked for a decoder it does not have: it says so and exits 1.
  const fs::path ffmpeg = fake_ffmpeg("exec " + ffmpeg_on_path() + " -c:a lumetra-nope \"$@\"");
  const ScopedEnv variable(kFfmpegPathVariable, ffmpeg.string());
  const auto written = write_audio_file_with_encoding_cancellable_with_hooks(
      test::scratch_path("out.flac"), test::fixture("cbr.mp3"), test_signal(4410), 2, 44100,
      source_of("mp3", {}, false, 128000), false, nullptr, nullptr);
  ASSERT_FALSE(written.has_value());
  // The exact wording belongs to FFmpeg and differs between its versions, so only the prefix, the
  // name of the codec and the absence of a line break are checked.
  const std::string text = written.error().message();
  EXPECT_TRUE(text.starts_with("FFmpeg encode failed: ")) << text;
  EXPECT_NE(text.find("lumetra-nope"), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
}

TEST(ExternalEncoder, CancellingKillsFfmpegAndWhatItStarted) {
  // Holds its input open without reading, and starts a child that holds it too.
  const fs::path ffmpeg = fake_ffmpeg(
      "echo $$ > \"$(dirname \"$0\")/pids\"\n"
      "sleep 60 0<&0 &\n"
      "echo $! >> \"$(dirname \"$0\")/pids\"\n"
      "wait");
  const fs::path pids = ffmpeg.parent_path() / "pids";
  const ScopedEnv variable(kFfmpegPathVariable, ffmpeg.string());
  const std::vector<float> samples(1 << 20, 0.1f);
  core::CancellationFlag cancel;
  std::chrono::steady_clock::time_point raised;
  std::jthread canceller([&] {
    // Waits for both process ids, so that the child exists before anything is killed. The 10 s
    // limit raises the flag anyway if the script does not get that far, which makes the test fail
    // instead of hang.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (lines_of(pids).size() < 2 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    raised = std::chrono::steady_clock::now();
    cancel.raise();
  });
  const auto written = write_audio_file_with_encoding_cancellable_with_hooks(
      test::scratch_path("out.flac"), fs::path(), samples, 2, 44100, SourceEncoding{}, false,
      &cancel, nullptr);
  const auto returned = std::chrono::steady_clock::now();
  // The time in raised is written by the other thread, so it may be read only after this join. The
  // return time was taken before it, which keeps the join out of the measured latency.
  canceller.join();

  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), "Operation cancelled");
  const auto latency = std::chrono::duration<double, std::milli>(returned - raised).count();
  std::printf("cancellation took %.1f ms\n", latency);
  EXPECT_LT(latency, 5000.0);  // the stand-in would run for 60 s
  const auto started = lines_of(pids);
  ASSERT_EQ(started.size(), 2u);
  // The child was reaped before the call returned; its own child got SIGKILL and may take a
  // moment to be gone.
  for (const std::string& pid : started) {
    // Each process gets up to 2 s to disappear, checked every millisecond. That is short against
    // the 60 s of the sleep, so a process that was not killed is still found running.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!process_ended(std::stoi(pid)) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(process_ended(std::stoi(pid))) << "process " << pid << " still runs";
  }
}

// FFmpeg started ahead of the samples (start_output) serves the write it was started for, at
// once and without a second FFmpeg; started for other arguments, or dropped, it is stopped.
TEST(ExternalEncoder, FfmpegStartedAheadServesTheWriteItWasStartedFor) {
  ASSERT_FALSE(ffmpeg_on_path().empty()) << "the tests need ffmpeg on PATH";
  // The shell's id is logged before exec replaces it with FFmpeg, which keeps the same id. The
  // logged number can therefore be compared with the one the progress hook receives.
  const fs::path ffmpeg =
      fake_ffmpeg("echo $$ >> \"$(dirname \"$0\")/pids\"\nexec " + ffmpeg_on_path() + " \"$@\"");
  const fs::path pids = ffmpeg.parent_path() / "pids";
  const ScopedEnv variable(kFfmpegPathVariable, ffmpeg.string());
  const std::vector<float> samples = test_signal(4410);
  const fs::path source = test::fixture("cbr.mp3");
  const SourceEncoding mp3 = source_of("mp3", {}, false, 128000);
  // The process ids FFmpeg ran as, once `count` runs have begun.
  const auto runs = [&](std::size_t count) {
    // Returns what the log holds after at most 10 s, even if that is fewer lines than asked for.
    // The caller has to check the size.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (lines_of(pids).size() < count && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return lines_of(pids);
  };
  struct Case {
    const char* name;
    bool write_neutralizes;  // started without blanking ReplayGain
    bool dropped;
  };
  const Case cases[] = {
      {"same arguments", false, false},
      {"other arguments", true, false},
      {"dropped", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pids);
    const fs::path output = test::scratch_path("ahead.flac");
    auto started = start_output(output, source, 2, 44100, mp3, false);
    ASSERT_TRUE(started.has_value());
    // Running before any sample exists.
    const auto ahead = runs(1);
    ASSERT_EQ(ahead.size(), 1u);
    const pid_t ahead_pid = std::stoi(ahead[0]);
    EXPECT_FALSE(process_ended(ahead_pid));
    if (c.dropped) {
      // No waiting loop follows, because dropping the object must not return before its FFmpeg has
      // ended.
      started.reset();
      EXPECT_TRUE(process_ended(ahead_pid));
      continue;
    }
    std::vector<std::uint32_t> fed_pids;
    const EncodeHooks hooks = std::make_shared<const EncodeProgressHook>(
        [&](std::uint32_t pid, std::size_t) { fed_pids.push_back(pid); });
    // Ownership of the started process moves into the call, which either feeds it or stops it. The
    // rate, channels, source and output are the same as at the start; only the neutralize flag can
    // differ.
    const auto written = write_audio_stream_with_encoding_cancellable_with_hooks(
        std::move(started), output, source, produce_samples(samples), 2, 44100, mp3,
        c.write_neutralizes, nullptr, hooks);
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(decode_all(output).samples.size(), samples.size());
    ASSERT_FALSE(fed_pids.empty());
    const auto all = lines_of(pids);
    EXPECT_TRUE(process_ended(ahead_pid));
    // Blanking ReplayGain changes the argument list, so the waiting process no longer fits. A
    // second one is started, its id is the second line of the log, and the samples must go to it.
    // With equal arguments the log stays at one line and the hook sees the id from before the
    // write.
    if (c.write_neutralizes) {
      ASSERT_EQ(all.size(), 2u);
      EXPECT_EQ(fed_pids.front(), static_cast<std::uint32_t>(std::stoi(all[1])));
    } else {
      EXPECT_EQ(all.size(), 1u);
      EXPECT_EQ(fed_pids.front(), static_cast<std::uint32_t>(ahead_pid));
    }
  }
  // WAV is written without FFmpeg, so there is no process to start ahead and the result is empty.
  EXPECT_FALSE(start_output(test::scratch_path("out.wav"), source, 2, 44100, mp3, false));
}

// --- Real encodes -------------------------------------------------------------------------

TEST(ExternalEncoder, WritesEveryFormatWithTagsAndCover) {
  ASSERT_FALSE(ffmpeg_on_path().empty()) << "the tests need ffmpeg on PATH";
  // Clears the variable so that the lookup goes through PATH, whatever the environment of the test
  // run contains.
  const ScopedEnv variable(kFfmpegPathVariable, std::nullopt);
  const std::vector<float> samples = test_signal();
  struct Case {
    const char* name;
    const char* output;
    const char* source;
    SourceEncoding encoding;
    const char* title;
    bool cover;
    double tolerance;  // largest sample error of a lossless format; 0: lossy, compare levels
  };
  // The audio comes from the test signal and the source file supplies just the tags and the cover,
  // which is why the title follows the fixture and not the output format. A tolerance is one step
  // of the written depth: 1/32768 for 16 bits, 1/8388608 for 24. The MP3 source has no known
  // depth, so its FLAC and AIFF outputs are 16-bit.
  const Case cases[] = {
      {"FLAC", "out.flac", "cbr.mp3", source_of("mp3", {}, false, 128000), "Cbr", true,
       1.0 / 32768},
      {"AIFF", "out.aiff", "cbr.mp3", source_of("mp3", {}, false, 128000), "Cbr", true,
       1.0 / 32768},
      {"AIF 24-bit", "out.aif", "cbr.mp3", source_of("pcm_s24le", 24), "Cbr", true, 1.0 / 8388608},
      {"MP3", "out.mp3", "aac.m4a", source_of("aac", {}, false, 128000), "Aac", true, 0},
      {"M4A AAC", "out.m4a", "cbr.mp3", source_of("mp3", {}, false, 128000), "Cbr", true, 0},
      {"M4A ALAC", "out.m4a", "alac.m4a", source_of("alac", 24), "Alac", true, 1.0 / 8388608},
      // FFmpeg puts no picture in front of a raw AAC stream; the source's own tag, put back
      // whole, brings it.
      {"raw AAC", "out.aac", "cbr.mp3", source_of("mp3", {}, false, 128000), "Cbr", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path output = test::scratch_path(c.output);
    const auto written = write_audio_file_with_encoding_cancellable_with_hooks(
        output, test::fixture(c.source), samples, 2, 44100, c.encoding, false, nullptr, nullptr);
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_FALSE(written->cover_left_out);

    const Decoded decoded = decode_all(output);
    EXPECT_EQ(decoded.channels, 2);
    EXPECT_EQ(decoded.sample_rate, 44100u);
    if (c.tolerance > 0) {
      // The sizes must agree before the loop, which indexes both vectors with the same counter.
      ASSERT_EQ(decoded.samples.size(), samples.size());
      float worst = 0;
      for (std::size_t i = 0; i < samples.size(); ++i) {
        worst = std::max(worst, std::abs(decoded.samples[i] - samples[i]));
      }
      EXPECT_LE(worst, c.tolerance);
    } else {
      // Encoder delay and padding make lossy audio a little longer; the levels must hold.
      EXPECT_GE(decoded.samples.size(), samples.size());
      // Allows up to 4096 extra frames, counted twice because the two channels are interleaved.
      EXPECT_LE(decoded.samples.size(), samples.size() + 2 * 4096);
      for (std::size_t channel = 0; channel < 2; ++channel) {
        // Each channel is compared with its own input and may differ by 10 %. Swapped channels
        // would give ratios of about 0.5 and 2, since the left one is twice as loud.
        EXPECT_NEAR(channel_rms(decoded.samples, channel) / channel_rms(samples, channel), 1.0, 0.1)
            << "channel " << channel;
      }
    }

    const auto tags = metadata::read_metadata(output);
    ASSERT_TRUE(tags.has_value()) << tags.error().message();
    EXPECT_EQ(tags->title, c.title);
    EXPECT_EQ(tags->has_cover_art, c.cover);
  }
}

TEST(ExternalEncoder, BlanksReplayGainAndRestoresCustomMp4Items) {
  // An ALAC source whose tags are QuickTime "mdta" items: FFmpeg reads them all but writes
  // only the common ones into an M4A, so "initialkey" there shows the restoring step ran.
  const fs::path source = test::scratch_path("source.m4a");
  // The source is made on the spot with a ReplayGain tag and a custom item. The quotes around the
  // output path are for the shell that std::system starts, and -nostdin keeps FFmpeg from reading
  // the terminal of the test run.
  const std::string command =
      ffmpeg_on_path() +
      " -nostdin -hide_banner -loglevel error -f lavfi -i sine=f=440:d=0.2 -c:a alac "
      "-movflags use_metadata_tags -metadata title=Tagged -metadata initialkey=8A "
      "-metadata REPLAYGAIN_TRACK_GAIN='-3.00 dB' '" +
      source.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // Searches the raw bytes of the file, so an item is found by its name even where read_metadata
  // has no field for it.
  const auto contains = [](const fs::path& file, std::string_view text) {
    const auto bytes = test::read_bytes(file);
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end(),
                       [](std::byte b, char c) { return b == static_cast<std::byte>(c); }) !=
           bytes.end();
  };

  const std::vector<float> samples = test_signal(8820);
  // Both settings run on the same source, so a difference in the ReplayGain result can come from
  // the flag alone. Title and custom item must survive in either case: blanking removes only the
  // tags it is meant for.
  for (const bool neutralize : {false, true}) {
    SCOPED_TRACE(neutralize ? "neutralised" : "kept");
    for (const char* name : {"out.m4a", "out.flac"}) {
      SCOPED_TRACE(name);
      const fs::path output = test::scratch_path(name);
      const auto written = write_audio_file_with_encoding_cancellable_with_hooks(
          output, source, samples, 2, 44100, source_of("alac", 16), neutralize, nullptr, nullptr);
      ASSERT_TRUE(written.has_value()) << written.error().message();
      const auto tags = metadata::read_metadata(output);
      ASSERT_TRUE(tags.has_value()) << tags.error().message();
      EXPECT_EQ(tags->title, "Tagged");
      if (std::string_view(name) == "out.m4a") {
        EXPECT_TRUE(contains(output, "initialkey"));
        // The restoring step puts back items FFmpeg left out, so it could bring ReplayGain back as
        // well. The name must be in the file when the tag is kept and gone when it is neutralised.
        EXPECT_EQ(contains(output, "REPLAYGAIN_TRACK_GAIN"), !neutralize);
      } else {
        EXPECT_EQ(tags->has_existing_replay_gain, !neutralize);
      }
    }
  }
}

// Relative names that would read as an option or a protocol reach FFmpeg as files.
TEST(ExternalEncoder, OddFileNamesStayFiles) {
  const fs::path folder = test::scratch_path("x").parent_path();
  fs::copy_file(test::fixture("cbr.mp3"), folder / "-i http:src.mp3");
  const fs::path previous = fs::current_path();
  // The names have to be relative to be a test at all: an absolute path starts with a slash and
  // could be taken neither for an option nor for a protocol.
  fs::current_path(folder);
  const std::vector<float> samples = test_signal(4410);
  const auto written = write_audio_file_with_encoding_cancellable_with_hooks(
      "pipe:1.flac", "-i http:src.mp3", samples, 2, 44100, source_of("mp3", {}), false, nullptr,
      nullptr);
  // The folder is restored before the first ASSERT. An early return would otherwise leave the
  // whole process, and the tests after this one, in the scratch folder.
  fs::current_path(previous);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(decode_all(folder / "pipe:1.flac").samples.size(), samples.size());
  // The title can only come from the oddly named source, so it proves that this file was opened as
  // the second input.
  EXPECT_EQ(metadata::read_metadata(folder / "pipe:1.flac")->title, "Cbr");
}

}  // namespace
}  // namespace lumetra::media
