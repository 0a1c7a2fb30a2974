/*
 * Runs the analysis on short files that ffmpeg encodes from generated tones, so the `ffmpeg`
 * command must be installed, and checks levels, fingerprint and warnings. Further tests cover the
 * failures, from a flag raised beforehand to files that cannot be opened, and the wording of each
 * error kind.
 */
#include "analyzer/analyze.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio-core/digest.hpp"
#include "media-io/decoder.hpp"
#include "test-support/temporary_folder.hpp"

namespace lumetra::analyzer {
namespace {

namespace fs = std::filesystem;

// A fresh temporary folder per test, removed afterwards.
class AnalyzeFile : public ::testing::Test {
 protected:
  // Encodes an ffmpeg lavfi source into `name` with the given output options.
  fs::path encode(const std::string& name, const std::string& source, const std::string& options) {
    const fs::path out = dir_ / name;
    // The source and the path stand in double quotes, so the shell does not take the `|` between
    // channel expressions for a pipe.
    const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i \"" +
                                source + "\" " + options + " \"" + out.string() + "\"";
    // Does not stop the test: the path is returned even when ffmpeg fails, and the command is
    // printed with the failure.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return out;
  }

  // Hashes the whole file, headers included, apart from the analyzer's own reading, as the
  // reference for the fingerprint.
  static std::string sha256_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    return core::sha256_hex(std::as_bytes(std::span(bytes)));
  }

  lumetra::test::TemporaryFolder dir_{"lumetra-analyzer"};
};

// A 997 Hz full-scale sine, 5 s at 48 kHz: -3.05 LUFS in one channel, -0.04 in two.
TEST_F(AnalyzeFile, MeasuresRealEncodedFiles) {
  struct Case {
    const char* name;
    const char* source;
    const char* options;
    double lufs;
  };
  // The same tone in a second channel doubles the power, which adds 10*log10(2) = 3.01 dB: -3.05
  // becomes -0.04.
  const Case cases[] = {
      {"stereo.wav", "aevalsrc=sin(2*PI*997*t)|sin(2*PI*997*t):s=48000:d=5", "-c:a pcm_f32le",
       -0.04},
      // Mono as a mixer plays it, on both sides: the stereo file's level.
      {"mono.flac", "aevalsrc=sin(2*PI*997*t):s=48000:d=5", "-c:a flac -sample_fmt s32", -0.04},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = encode(c.name, c.source, c.options);
    const core::CancellationFlag flag;  // never raised
    // A flag that stays down and no flag at all must give the same result.
    for (const core::CancellationFlag* cancel :
         {&flag, static_cast<const core::CancellationFlag*>(nullptr)}) {
      const auto result = analyze_file_cancellable(file, cancel);
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(result->source_fingerprint, sha256_of(file));
      // Compared exactly, without a tolerance, so the level must come out as the very double
      // written in the table. The tone is steady, so the integrated, short-term and representative
      // values all agree.
      EXPECT_EQ(result->integrated_lufs, c.lufs);
      EXPECT_EQ(result->short_term_max_lufs, c.lufs);
      EXPECT_EQ(result->representative_dj_lufs, c.lufs);
      ASSERT_TRUE(result->sample_peak_dbfs.has_value());
      // 997 and 48000 share no factor, so within each second one sample falls on the crest of the
      // sine and the peak is close to full scale.
      EXPECT_NEAR(*result->sample_peak_dbfs, 0.0, 0.011);
      EXPECT_FALSE(result->is_silent_or_insufficient);
      EXPECT_GT(result->analyzed_timestamp_utc, 0u);
      // Pins the version string: a new analyzer version has to be entered here as well.
      EXPECT_EQ(result->analyzer_version, "lumetra-analyzer 1.4.3");
    }
  }
}

// The tone is at half scale, so it is the length that makes the file insufficient: 0.3 s is
// shorter than the 400 ms gating block of ITU-R BS.1770.
TEST_F(AnalyzeFile, TooShortFileIsInsufficient) {
  const fs::path file =
      encode("short.wav", "aevalsrc=0.5*sin(2*PI*440*t):s=44100:d=0.3", "-c:a pcm_s16le");
  const auto result = analyze_file_cancellable(file, nullptr);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(result->is_silent_or_insufficient);
  // Compares the whole list, so an additional warning fails the test too.
  EXPECT_EQ(result->warnings, std::vector<std::string>{"INSUFFICIENT_AUDIO_DATA"});
  EXPECT_EQ(result->source_fingerprint, sha256_of(file));
}

TEST_F(AnalyzeFile, Failures) {
  const fs::path text = dir_ / "notes.wav";
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // decoder opens the file.
  std::ofstream(text) << "not audio at all, just some text pretending to be a WAV file\n";
  const fs::path missing = dir_ / "missing.flac";

  core::CancellationFlag raised;
  raised.raise();
  // A raised flag wins before the file is even opened.
  const auto cancelled = analyze_file_cancellable(missing, &raised);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().message(), "Operation cancelled");

  // Decoder failures are wrapped word for word.
  for (const fs::path& path : {missing, text}) {
    SCOPED_TRACE(path.filename().string());
    const auto result = analyze_file_cancellable(path, nullptr);
    ASSERT_FALSE(result.has_value());
    // The missing file is a decoder error too, not `Io`, because opening fails before the
    // fingerprint is started.
    ASSERT_TRUE(std::holds_alternative<AnalyzerError::MediaIo>(result.error().kind));
    // Opening the file directly supplies the expected text, so no decoder message is written out
    // here.
    const auto opened = media::AudioStreamDecoder::open(path);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(result.error().message(), "Media I/O error: " + opened.error().message());
  }
}

TEST(AnalyzerError, Messages) {
  struct Case {
    AnalyzerError error;
    const char* message;
  };
  // One case for each alternative of `kind`. The text after "I/O error: " comes from the standard
  // error category, the rest from the values given here.
  const Case cases[] = {
      {{AnalyzerError::Io{std::make_error_code(std::errc::no_such_file_or_directory)}},
       "I/O error: No such file or directory"},
      {{AnalyzerError::MediaIo{media::MediaIoError::unsupported("No valid audio track found")}},
       "Media I/O error: Unsupported format or codec: No valid audio track found"},
      {{AnalyzerError::AnalysisFailed{"the audio stream has no channels"}},
       "Audio analysis failed: the audio stream has no channels"},
      {{AnalyzerError::Cancelled{}}, "Operation cancelled"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
  }
}

}  // namespace
}  // namespace lumetra::analyzer
