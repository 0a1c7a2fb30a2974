/*
 * Runs the track processor end to end on small audio files and checks what it commits, what it
 * refuses and what it leaves behind. A typical test puts a source into a temporary folder, builds
 * a plan, calls `process_track` or its hooked variant, and compares the returned verification
 * record with a fresh measurement, fingerprint or decode of the files. Hooks let a test raise the
 * cancel flag or alter a file at a chosen moment. The overshoot-recovery tests instead drive the
 * write, measure and rewrite loop with in-memory samples and scripted peak readings. Many error
 * and warning texts are compared literally, so the processor's wording is pinned here too.
 */
#include "processor/pipeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "analyzer/analyze.hpp"
#include "analyzer/fine_peak.hpp"
#include "analyzer/loudness_meter.hpp"
#include "audio-core/planning.hpp"
#include "media-io/decoder.hpp"
#include "media-io/ffmpeg_encoder.hpp"
#include "media-io/mp3_gain.hpp"
#include "media-io/mpeg_header.hpp"
#include "media-io/probe.hpp"
#include "output_files.hpp"
#include "pipeline_fixtures.hpp"
#include "processor/limiter.hpp"
#include "test-support/scoped_env.hpp"

namespace lumetra::processor {
namespace {

namespace fs = std::filesystem;
using core::CheckStatus;
using core::ProcessingMode;
using core::ProcessingPath;
using test::make_plan;
using test::TempFolder;

// Has to equal the ceiling in the plans that `make_plan` builds; the recovery tests below see the
// same -1.00 dBTP in their error texts. The path test rebuilds the limiter with this value, and
// with a different one its reference reduction would no longer be comparable.
constexpr double kCeilingDbtp = -1.0;

// `pattern` must hold exactly one floating-point conversion, since one double is passed for it.
// `format("%+.2f dB", -0.6)` gives "-0.60 dB". Text beyond 255 characters is cut off by snprintf.
std::string format(const char* pattern, double value) {
  char text[256];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// Measures a file through the analyzer, outside the pipeline's own verification. A failed
// measurement is recorded as a test failure but does not end the test: the caller gets an empty
// result, which is why callers check its optional readings or give them a fallback before using
// them.
core::AnalysisResult analyze(const fs::path& path) {
  auto analysis = analyzer::analyze_file_cancellable(path, nullptr);
  if (!analysis) {
    ADD_FAILURE() << "cannot measure " << path << ": " << analysis.error().message();
    return {};
  }
  return *analysis;
}

// A file that cannot be fingerprinted yields the word "unreadable" instead of ending the test, so
// the trouble shows up in the comparison that uses the value.
std::string fingerprint(const fs::path& path) {
  return media::compute_file_fingerprint(path).value_or("unreadable");
}

// Every entry below `folder` with the bytes it holds (links followed): equal snapshots mean
// nothing was created, removed or changed.
std::map<std::string, std::vector<std::byte>> snapshot(const fs::path& folder) {
  std::map<std::string, std::vector<std::byte>> files;
  for (const std::string& name : test::entries_below(folder)) {
    std::error_code error;
    // The overload with an error code turns a failed lookup into false instead of an exception. A
    // folder, or a link that leads to no regular file, is entered with an empty byte list, so its
    // name still counts in the comparison.
    files[name] = fs::is_regular_file(folder / name, error) ? test::read_bytes(folder / name)
                                                            : std::vector<std::byte>{};
  }
  return files;
}

// Gives a success a text of its own, so that a call expected to fail but did not shows
// "(succeeded)" in the comparison. Asking a successful result for its error would be undefined
// behaviour.
std::string message_of(const std::expected<core::OutputVerification, ProcessorError>& result) {
  return result ? std::string("(succeeded)") : result.error().message();
}

// ---------------------------------------------------------------------------------------------
// The paths through the pipeline, each checked field by field against an independent
// measurement of the committed file.

struct PathCase {
  // One row holds the gains that go into the plan and the answers the verification record must
  // then give. The name also becomes part of the test's identifier.
  const char* name;
  const char* fixture;
  const char* destination;  // file name inside a folder the call has to create
  ProcessingPath path;
  ProcessingMode mode;
  // Copied into the plan together with the two gains below. Under MatchTarget the limiter comes in
  // when the gain exceeds what is achievable without it: 6.0 against -0.2 needs it, 2.0 against
  // 5.0 does not.
  double requested_gain_db;
  double achievable_gain_db;
  double applied_gain_db;
  // Target = the source's representative loudness + the applied gain + this.
  double target_offset_db;
  const char* method;
  std::optional<std::int16_t> frame_gain_steps;  // branch A: the steps the bytes must carry
  std::optional<std::uint32_t> wav_bits;         // WAV outputs: the depth written
  // When true, the test runs a limiter of its own over the gained source and expects the matching
  // limiter line among the warnings; the sample-by-sample gain comparison is skipped, since the
  // gain is then no longer constant.
  bool limiter;
  // Verdict expected for the distance between output and target. In the table a match is Passed, a
  // miss of 0.6 dB is PassedWithWarnings, and the limited file, roughly 6 dB short, is Failed.
  CheckStatus deviation;
  // The pipeline's own notes, after the output analysis' warnings.
  std::vector<std::string> notes;
};

// The frame-gain rows use whole steps of 20*log10(2)/4 = 1.50515 dB: -2 steps are -3.0103 dB, 3
// steps 4.5154 dB and 2 steps 3.0103 dB. The hot row asks for 6.0 dB where -0.2 dB is achievable,
// 6.2 dB too much, and so needs the limiter.
const PathCase kPathCases[] = {
    {"Pcm16ConstantGain",
     "tone16.wav",
     "out.wav",
     ProcessingPath::PcmRewrite,
     ProcessingMode::PreserveDynamics,
     -3.0,
     -3.0,
     -3.0,
     0.0,
     "PcmConstantGain",
     std::nullopt,
     16,
     false,
     CheckStatus::Passed,
     {}},
    {"Pcm24OffTarget",
     "tone24.wav",
     "out.wav",
     ProcessingPath::PcmRewrite,
     ProcessingMode::PreserveDynamics,
     -3.0,
     -3.0,
     -3.0,
     0.6,
     "PcmConstantGain",
     std::nullopt,
     24,
     false,
     CheckStatus::PassedWithWarnings,
     {}},
    {"MatchTargetWithinCeiling",
     "tone16.wav",
     "out.wav",
     ProcessingPath::PcmRewrite,
     ProcessingMode::MatchTarget,
     2.0,
     5.0,
     2.0,
     0.0,
     "PcmConstantGain",
     std::nullopt,
     16,
     false,
     CheckStatus::Passed,
     {}},
    {"HotFileLimited",
     "hot.wav",
     "out.wav",
     ProcessingPath::PcmRewrite,
     ProcessingMode::MatchTarget,
     6.0,
     -0.2,
     6.0,
     0.0,
     "PcmGainWithTruePeakLimiter",
     std::nullopt,
     16,
     true,
     CheckStatus::Failed,
     {}},
    {"Mp3FrameGainCapitalExtension",
     "tone.mp3",
     "OUT.MP3",
     ProcessingPath::LossyFrameGain,
     ProcessingMode::PreserveDynamics,
     -3.0102999566,
     -3.0102999566,
     -3.0102999566,
     0.0,
     "LosslessMp3FrameGain",
     -2,
     std::nullopt,
     false,
     CheckStatus::Passed,
     {"Lossless bitstream frame gain applied without re-encoding."}},
    {"Mp3FrameGainUp",
     "tone.mp3",
     "out.mp3",
     ProcessingPath::LossyFrameGain,
     ProcessingMode::PreserveDynamics,
     4.5154499349,
     4.5154499349,
     4.5154499349,
     0.0,
     "LosslessMp3FrameGain",
     3,
     std::nullopt,
     false,
     CheckStatus::Passed,
     {"Lossless bitstream frame gain applied without re-encoding."}},
    // One granule per frame and a shorter side information: frame gain all the same.
    {"Mp3Mpeg2FrameGain",
     "tone-22k.mp3",
     "out.mp3",
     ProcessingPath::LossyFrameGain,
     ProcessingMode::PreserveDynamics,
     3.0102999566,
     3.0102999566,
     3.0102999566,
     0.0,
     "LosslessMp3FrameGain",
     2,
     std::nullopt,
     false,
     CheckStatus::Passed,
     {"Lossless bitstream frame gain applied without re-encoding."}},
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in failure
// messages, where it would otherwise dump the struct's raw bytes. It has to stay in the same
// namespace as the type.
void PrintTo(const PathCase& c, std::ostream* out) {
  *out << c.name;
}

class PipelinePathTest : public ::testing::TestWithParam<PathCase> {};

// Processes one fixture and then measures and decodes the committed file again, so the record is
// compared with figures obtained outside the call. The expected warnings are built up in the order
// the pipeline appends them, because the final comparison covers the order as well as the texts.
TEST_P(PipelinePathTest, CommitsAVerifiedOutput) {
  const PathCase& c = GetParam();
  const TempFolder dir;
  // The fixture's extension is kept, while the base name is the same for all rows. Working on a
  // copy means a fault in the pipeline cannot damage the shared fixture.
  const fs::path source = dir / ("source" + fs::path(c.fixture).extension().string());
  fs::copy_file(test::fixture(c.fixture), source);
  const std::string source_fingerprint = fingerprint(source);
  // The source has to be measured before the plan is finished, because the target loudness is
  // derived from this reading.
  const core::AnalysisResult source_analysis = analyze(source);
  ASSERT_TRUE(source_analysis.representative_dj_lufs);

  const fs::path destination = dir / "out" / c.destination;
  core::ProcessingPlan plan = make_plan(destination, c.path, c.mode, c.applied_gain_db);
  plan.requested_gain_db = c.requested_gain_db;
  plan.gain_achievable_without_limiting_db = c.achievable_gain_db;
  // A target built this way lets the row choose its own miss. A source read at -18.0 LUFS with
  // -3.0 dB applied and an offset of 0.6 gives a target of -20.4; the output lands near -21.0,
  // which is 0.6 dB below it.
  plan.target_lufs =
      *source_analysis.representative_dj_lufs + c.applied_gain_db + c.target_offset_db;

  const auto result = process_track(plan, source, nullptr);
  ASSERT_TRUE(result) << result.error().message();
  const core::OutputVerification& v = *result;

  // Exactly the output was added; the source is as it was.
  EXPECT_EQ(test::entries_below(dir.path()),
            (std::set<std::string>{source.filename().string(), "out",
                                   (fs::path("out") / c.destination).string()}));
  EXPECT_EQ(fingerprint(source), source_fingerprint);

  // An independent reading of the committed file. The loudness and peak checks below compare it
  // exactly, without a tolerance, so the pipeline must report what the analyzer reads from the
  // finished output.
  const core::AnalysisResult output = analyze(destination);
  ASSERT_TRUE(output.representative_dj_lufs);
  const std::vector<float> source_samples = test::decode_all(source);
  const std::vector<float> output_samples = test::decode_all(destination);
  // Signed as output minus target, so a negative value means the output is too quiet.
  const double difference = *output.representative_dj_lufs - plan.target_lufs;

  EXPECT_EQ(v.source_fingerprint, source_fingerprint);
  EXPECT_EQ(v.output_fingerprint, fingerprint(destination));
  EXPECT_EQ(v.actual_processing_method, c.method);
  EXPECT_EQ(v.output_integrated_lufs, output.integrated_lufs);
  EXPECT_EQ(v.output_representative_dj_lufs, output.representative_dj_lufs);
  EXPECT_EQ(v.output_sample_peak_dbfs, output.sample_peak_dbfs);
  EXPECT_EQ(v.output_true_peak_dbtp, output.true_peak_dbtp);
  // The record holds the difference rounded to two decimals: -0.6037 is reported as -0.6.
  EXPECT_EQ(v.target_difference_db, std::round(difference * 100.0) / 100.0);
  EXPECT_TRUE(v.peak_ceiling_compliant);
  EXPECT_TRUE(v.metadata_verified);
  // The decoded samples are interleaved stereo, so half their number is the number of frames. A
  // fixture with another channel count would break this line.
  EXPECT_EQ(v.sample_duration_source, source_samples.size() / 2);
  EXPECT_EQ(v.sample_duration_output, output_samples.size() / 2);
  EXPECT_EQ(v.sample_duration_source, v.sample_duration_output);
  // The WAV rows also pin the absolute length. The MP3 rows are held to equal lengths of source
  // and output, through the line above.
  if (c.wav_bits) {
    EXPECT_EQ(v.sample_duration_output, 22050u);
  }
  // Steady tones match themselves one period later: the check cannot place them and says so
  // rather than passing them (music-like material: PipelineAlignmentTest).
  EXPECT_FALSE(v.sample_alignment_match);
  EXPECT_EQ(v.alignment_offset_frames, std::nullopt);
  EXPECT_EQ(v.output_decodable, CheckStatus::Passed);
  EXPECT_EQ(v.frame_count_match, CheckStatus::Passed);
  EXPECT_EQ(v.metadata_preservation, CheckStatus::Passed);
  EXPECT_EQ(v.timing_alignment, CheckStatus::NotChecked);
  EXPECT_EQ(v.true_peak_compliant, CheckStatus::Passed);
  EXPECT_EQ(v.target_deviation_compliant, c.deviation);
  // A literal that has to be changed together with the engine's version string.
  EXPECT_EQ(v.engine_version, "lumetra-processor 1.4.1");

  // Starts with the analyzer's own warnings about the output, then the row's notes. The limiter's
  // lines and the deviation line are added further down, in that order, and a different order
  // would fail the comparison.
  std::vector<std::string> expected_warnings = output.warnings;
  expected_warnings.insert(expected_warnings.end(), c.notes.begin(), c.notes.end());
  // The applied gain as a linear factor: -3 dB is about 0.708 and 6 dB about 1.995.
  const float gain = static_cast<float>(std::pow(10.0, c.applied_gain_db / 20.0));
  if (c.limiter) {
    // The reduction the planned limiter makes on the gained source.
    std::vector<float> gained = source_samples;
    // The limiter works on audio that already has its gain, so the reference signal is gained
    // first.
    for (float& s : gained) {
      s *= gain;
    }
    // A limiter configured for the same ceiling but run here on the whole signal at once. Its
    // reduction is the reference for the figure that the pipeline reports in its warning.
    TruePeakLimiter limiter(2, LimiterConfig::for_ceiling_dbtp(kCeilingDbtp, 44100), 44100);
    ASSERT_TRUE(limiter.process_cancellable(gained, nullptr));
    // Guards the fixture: if the source were no longer hot enough to need more than 6 dB of
    // limiting, the checks below would say little.
    ASSERT_GT(limiter.max_gain_reduction_db(), 6.0);
    // A steady sine loses as much loudness as the limiter takes off its peaks.
    EXPECT_NEAR(difference, -c.target_offset_db - limiter.max_gain_reduction_db(), 0.2);
    // The write may scale the limited output a little further, for its fine reading.
    const std::string limiter_line =
        "True-peak lookahead limiter applied with max gain reduction of ";
    const auto reported = std::ranges::find_if(
        v.warnings, [&](const std::string& line) { return line.starts_with(limiter_line); });
    ASSERT_NE(reported, v.warnings.end());
    // `stod` reads the number that follows the fixed text and stops at the unit behind it.
    const double reduction = std::stod(reported->substr(limiter_line.size()));
    // The reported figure may not lie below the reference rounded to a tenth, nor more than 0.2 dB
    // above it. With a reference of 6.27 dB the accepted range runs from 6.3 to 6.47.
    EXPECT_GE(reduction, std::round(limiter.max_gain_reduction_db() * 10.0) / 10.0);
    EXPECT_LE(reduction, limiter.max_gain_reduction_db() + 0.2);
    expected_warnings.push_back(*reported);
    // The limited output has to stay a further 0.1 dB under the ceiling, at -1.1 dBTP or lower by
    // the 4x reading.
    EXPECT_LE(*output.true_peak_dbtp, kCeilingDbtp - 0.1);
    // More gain into the limiter adds nothing to a steady sine: the note says why it ends short.
    if (difference < -0.1) {
      // Expected when the output ends more than 0.1 dB short of the target. The line has to come
      // after the limiter's own line in the warnings.
      const std::string held_line =
          "Loudness held by the limiter: a further dB of gain into it added only ";
      const auto held = std::ranges::find_if(
          v.warnings, [&](const std::string& line) { return line.starts_with(held_line); });
      ASSERT_NE(held, v.warnings.end());
      // The figure in the line is how much loudness another dB of gain would bring. For this
      // steady tone it has to be next to nothing, at most 0.02.
      EXPECT_LE(std::stod(held->substr(held_line.size())), 0.02);
      expected_warnings.push_back(*held);
    }
  }
  if (std::abs(difference) > 0.5) {
    // Added last, when the miss is larger than 0.5 dB. For an output 0.6 dB under a target of
    // -20.4 LUFS the text is "Output loudness deviation of -0.60 dB from target -20.4 LUFS".
    expected_warnings.push_back(
        format("Output loudness deviation of %+.2f dB from target ", difference) +
        format("%.1f LUFS", plan.target_lufs));
  }
  EXPECT_EQ(v.warnings, expected_warnings);
  // The overall status follows from the list of warnings here: a single note is enough for
  // PassedWithWarnings. The frame-gain rows get that status through their note alone, and the
  // limited row gets it although its deviation check is Failed.
  EXPECT_EQ(v.verification_status, expected_warnings.empty()
                                       ? core::VerificationStatus::Passed
                                       : core::VerificationStatus::PassedWithWarnings);

  if (c.frame_gain_steps) {
    // Branch A rewrites only the frames' gain fields, by the rounded number of steps.
    const auto expected =
        media::apply_mp3_lossless_frame_gain(test::read_bytes(source), *c.frame_gain_steps);
    ASSERT_TRUE(expected);
    // Comparing whole files also covers tags and headers: a change to any byte beyond those the
    // gain rewrite touches would show up here.
    EXPECT_EQ(test::read_bytes(destination), *expected);
    EXPECT_NEAR(difference, -c.target_offset_db, 0.05);
  } else if (!c.limiter) {
    EXPECT_NEAR(difference, -c.target_offset_db, 0.05);
    // A constant gain, in the source's resolution.
    ASSERT_EQ(output_samples.size(), source_samples.size());
    float worst = 0.0f;
    for (std::size_t i = 0; i < source_samples.size(); ++i) {
      worst = std::max(worst, std::abs(output_samples[i] - source_samples[i] * gain));
    }
    // The bound is a little over three steps of 16-bit audio, one step being 1/32768, about
    // 3.05e-5. It leaves room for the rounding of a 16-bit write, but not for a wrong gain.
    EXPECT_LT(worst, 1e-4f);
  }
  if (c.wav_bits) {
    auto decoder = media::AudioStreamDecoder::open(destination);
    ASSERT_TRUE(decoder);
    // The depth is read from the finished file itself, so a 24-bit source that came out as 16-bit
    // would be caught even if the audio sounded right.
    EXPECT_EQ(decoder->bits_per_sample(), c.wav_bits);
  }
}

// The row's name becomes the end of the test's name. GoogleTest therefore needs the names to be
// unique within the table and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Paths, PipelinePathTest, ::testing::ValuesIn(kPathCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Refusals: nothing is created, removed or changed.

struct Arranged {
  // The two paths handed to `process_track`. The source here may differ from the copied fixture:
  // the missing-source row names a file that does not exist.
  fs::path source;
  fs::path destination;
};

struct RefusalCase {
  const char* name;
  const char* fixture;  // copied to music/track.<ext>
  // Given the folder and the copied source: what the call is handed.
  std::function<Arranged(const fs::path& dir, const fs::path& source)> arrange;
  // Built by a function because the expected text contains paths in the temporary folder, or an
  // error the decoder words itself, neither of which is known when the table is set up.
  std::function<std::string(const Arranged&)> message;
};

// The text names the source in the spelling the call was given. The destination's own spelling, be
// it a link, a path with "..", or other capitals, does not appear in it.
std::string same_file_text(const Arranged& a) {
  return "Source and destination paths resolve to the same file: Destination path resolves to "
         "source file: " +
         a.source.string();
}

// Names the destination exactly as the plan gave it, without resolving links.
std::string exists_text(const Arranged& a) {
  return "Destination file already exists: " + a.destination.string();
}

// The rows also settle which refusal wins. A destination that is the source also exists already,
// yet the message must be the one about the same file, so that check has to come before the one
// for an existing destination.
const RefusalCase kRefusalCases[] = {
    {"DestinationIsTheSource", "tone16.wav",
     [](const fs::path&, const fs::path& source) {
       return Arranged{source, source};
     },
     same_file_text},
    {"DestinationLinksToTheSource", "tone16.wav",
     [](const fs::path& dir, const fs::path& source) {
       // The link is a path of its own, but writing through it would reach the source, so the
       // paths have to be resolved before they are compared.
       fs::create_symlink(source, dir / "out" / "link.wav");
       return Arranged{source, dir / "out" / "link.wav"};
     },
     same_file_text},
    {"DestinationReachesTheSourceThroughDotDot", "tone16.wav",
     [](const fs::path& dir, const fs::path& source) {
       // The folder has to exist for the path to work, because the file system walks into "sub"
       // before ".." leads back out of it.
       fs::create_directory(dir / "music" / "sub");
       return Arranged{source, dir / "music" / "sub" / ".." / "track.wav"};
     },
     same_file_text},
    {"DestinationDiffersOnlyInCase", "tone16.wav",
     [](const fs::path& dir, const fs::path& source) {
       // On a case-sensitive file system this path is still free, so a comparison of existing
       // files would let it through. It has to be refused all the same.
       return Arranged{source, dir / "music" / "TRACK.Wav"};
     },
     same_file_text},
    {"DestinationExists", "tone16.wav",
     [](const fs::path& dir, const fs::path& source) {
       // The content is recognisable, and the snapshot comparison in the test shows that it
       // survived the refused call.
       test::write_text(dir / "out" / "taken.wav", "someone else's file");
       return Arranged{source, dir / "out" / "taken.wav"};
     },
     exists_text},
    {"DestinationIsADanglingLink", "tone16.wav",
     [](const fs::path& dir, const fs::path& source) {
       // An existence check that follows links reports this path as free, because the link's
       // target is missing. The link itself still occupies the name, so the destination counts as
       // taken.
       fs::create_symlink(dir / "nowhere.wav", dir / "out" / "dangling.wav");
       return Arranged{source, dir / "out" / "dangling.wav"};
     },
     exists_text},
    {"MissingSource", "tone16.wav",
     [](const fs::path& dir, const fs::path&) {
       return Arranged{dir / "music" / "missing.wav", dir / "out" / "missing.wav"};
     },
     [](const Arranged& a) {
       return "I/O error: Source file does not exist: " + a.source.string();
     }},
    {"SourceIsNotAudio", "not-audio.wav",
     [](const fs::path& dir, const fs::path& source) {
       return Arranged{source, dir / "out" / "track.wav"};
     },
     [](const Arranged& a) {
       // Takes the decoder's own wording by opening the same file again, so this row pins the
       // prefix that the pipeline adds and not the decoder's text.
       return "Media I/O error: " + media::AudioStreamDecoder::open(a.source).error().message();
     }},
    {"DestinationExtensionNotWritable", "tone16.wav",
     [](const fs::path& dir, const fs::path& source) {
       // The source is fine here; the refusal is about the format to be written, and it must come
       // without leaving a file behind in "out".
       return Arranged{source, dir / "out" / "track.xyz"};
     },
     [](const Arranged&) {
       return std::string(
           "Media I/O error: Unsupported format or codec: Unsupported format for encoding: .xyz");
     }},
};

void PrintTo(const RefusalCase& c, std::ostream* out) {
  *out << c.name;
}

class PipelineRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// Hands each arranged pair of paths to the pipeline and expects the exact error together with an
// unchanged folder.
TEST_P(PipelineRefusalTest, FailsAndLeavesEverythingAsItWas) {
  const RefusalCase& c = GetParam();
  const TempFolder dir;
  // Both folders are made beforehand, so a refusal that created a folder or a temporary file would
  // stand out against the snapshot.
  fs::create_directory(dir / "music");
  fs::create_directory(dir / "out");
  const fs::path source = dir / "music" / ("track" + fs::path(c.fixture).extension().string());
  fs::copy_file(test::fixture(c.fixture), source);
  const Arranged arranged = c.arrange(dir.path(), source);
  // Has to be taken after the arrangement, which may itself add a link, a folder or a file.
  const auto before = snapshot(dir.path());

  const auto result = process_track(make_plan(arranged.destination, ProcessingPath::PcmRewrite,
                                              ProcessingMode::PreserveDynamics, -3.0),
                                    arranged.source, nullptr);

  EXPECT_EQ(message_of(result), c.message(arranged));
  EXPECT_EQ(snapshot(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(Refusals, PipelineRefusalTest, ::testing::ValuesIn(kRefusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Cancellation at each hook point removes the temporary output and commits nothing.

enum class CancelPoint { AtStart, TempFile, GainStage, DecodeProgress, Verifying, BeforeCommit };

// A row names the fixture, the path through the pipeline and the moment at which the flag goes up.
struct CancelCase {
  const char* name;
  const char* fixture;
  const char* destination;
  ProcessingPath path;
  CancelPoint point;
  // MatchTarget above what the headroom allows: the limiter's pass over the source comes first
  // (and FFmpeg is started as it begins).
  bool limited = false;
};

// The rewriting rows and the frame-gain rows pass through the same hook points but do different
// work at them, so both are listed. The last two rows add the limiter's pass in front of an
// encoder.
const CancelCase kCancelCases[] = {
    {"AtStart", "tone16.wav", "out.wav", ProcessingPath::PcmRewrite, CancelPoint::AtStart},
    {"PcmTempFile", "tone16.wav", "out.wav", ProcessingPath::PcmRewrite, CancelPoint::TempFile},
    {"PcmGainStage", "tone16.wav", "out.wav", ProcessingPath::PcmRewrite, CancelPoint::GainStage},
    {"PcmDecoding", "tone16.wav", "out.wav", ProcessingPath::PcmRewrite,
     CancelPoint::DecodeProgress},
    {"PcmVerifying", "tone16.wav", "out.wav", ProcessingPath::PcmRewrite, CancelPoint::Verifying},
    {"PcmBeforeCommit", "tone16.wav", "out.wav", ProcessingPath::PcmRewrite,
     CancelPoint::BeforeCommit},
    {"FrameGainTempFile", "tone.mp3", "out.mp3", ProcessingPath::LossyFrameGain,
     CancelPoint::TempFile},
    {"FrameGainGainStage", "tone.mp3", "out.mp3", ProcessingPath::LossyFrameGain,
     CancelPoint::GainStage},
    {"FrameGainCounting", "tone.mp3", "out.mp3", ProcessingPath::LossyFrameGain,
     CancelPoint::DecodeProgress},
    {"FrameGainVerifying", "tone.mp3", "out.mp3", ProcessingPath::LossyFrameGain,
     CancelPoint::Verifying},
    {"FrameGainBeforeCommit", "tone.mp3", "out.mp3", ProcessingPath::LossyFrameGain,
     CancelPoint::BeforeCommit},
    {"FlacLimitedDecoding", "tone.flac", "out.flac", ProcessingPath::LosslessReencode,
     CancelPoint::DecodeProgress, true},
    {"Mp3LimitedBeforeCommit", "tone.mp3", "out.mp3", ProcessingPath::LossyReencode,
     CancelPoint::BeforeCommit, true},
};

void PrintTo(const CancelCase& c, std::ostream* out) {
  *out << c.name;
}

// The fixture class keeps no state: the flag, the hooks and the folder belong to the test body and
// are fresh for each row.
class PipelineCancelTest : public ::testing::TestWithParam<CancelCase> {};

// Raises the cancel flag from inside the hook that belongs to the row's point, then checks that
// the call ends with the cancellation error and that the folder holds what it held before.
TEST_P(PipelineCancelTest, LeavesNoTemporaryFileAndNoOutput) {
  const CancelCase& c = GetParam();
  const TempFolder dir;
  fs::create_directory(dir / "out");
  const fs::path source = dir / ("source" + fs::path(c.fixture).extension().string());
  fs::copy_file(test::fixture(c.fixture), source);
  // Includes the empty "out" folder, so a leftover temporary file there changes the snapshot.
  const auto before = snapshot(dir.path());

  core::CancellationFlag flag;
  fs::path temporary;
  int raised_at = 0;
  // Called from the hooks with the point they stand for. A hook such as the decode progress may
  // fire many times; the check for a raised flag lets the count go up once, on the first match.
  const auto raise_at = [&](CancelPoint point) {
    if (point == c.point && !flag.is_raised()) {
      flag.raise();
      ++raised_at;
    }
  };
  ProcessingHooks hooks;
  // The path is noted in all rows, whichever point is being tested, since the final checks need
  // it. The file must already exist when the hook runs.
  hooks.on_temp_file = [&](const fs::path& path) {
    temporary = path;
    EXPECT_TRUE(fs::exists(path));
    raise_at(CancelPoint::TempFile);
  };
  hooks.on_gain_stage = [&] { raise_at(CancelPoint::GainStage); };
  hooks.on_decode_progress = [&](std::uint64_t, std::uint64_t) {
    raise_at(CancelPoint::DecodeProgress);
  };
  // Stage reports arrive for other stages as well, so the flag goes up at the first report of the
  // verifying stage.
  hooks.on_stage_progress = [&](ProcessingStage stage, std::optional<double>) {
    if (stage == ProcessingStage::Verifying) {
      raise_at(CancelPoint::Verifying);
    }
  };
  // A flag raised here must still be honoured, even though the output has been written and
  // verified by then.
  hooks.before_commit = [&] { raise_at(CancelPoint::BeforeCommit); };
  // No hook stands for this point. The flag is up before the call begins, and `raised_at` stays 0.
  if (c.point == CancelPoint::AtStart) {
    flag.raise();
  }

  core::ProcessingPlan plan =
      make_plan(dir / "out" / c.destination, c.path, ProcessingMode::PreserveDynamics, -3.0);
  if (c.limited) {
    plan.mode = ProcessingMode::MatchTarget;
    // 12 dB with no headroom at all makes the limiter's pass necessary, so the flag is raised in a
    // run that reads the source before it writes.
    plan.requested_gain_db = plan.applied_gain_db = 12.0;
    plan.gain_achievable_without_limiting_db = 0.0;
  }
  const auto result = process_track_with_hooks(plan, source, &flag, hooks);

  EXPECT_EQ(message_of(result), "Processing cancelled by user");
  EXPECT_EQ(snapshot(dir.path()), before);
  // A call that starts cancelled must not even create a temporary file, so the hook that would
  // have noted its path was not reached.
  if (c.point == CancelPoint::AtStart) {
    EXPECT_TRUE(temporary.empty());
  } else {
    // Shows that the row's hook point was really reached. Without this check, a run that skipped
    // the hook and failed in some other way could be misread.
    EXPECT_EQ(raised_at, 1);
    ASSERT_FALSE(temporary.empty());
    // The temporary file lives beside the destination, which lets the commit be a rename within
    // one folder rather than a copy across file systems.
    EXPECT_EQ(temporary.parent_path(), dir / "out");
    EXPECT_FALSE(fs::exists(temporary));
  }
}

INSTANTIATE_TEST_SUITE_P(HookPoints, PipelineCancelTest, ::testing::ValuesIn(kCancelCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Pins the name piece by piece: a fixed prefix, eight characters of the source's fingerprint, six
// letters or digits, the owner tag and an extension, joined by dots.
TEST(PipelineTest, TemporaryOutputIsNamedAfterTheSourceAndTheDestination) {
  const TempFolder dir;
  const fs::path source = dir / "source.wav";
  fs::copy_file(test::fixture("tone16.wav"), source);
  struct Case {
    const char* destination;
    const char* extension;
  };
  // The extension follows the destination, capitals included. A destination without one still
  // gives a temporary file ending in "wav".
  for (const Case& c : {Case{"out.wav", "wav"}, Case{"noext", "wav"}, Case{"x.WAV", "WAV"}}) {
    SCOPED_TRACE(c.destination);
    fs::path temporary;
    ProcessingHooks hooks;
    hooks.on_temp_file = [&](const fs::path& path) { temporary = path; };
    const auto result =
        process_track_with_hooks(make_plan(dir / "out" / c.destination, ProcessingPath::PcmRewrite,
                                           ProcessingMode::PreserveDynamics, -1.0),
                                 source, nullptr, hooks);
    ASSERT_TRUE(result) << result.error().message();
    const std::string name = temporary.filename().string();
    // The prefix is 22 characters long: 13 for ".lumetra.tmp.", 8 from the fingerprint and the
    // closing dot.
    const std::string prefix = ".lumetra.tmp." + fingerprint(source).substr(0, 8) + ".";
    const std::string owner = detail::temporary_owner_tag();
    // For "out.wav" this comes to 22 + 6 + 1 + the owner tag + 1 + 3, or 33 characters plus the
    // tag. The length is asserted first because the `substr` calls below rely on it.
    ASSERT_EQ(name.size(), prefix.size() + 6 + 1 + owner.size() + 1 + std::strlen(c.extension));
    EXPECT_TRUE(name.starts_with(prefix));
    EXPECT_EQ(name.substr(prefix.size() + 6), "." + owner + "." + c.extension);
    for (char ch : name.substr(prefix.size(), 6)) {
      // The cast matters: `isalnum` has undefined behaviour for negative values, which a plain
      // char can hold.
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << name;
    }
    EXPECT_EQ(temporary.parent_path(), dir / "out");
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_TRUE(fs::exists(dir / "out" / c.destination));
  }
}

// ---------------------------------------------------------------------------------------------
// Files changed by someone else while a track is processed.

TEST(PipelineTest, SourceModifiedDuringProcessingIsNotCommitted) {
  // One byte is added to the source after the first decoded chunk, while the pipeline is still
  // busy with it. The check before the commit has to notice the change and drop the finished
  // temporary file.
  const TempFolder dir;
  const fs::path source = dir / "source.wav";
  fs::copy_file(test::fixture("tone16.wav"), source);
  const fs::path destination = dir / "out" / "out.wav";
  ProcessingHooks hooks;
  fs::path temporary;
  hooks.on_temp_file = [&](const fs::path& path) { temporary = path; };
  hooks.on_decode_progress = [&](std::uint64_t chunks, std::uint64_t) {
    // Appending once is enough; the hook is called again for later chunks and leaves the file
    // alone then.
    if (chunks == 1) {
      test::append_text(source, "x");
    }
  };

  const auto result = process_track_with_hooks(
      make_plan(destination, ProcessingPath::PcmRewrite, ProcessingMode::PreserveDynamics, -3.0),
      source, nullptr, hooks);

  EXPECT_EQ(message_of(result),
            "Output verification failed: CRITICAL: Source file content was modified during "
            "processing! Aborting commit.");
  EXPECT_FALSE(fs::exists(destination));
  ASSERT_FALSE(temporary.empty());
  EXPECT_FALSE(fs::exists(temporary));
  // The destination folder was created for the run and remains, but nothing is left in it.
  EXPECT_TRUE(fs::is_empty(dir / "out"));
}

TEST(PipelineTest, SourceModifiedJustBeforeTheCommitIsReportedAfterIt) {
  // The change comes at the last hook, after the check that the previous test relies on. It is
  // therefore found by the comparison made after the rename, and the call reports an error
  // although the output is already in place.
  const TempFolder dir;
  const fs::path source = dir / "source.wav";
  fs::copy_file(test::fixture("tone16.wav"), source);
  const fs::path destination = dir / "out" / "out.wav";
  ProcessingHooks hooks;
  hooks.before_commit = [&] { test::append_text(source, "x"); };

  const auto result = process_track_with_hooks(
      make_plan(destination, ProcessingPath::PcmRewrite, ProcessingMode::PreserveDynamics, -3.0),
      source, nullptr, hooks);

  EXPECT_EQ(message_of(result),
            "Output verification failed: CRITICAL: Source file was modified after rename! Source "
            "immutability violated.");
  // The output was already committed and stays.
  EXPECT_EQ(test::entries_below(dir / "out"), std::set<std::string>{"out.wav"});
}

TEST(PipelineTest, DestinationCreatedBeforeTheCommitIsNeverReplaced) {
  // Another program's file appears after the early check for an existing destination has passed.
  // The commit itself therefore has to refuse to overwrite, instead of relying on that earlier
  // look.
  const TempFolder dir;
  const fs::path source = dir / "source.wav";
  fs::copy_file(test::fixture("tone16.wav"), source);
  const fs::path destination = dir / "out" / "out.wav";
  ProcessingHooks hooks;
  hooks.before_commit = [&] { test::write_text(destination, "theirs"); };

  const auto result = process_track_with_hooks(
      make_plan(destination, ProcessingPath::PcmRewrite, ProcessingMode::PreserveDynamics, -3.0),
      source, nullptr, hooks);

  EXPECT_EQ(message_of(result), "Destination file already exists: " + destination.string());
  // The set comparison also shows that the temporary file is gone: the other program's file is the
  // only entry.
  EXPECT_EQ(test::entries_below(dir / "out"), std::set<std::string>{"out.wav"});
  const std::vector<std::byte> content = test::read_bytes(destination);
  // The bytes are viewed as characters to compare the content; the cast is allowed because char
  // may alias any object.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(content.data()), content.size()), "theirs");
}

// ---------------------------------------------------------------------------------------------
// The tag comparison, with the source's tags supplied through the hook.

// Tags the output lost make it no result: it is not committed. Tags that could not be read from
// the source say nothing about the output, which is kept with the warning.
TEST(PipelineTest, TagComparisonDecidesTheMetadataChecks) {
  // Each row supplies the tags the source is said to have, while the output carries the fixture's
  // real ones. The difference between the two produces the verdict.
  struct Case {
    const char* name;
    std::expected<core::MetadataSummary, metadata::MetadataError> source_tags;
    CheckStatus status;
    std::vector<std::string> warnings;
    // Left empty for the rows whose output is committed.
    std::optional<std::string> error = std::nullopt;
  };
  // The title differs from the one the fixture carries, which counts as a lost tag that matters.
  core::MetadataSummary renamed;
  renamed.title = "Another Title";
  // Title and artist agree with the fixture; the genre is the one tag the output cannot have.
  // Losing it gives a warning and the output is kept.
  core::MetadataSummary with_genre;
  with_genre.title = "Tone";
  with_genre.artist = "Lumetra";
  with_genre.genre = "House";
  const std::vector<Case> cases = {
      {"Unreadable",
       std::unexpected(metadata::MetadataError{metadata::MetadataError::Parse{"broken header"}}),
       CheckStatus::Failed,
       {"Source metadata read failed: Metadata parse error: broken header",
        "Source metadata tags were not preserved in the output file"}},
      {"TitleLost",
       renamed,
       CheckStatus::Failed,
       {},
       "Output verification failed: Source metadata tags were not preserved in the output file"},
      {"GenreLost",
       with_genre,
       CheckStatus::PassedWithWarnings,
       {"Some non-critical source metadata tags were omitted in the output file"}},
  };
  const TempFolder dir;
  const fs::path source = dir / "source.wav";
  fs::copy_file(test::fixture("tone16.wav"), source);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessingHooks hooks;
    // Stands in for the reading of the source's tags, and also checks that the pipeline asks about
    // the source rather than some other path.
    hooks.read_source_metadata = [&](const fs::path& path) {
      EXPECT_EQ(path, source);
      return c.source_tags;
    };
    const auto result =
        process_track_with_hooks(make_plan(dir / c.name / "out.wav", ProcessingPath::PcmRewrite,
                                           ProcessingMode::PreserveDynamics, 0.0),
                                 source, nullptr, hooks);
    // The folder is still there after the refused commit, but it is empty.
    if (c.error) {
      EXPECT_EQ(message_of(result), *c.error);
      EXPECT_TRUE(fs::is_empty(dir / c.name)) << "neither the output nor its temporary file";
      continue;
    }
    ASSERT_TRUE(result) << result.error().message();
    // Deviation from the plan's -14 LUFS target follows the tag notes.
    ASSERT_GE(result->warnings.size(), c.warnings.size());
    // Compares just the beginning of the list, as a loudness warning may follow the tag notes.
    EXPECT_EQ(std::vector<std::string>(result->warnings.begin(),
                                       result->warnings.begin() + c.warnings.size()),
              c.warnings);
    EXPECT_EQ(result->metadata_preservation, c.status);
    // A missing genre still counts as verified metadata. The flag turns false when the check has
    // Failed.
    EXPECT_EQ(result->metadata_verified, c.status != CheckStatus::Failed);
    EXPECT_EQ(result->verification_status, core::VerificationStatus::PassedWithWarnings);
  }
}

// ---------------------------------------------------------------------------------------------
// Writing with overshoot recovery, against scripted write and measure steps.

// Reads and writes `input` through the shaper in blocks of 1002 samples (501 stereo frames, so
// that the limiter's look-ahead and safety blocks straddle them), keeps every write, and
// measures the last one with the next scripted true peak. The limiter's gains go to a file in
// `gain_folder`.
struct ScriptedWriter {
  // The samples as they stand after the planned gain, which is the state in which the pipeline's
  // scan hands them over.
  std::vector<float> input;
  std::vector<std::optional<double>> true_peaks;       // one per measurement, in order
  // Left empty, the measurements carry no fine reading and the recovery has the 4x reading alone
  // to go by.
  std::vector<std::optional<double>> fine_peaks = {};  // one per measurement when given
  std::vector<std::vector<float>> writes = {};         // every write, rewrites included
  std::vector<std::vector<float>> measured = {};       // the write each measurement saw
  // Runs after a write has been recorded and before it is measured; tests use it to raise the
  // cancel flag or to look into the gain folder.
  std::function<void()> on_write = {};
  int scans = 0;  // passes over the input that wrote nothing
  TempFolder gain_folder = TempFolder("lumetra-gains");

  // The last block holds what is left. The 17640 samples of the test sine make 17 blocks of 1002
  // and one of 606.
  std::span<const float> block_at(std::size_t offset) const {
    return std::span<const float>(input).subspan(
        offset, std::min<std::size_t>(1002, input.size() - offset));
  }

  // Plays the limiter's reading pass over the track. The returned function refers to this object,
  // which therefore has to stay alive and in place while the recovery runs.
  ScanSource scan() {
    return [this](const GainedBlockSink& take) -> std::expected<void, ProcessorError> {
      ++scans;
      for (std::size_t offset = 0; offset < input.size(); offset += 1002) {
        // An error from the receiving side ends the pass at once and is passed on as an I/O error,
        // in the same form as the write step below uses.
        if (const std::error_code error = take(block_at(offset))) {
          return std::unexpected(ProcessorError{ProcessorError::Io{error}});
        }
      }
      return {};
    };
  }

  // Plays one complete write: the shaper is started afresh, the blocks go through it in order, and
  // the result is kept as one buffer. It runs again from the beginning of the input for a rewrite.
  WriteOutput write() {
    return [this](OutputShaper& shaper) -> std::expected<void, ProcessorError> {
      std::vector<float> out;
      // Has to come before the first block of each write, because a rewrite uses the shaper again
      // from the start of the track.
      shaper.start();
      for (std::size_t offset = 0; offset < input.size(); offset += 1002) {
        const auto shaped = shaper.shape(block_at(offset));
        if (!shaped) {
          return std::unexpected(ProcessorError{ProcessorError::Io{shaped.error()}});
        }
        out.insert(out.end(), shaped->begin(), shaped->end());
      }
      // Recorded before the callback runs, so the callback and the measurement that follows both
      // find this write as the last one.
      writes.push_back(std::move(out));
      if (on_write) {
        on_write();
      }
      return {};
    };
  }

  // Returns the next scripted reading and keeps a copy of the write it belongs to. Comparing
  // `measured` with `writes` then shows that each write was measured once and in order.
  MeasureOutput measure() {
    return [this]() -> std::expected<analyzer::MeasuredFile, ProcessorError> {
      measured.push_back(writes.back());
      analyzer::MeasuredFile file;
      // Gives each measurement a loudness of its own, -11 for the first and -12 for the second, so
      // a test can tell which one the outcome was taken from.
      file.analysis.integrated_lufs = -10.0 - static_cast<double>(measured.size());
      // `at` throws when the recovery measures more often than the script allows for, so an extra
      // rewrite fails the test instead of reading past the end.
      file.analysis.true_peak_dbtp = true_peaks.at(measured.size() - 1);
      if (!fine_peaks.empty()) {
        file.fine_true_peak_dbtp = fine_peaks.at(measured.size() - 1);
      }
      return file;
    };
  }

  // Runs the real recovery with two channels at 44.1 kHz and the three scripted steps in place of
  // files.
  std::expected<WriteOutcome, ProcessorError> run(const core::ProcessingPlan& plan,
                                                  const core::CancellationFlag* cancel) {
    return write_and_analyze_with_overshoot_recovery(plan, 2, 44100, 0.0, cancel, gain_folder,
                                                     scan(), write(), measure());
  }
};

// A 1 kHz stereo sine peaking at `amplitude`, 0.2 s at 44.1 kHz.
std::vector<float> sine(float amplitude) {
  // 0.2 s at 44.1 kHz is 8820 frames, or 17640 interleaved samples.
  std::vector<float> samples(2 * 8820);
  for (std::size_t frame = 0; frame < samples.size() / 2; ++frame) {
    const float s = amplitude * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * frame / 44100.0));
    samples[2 * frame] = s;
    // The right channel is the left one inverted, so both have the same peaks but mixing up or
    // merging the channels would show.
    samples[2 * frame + 1] = -s;
  }
  return samples;
}

// Returns a gained copy; the input stays as it is, since the tests scale the same input several
// times.
std::vector<float> scaled(const std::vector<float>& samples, double gain_db) {
  const float gain = static_cast<float>(std::pow(10.0, gain_db / 20.0));
  std::vector<float> out = samples;
  for (float& s : out) {
    s *= gain;
  }
  return out;
}

// Largest difference between two equally long buffers (infinity when the lengths differ). A
// compensation off by 0.01 dB shows as more than 1e-4 here.
float max_difference(const std::vector<float>& a, const std::vector<float>& b) {
  // Infinity is larger than any tolerance, so buffers of different length fail the caller's check
  // and are not read past their end.
  if (a.size() != b.size()) {
    return std::numeric_limits<float>::infinity();
  }
  float worst = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    worst = std::max(worst, std::abs(a[i] - b[i]));
  }
  return worst;
}

// On this path the next write is lowered by the excess over the ceiling plus 0.25 dB, and by at
// least 0.30 dB. A reading of -0.8 against -1.0 gives 0.2 + 0.25 = 0.45. Amounts add up: a second
// reading of -0.7 adds 0.3 + 0.25 and makes 1.00.
TEST(OvershootRecoveryTest, CompensatesLossyReencodesOnly) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    ProcessingPath path;
    std::vector<std::optional<double>> true_peaks;
    std::vector<double> compensations_db;  // of each rewrite
    std::string outcome;                   // the warnings joined, or the error's text
  };
  // After two rewrites a reading 0.04 dB over the ceiling is accepted, while 0.10 dB over is
  // refused; on the first write, 0.04 dB over still causes a rewrite. A first reading of 3.0 would
  // need 4.0 + 0.25 = 4.25 dB and is refused at once.
  const std::vector<Case> cases = {
      {"AtTheCeilingWrittenOnce", ProcessingPath::LossyReencode, {-1.0}, {}, ""},
      {"JustOverTheCeiling",
       ProcessingPath::LossyReencode,
       {-0.96, -1.3},
       {0.30},
       "CODEC_OVERSHOOT_COMPENSATED:0.30dB"},
      {"OneRewrite",
       ProcessingPath::LossyReencode,
       {-0.8, -1.2},
       {0.45},
       "CODEC_OVERSHOOT_COMPENSATED:0.45dB"},
      {"SmallOvershoot",
       ProcessingPath::LossyReencode,
       {-0.94, -1.3},
       {0.31},
       "CODEC_OVERSHOOT_COMPENSATED:0.31dB"},
      {"TwoRewritesThenAPass",
       ProcessingPath::LossyReencode,
       {-0.8, -0.7, -0.96},
       {0.45, 1.0},
       "CODEC_OVERSHOOT_COMPENSATED:1.00dB"},
      {"ThirdMeasurementIsTheLast",
       ProcessingPath::LossyReencode,
       {-0.8, -0.7, -0.9},
       {0.45, 1.0},
       "Output verification failed: Output true-peak -0.90 dBTP exceeded permitted ceiling -1.00 "
       "dBTP"},
      {"CompensationAboveFourDbNotAttempted",
       ProcessingPath::LossyReencode,
       {3.0},
       {},
       "Output verification failed: Output true-peak 3.00 dBTP exceeded permitted ceiling -1.00 "
       "dBTP"},
      {"PcmRewriteIsNotRetried",
       ProcessingPath::PcmRewrite,
       {-0.8},
       {},
       "Output verification failed: Output true-peak -0.80 dBTP exceeded permitted ceiling -1.00 "
       "dBTP"},
      {"MissingMeasurement",
       ProcessingPath::LossyReencode,
       {std::nullopt},
       {},
       "Output verification failed: Output true-peak measurement was missing or non-finite "
       "(ceiling -1.00 dBTP)"},
      {"NonFiniteRemeasurement",
       ProcessingPath::LossyReencode,
       {-0.5, kNaN},
       {0.75},
       "Output verification failed: Output true-peak measurement was missing or non-finite "
       "(ceiling -1.00 dBTP)"},
  };
  // Peaks at -6 dBFS, so no sample comes near full scale whatever compensation is applied. The
  // peaks that matter here are the scripted ones.
  const std::vector<float> input = sine(0.5f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedWriter writer{input, c.true_peaks};
    const auto outcome =
        writer.run(make_plan("unused.mp3", c.path, ProcessingMode::PreserveDynamics, 0.0), nullptr);

    // One first write plus one for each compensation. Refusing a rewrite therefore shows up as a
    // missing buffer.
    ASSERT_EQ(writer.writes.size(), c.compensations_db.size() + 1);
    EXPECT_EQ(writer.measured, writer.writes);
    // With no compensation due yet, the samples have to go through bit for bit.
    EXPECT_EQ(writer.writes[0], input);
    for (std::size_t i = 0; i < c.compensations_db.size(); ++i) {
      // Each rewrite is compared with the original input lowered by the total so far, not with the
      // previous write. Lowering an already lowered signal again would fail here.
      EXPECT_LT(max_difference(writer.writes[i + 1], scaled(input, -c.compensations_db[i])), 1e-6f)
          << "rewrite " << i;
    }
    if (outcome) {
      std::string joined;
      for (const std::string& w : outcome->warnings) {
        joined += w;
      }
      EXPECT_EQ(joined, c.outcome);
      // The outcome must carry the last measurement: after one rewrite that is -12.
      EXPECT_EQ(outcome->analysis.integrated_lufs, -10.0 - writer.measured.size());
      EXPECT_FALSE(outcome->limiter_engaged);
      EXPECT_EQ(outcome->max_gain_reduction_db, 0.0);
    } else {
      EXPECT_EQ(outcome.error().message(), c.outcome);
    }
  }
}

// The 4x reading can lie under the ceiling while the signal between its points does not: a fine
// reading above the ceiling is recovered on every path, by its own excess.
TEST(OvershootRecoveryTest, FineReadingAboveTheCeilingIsRecoveredOnEveryPath) {
  // Without a codec in between, the lowering is the fine excess plus 0.01 dB: -0.6 against -1.0
  // gives 0.41, and a following -0.7 adds 0.31 to make 0.72. A lossy re-encode takes the larger of
  // its two excesses and adds 0.25 dB: 0.5 + 0.25 = 0.75.
  struct Case {
    const char* name;
    ProcessingPath path;
    std::vector<std::optional<double>> true_peaks;
    std::vector<std::optional<double>> fine_peaks;
    std::vector<double> compensations_db;
    std::string outcome;
  };
  // In the last row the 4x readings lie under the ceiling throughout, so the error has to name the
  // fine reading of -0.80 that caused it.
  const std::vector<Case> cases = {
      {"AtTheCeilingWrittenOnce", ProcessingPath::PcmRewrite, {-1.3}, {-1.0}, {}, ""},
      // Samples written as they are: the rewrite is lowered by the excess and 0.01 dB.
      {"PcmRewriteRecovers",
       ProcessingPath::PcmRewrite,
       {-1.2, -1.61},
       {-0.6, -1.01},
       {0.41},
       "INTER_SAMPLE_PEAK_COMPENSATED:0.41dB"},
      {"LosslessReencodeRecoversASmallExcess",
       ProcessingPath::LosslessReencode,
       {-1.1, -1.12},
       {-0.99, -1.01},
       {0.02},
       "INTER_SAMPLE_PEAK_COMPENSATED:0.02dB"},
      {"LossyReencodeTakesTheLargerExcess",
       ProcessingPath::LossyReencode,
       {-0.9, -1.6},
       {-0.5, -1.2},
       {0.75},
       "CODEC_OVERSHOOT_COMPENSATED:0.75dB"},
      {"StillAboveAfterTwoRewritesFails",
       ProcessingPath::PcmRewrite,
       {-1.2, -1.3, -1.4},
       {-0.6, -0.7, -0.8},
       {0.41, 0.72},
       "Output verification failed: Output true-peak -0.80 dBTP exceeded permitted ceiling -1.00 "
       "dBTP"},
  };
  const std::vector<float> input = sine(0.5f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedWriter writer{input, c.true_peaks, c.fine_peaks};
    const auto outcome =
        writer.run(make_plan("unused.wav", c.path, ProcessingMode::PreserveDynamics, 0.0), nullptr);

    // A count one higher than the compensations shows that the recovery stopped as soon as both
    // readings held, or after the second rewrite.
    ASSERT_EQ(writer.writes.size(), c.compensations_db.size() + 1);
    EXPECT_EQ(writer.measured, writer.writes);
    for (std::size_t i = 0; i < c.compensations_db.size(); ++i) {
      EXPECT_LT(max_difference(writer.writes[i + 1], scaled(input, -c.compensations_db[i])), 1e-6f)
          << "rewrite " << i;
    }
    if (outcome) {
      std::string joined;
      for (const std::string& w : outcome->warnings) {
        joined += w;
      }
      EXPECT_EQ(joined, c.outcome);
      // The fine reading handed on is that of the last write, not the one that set off the
      // compensation.
      EXPECT_EQ(outcome->fine_true_peak_dbtp, c.fine_peaks.back());
    } else {
      EXPECT_EQ(outcome.error().message(), c.outcome);
    }
  }
}

TEST(OvershootRecoveryTest, MatchTargetLimitsAndRelimitsUnderALowerCeiling) {
  // Peaks at 20*log10(1.6), about 4.1 dB above full scale, so the limiter has roughly 5 dB to take
  // off for a ceiling of -1 dBTP.
  const std::vector<float> input = sine(1.6f);
  core::ProcessingPlan plan =
      make_plan("unused.mp3", ProcessingPath::LossyReencode, ProcessingMode::MatchTarget, 6.0);
  // Below the planned 6 dB, which is what brings the limiter in.
  plan.gain_achievable_without_limiting_db = 1.0;
  ScriptedWriter writer{input, {-0.8, -1.3}};
  // The limiter's gains are in a file without a name.
  writer.on_write = [&] { EXPECT_TRUE(fs::is_empty(writer.gain_folder.path())); };

  const auto outcome = writer.run(plan, nullptr);

  ASSERT_TRUE(outcome) << outcome.error().message();
  TruePeakLimiter first(2, LimiterConfig::for_ceiling_dbtp(-1.0, 44100), 44100);
  // The first reading of -0.8 calls for 0.45 dB. The limiter gets a ceiling lower by that amount,
  // -1.45, and runs again; the limited output is not simply turned down.
  TruePeakLimiter second(2, LimiterConfig::for_ceiling_dbtp(-1.45, 44100), 44100);
  ASSERT_EQ(writer.measured.size(), 2u);
  // A new ceiling means new gains, so the track is read once before each of the two writes.
  EXPECT_EQ(writer.scans, 2);
  EXPECT_EQ(writer.writes.size(), 2u);
  EXPECT_TRUE(fs::is_empty(writer.gain_folder.path()));
  // The blockwise path has to give exactly what a limiter fed the whole signal gives, which shows
  // that block borders leave no trace.
  EXPECT_EQ(writer.measured[0], first.process_cancellable(input, nullptr).value());
  EXPECT_EQ(writer.measured[1], second.process_cancellable(input, nullptr).value());
  EXPECT_TRUE(outcome->limiter_engaged);
  EXPECT_GT(second.max_gain_reduction_db(), first.max_gain_reduction_db());
  // The reduction reported belongs to the second limiter, whose output is the one that is kept.
  EXPECT_NEAR(outcome->max_gain_reduction_db, second.max_gain_reduction_db(), 1e-9);
  EXPECT_EQ(outcome->warnings, std::vector<std::string>{"CODEC_OVERSHOOT_COMPENSATED:0.45dB"});
}

// Loud tones close to the top of the band: the limited output's own inter-sample peaks go over
// the limiter's ceiling (the safety pass scales the whole output), and between the 4x points
// over the ceiling itself.
std::vector<float> bright_bursts() {
  // 20000 frames hold five bursts, one at the start of every 4000 frames and each 300 frames long,
  // about 7 ms. They peak at 3.0, some 9.5 dB above full scale, over a bed at 0.5.
  std::vector<float> input(2 * 20000);
  for (std::size_t frame = 0; frame < input.size() / 2; ++frame) {
    const double t = static_cast<double>(frame) / 44100.0;
    const double burst = frame % 4000 < 300 ? 3.0 : 0.5;
    input[2 * frame] = static_cast<float>(burst * std::sin(2.0 * M_PI * 19000.0 * t));
    input[2 * frame + 1] = static_cast<float>(burst * std::sin(2.0 * M_PI * 17500.0 * t + 1.0));
  }
  return input;
}

// The fine (16x) reading of interleaved stereo samples, in dBTP.
double fine_reading_dbtp(const std::vector<float>& samples, double ceiling_dbtp) {
  // The checker takes its threshold as a linear amplitude, so the ceiling less the margin is
  // converted from dB first.
  analyzer::FinePeakChecker checker(
      2, std::pow(10.0, (ceiling_dbtp - analyzer::kFineCheckBelowCeilingDb) / 20.0));
  checker.process_interleaved(samples);
  checker.finish();
  return 20.0 * std::log10(checker.peak());
}

TEST(OvershootRecoveryTest, LimiterSafetyScaleIsAppliedInTheOneWrite) {
  // The limiter reads the track once, the output is written once, scaled. A lossy re-encode's
  // samples are not what its file decodes to: its fine reading is left to the measurement.
  const std::vector<float> input = bright_bursts();
  core::ProcessingPlan plan =
      make_plan("unused.mp3", ProcessingPath::LossyReencode, ProcessingMode::MatchTarget, 6.0);
  // As in the relimiting test, 6 dB against 1 dB achievable makes the limiter necessary.
  plan.gain_achievable_without_limiting_db = 1.0;
  // A single scripted reading: a second write would be measured too, and would run off the end of
  // the script.
  ScriptedWriter writer{input, {-1.2}};

  const auto outcome = writer.run(plan, nullptr);

  ASSERT_TRUE(outcome) << outcome.error().message();
  TruePeakLimiter blocks(2, LimiterConfig::for_ceiling_dbtp(-1.0, 44100), 44100);
  std::vector<float> unscaled(input.size());
  // The limiter holds some samples back for its look-ahead. `process_block` returns how many it
  // has written, and `finish_track` fills the rest of the buffer from that point on.
  blocks.start_track();
  const std::size_t held = blocks.process_block(input, unscaled);
  blocks.finish_track(std::span(unscaled).subspan(held));
  // Read after the track is finished, when the peaks of the whole output are known. The assertion
  // guards the test signal: with a scale of 1 the test would prove nothing about scaling.
  ASSERT_LT(blocks.safety_scale(), 1.0f) << "the signal no longer needs the safety pass";
  TruePeakLimiter whole(2, LimiterConfig::for_ceiling_dbtp(-1.0, 44100), 44100);
  const std::vector<float> expected = whole.process_cancellable(input, nullptr).value();
  EXPECT_EQ(writer.scans, 1);
  // The one write already contains the scale, since it equals the whole-signal result, which
  // includes it.
  EXPECT_EQ(writer.writes, std::vector<std::vector<float>>{expected});
  EXPECT_EQ(writer.measured, std::vector<std::vector<float>>{expected});
  EXPECT_TRUE(outcome->limiter_engaged);
  EXPECT_EQ(outcome->max_gain_reduction_db, whole.max_gain_reduction_db());
  // The written samples do exceed the ceiling by the fine reading, and yet no rewrite took place,
  // as this path leaves that reading to the measurement of the encoded file.
  EXPECT_GT(fine_reading_dbtp(expected, -1.0), -1.0) << "the case no longer shows the fine excess";
}

// Where the written samples are what the file holds (every path but a lossy re-encode), the
// limiter's pass also reads its output finely: an output that would peak above the ceiling
// between the 4x points is scaled in the one write to land just under it, not written again.
TEST(OvershootRecoveryTest, LimitedOutputLandsJustUnderTheCeilingByTheFineReadingInOneWrite) {
  const std::vector<float> input = bright_bursts();
  for (const ProcessingPath path : {ProcessingPath::PcmRewrite, ProcessingPath::LosslessReencode}) {
    SCOPED_TRACE(static_cast<int>(path));
    core::ProcessingPlan plan = make_plan("unused.wav", path, ProcessingMode::MatchTarget, 6.0);
    plan.gain_achievable_without_limiting_db = 1.0;
    // Both scripted readings hold the ceiling, so any lowering found below was made before the
    // write and not in answer to a measurement.
    ScriptedWriter writer{input, {-1.3}, {-1.01}};

    const auto outcome = writer.run(plan, nullptr);

    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(writer.scans, 1);
    ASSERT_EQ(writer.writes.size(), 1u);
    TruePeakLimiter whole(2, LimiterConfig::for_ceiling_dbtp(-1.0, 44100), 44100);
    const std::vector<float> limited = whole.process_cancellable(input, nullptr).value();
    // One uniform scale on the limiter's output, below its safety scale.
    const std::vector<float>& written = writer.writes[0];
    ASSERT_EQ(written.size(), limited.size());
    // The scale is taken at the largest sample, where the division suffers least from rounding. A
    // quiet sample could be close to zero.
    const std::size_t loudest = static_cast<std::size_t>(
        std::max_element(limited.begin(), limited.end(),
                         [](float a, float b) { return std::abs(a) < std::abs(b); }) -
        limited.begin());
    const float scale = written[loudest] / limited[loudest];
    EXPECT_LT(scale, 1.0f);
    for (std::size_t i = 0; i < written.size(); ++i) {
      // Comparing sample by sample shows that one factor was used for the whole track; a scale
      // that varied along the way would drift out of the tolerance.
      ASSERT_NEAR(written[i], limited[i] * scale, 1e-6f) << "sample " << i;
    }
    const double fine = fine_reading_dbtp(written, -1.0);
    EXPECT_LE(fine, -1.0);
    // A window of 0.02 dB under the ceiling, so a scale that is more careful than needed fails as
    // well.
    EXPECT_GT(fine, -1.02);
    EXPECT_TRUE(outcome->warnings.empty());
    EXPECT_TRUE(outcome->limiter_engaged);
    // The extra scale counts as reduction: a factor of 0.99 adds about 0.087 dB to what the
    // limiter itself reports.
    EXPECT_NEAR(outcome->max_gain_reduction_db,
                whole.max_gain_reduction_db() - 20.0 * std::log10(scale), 1e-4);
  }
}

TEST(OvershootRecoveryTest, MatchTargetWithoutLimitingLeavesSamplesAlone) {
  const std::vector<float> input = sine(0.5f);
  core::ProcessingPlan plan =
      make_plan("unused.wav", ProcessingPath::PcmRewrite, ProcessingMode::MatchTarget, 3.0);
  // Exactly the planned gain. Equality still counts as achievable, so the limiter stays out and
  // the samples pass unchanged.
  plan.gain_achievable_without_limiting_db = 3.0;
  ScriptedWriter writer{input, {-6.0}};

  const auto outcome = writer.run(plan, nullptr);

  ASSERT_TRUE(outcome);
  ASSERT_EQ(writer.writes.size(), 1u);
  EXPECT_EQ(writer.writes[0], input);
  EXPECT_FALSE(outcome->limiter_engaged);
  EXPECT_TRUE(outcome->warnings.empty());
}

// Checks the flag at two moments: before anything is written, and between a write and the rewrite
// that its reading would call for.
TEST(OvershootRecoveryTest, CancelFlagStopsBeforeAnyFurtherWrite) {
  const std::vector<float> input = sine(0.5f);
  const core::ProcessingPlan plan =
      make_plan("unused.mp3", ProcessingPath::LossyReencode, ProcessingMode::PreserveDynamics, 0.0);
  {
    SCOPED_TRACE("raised at entry");
    core::CancellationFlag flag;
    flag.raise();
    ScriptedWriter writer{input, {-3.0}};
    const auto outcome = writer.run(plan, &flag);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "Processing cancelled by user");
    EXPECT_TRUE(writer.writes.empty());
  }
  {
    SCOPED_TRACE("raised during the first write of an overshooting output");
    core::CancellationFlag flag;
    // A reading of -0.5 would bring a rewrite lowered by 0.75 dB, and the second reading is there
    // for it. With the flag raised, the loop has to stop after the first write.
    ScriptedWriter writer{input, {-0.5, -3.0}};
    writer.on_write = [&] { flag.raise(); };
    const auto outcome = writer.run(plan, &flag);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "Processing cancelled by user");
    EXPECT_EQ(writer.writes.size(), 1u);
  }
}

TEST(TruePeakFailureTest, NamesTheMeasurementAndTheCeiling) {
  struct Case {
    double measured;
    double ceiling;
    const char* message;
  };
  // Finite readings are printed with two decimals, so -0.234 becomes -0.23. NaN and infinities
  // share the text for a missing measurement, which names the ceiling alone.
  const Case cases[] = {
      {-0.234, -1.0,
       "Output verification failed: Output true-peak -0.23 dBTP exceeded permitted ceiling "
       "-1.00 dBTP"},
      {0.5, -0.5,
       "Output verification failed: Output true-peak 0.50 dBTP exceeded permitted ceiling -0.50 "
       "dBTP"},
      {std::numeric_limits<double>::quiet_NaN(), -1.5,
       "Output verification failed: Output true-peak measurement was missing or non-finite "
       "(ceiling -1.50 dBTP)"},
      {-std::numeric_limits<double>::infinity(), -2.0,
       "Output verification failed: Output true-peak measurement was missing or non-finite "
       "(ceiling -2.00 dBTP)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(true_peak_failure_error(c.measured, c.ceiling).message(), c.message);
  }
}

// ---------------------------------------------------------------------------------------------
// Outputs written by the external encoder (FFmpeg).

TEST(PipelineEncoderTest, LosslessReencodeThroughFfmpegReportsProgress) {
  const TempFolder dir;
  const fs::path source = dir / "source.flac";
  fs::copy_file(test::fixture("tone.flac"), source);
  const fs::path destination = dir / "out" / "out.flac";
  // Atomic, so the count stays valid if the encoder's progress is reported from a thread other
  // than the test's.
  std::atomic<std::size_t> reported_bytes{0};
  ProcessingHooks hooks;
  hooks.encoder_progress = std::make_shared<const media::EncodeProgressHook>(
      [&](std::uint32_t, std::size_t bytes) { reported_bytes = bytes; });
  core::ProcessingPlan plan = make_plan(destination, ProcessingPath::LosslessReencode,
                                        ProcessingMode::PreserveDynamics, -3.0);
  // With the target 3 dB under the source's own loudness, the applied -3 dB should land on it.
  plan.target_lufs = analyze(source).representative_dj_lufs.value_or(0.0) - 3.0;

  const auto result = process_track_with_hooks(plan, source, nullptr, hooks);

  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->actual_processing_method, "LosslessReencode");
  EXPECT_EQ(result->metadata_preservation, CheckStatus::Passed);
  EXPECT_EQ(result->frame_count_match, CheckStatus::Passed);
  EXPECT_EQ(result->sample_duration_output, 22050u);
  EXPECT_EQ(result->output_fingerprint, fingerprint(destination));
  EXPECT_EQ(result->target_deviation_compliant, CheckStatus::Passed);
  // The whole track went to the encoder, as f32 samples.
  EXPECT_EQ(reported_bytes.load(), 22050u * 2 * sizeof(float));
  EXPECT_EQ(test::entries_below(dir / "out"), std::set<std::string>{"out.flac"});
}

// Encoders that go wrong, stood in for by a script around the real ffmpeg. An output that
// cannot serve (tags lost, half its length, a hung encoder) is never committed and leaves no
// temporary file; one that is valid audio but misses its loudness is kept with the failed check.
// Tags the encoder wipes come back from the source (its comment block, its MP4 items), so the
// output is kept with its tags whole.
TEST(PipelineEncoderTest, FaultyEncoderOutputsAreFailedOrKeptWithTheirChecks) {
  // Looked up before the environment variable below points at the script; afterwards the lookup
  // could return the script itself.
  const auto real_ffmpeg = media::resolve_ffmpeg_executable();
  ASSERT_TRUE(real_ffmpeg.has_value());
  // An empty value makes FFmpeg drop the tag. Placed just before the output name, the options take
  // effect for the output file.
  constexpr const char* kWipe = "exec \"$REAL\" \"$@\" -metadata title= -metadata artist= \"$OUT\"";
  struct Case {
    const char* name;
    const char* source;  // fixture; the output takes its extension
    // Run in place of ffmpeg; $REAL is the real one, $OUT the output (its last argument) and
    // "$@" every other argument.
    const char* script;
    std::optional<std::string> error;             // none: committed
    CheckStatus deviation = CheckStatus::Passed;  // of a committed output
  };
  // The half-length row keeps 0.25 s, which is 11025 of 22050 frames at 44.1 kHz. The hanging row
  // sleeps far longer than the one-second limit, so the pipeline has to end it.
  const Case cases[] = {
      {"writes silence", "tone.flac", "exec \"$REAL\" \"$@\" -af volume=0 \"$OUT\"", std::nullopt,
       CheckStatus::Failed},
      {"wipes a FLAC's tags", "tone.flac", kWipe, std::nullopt},
      {"wipes an MP4's tags", "tone-alac.m4a", kWipe, std::nullopt},
      {"drops half the audio", "tone.flac", "exec \"$REAL\" \"$@\" -t 0.25 \"$OUT\"",
       "Output verification failed: Output length is wrong: 11025 frames where the source "
       "decoded to 22050 (250 ms shorter)"},
      {"stops reading its input", "tone.flac", "exec sleep 600",
       "Media I/O error: I/O error: FFmpeg made no progress for 1 s (it stopped reading its "
       "input or never finished its output) and was stopped"},
  };
  const TempFolder dir;
  // The limit is set outside any one call, so the old value is kept to be put back after the loop.
  // The 1000 ms chosen here appear as "1 s" in the expected error.
  const auto old_limit = media::encoder_stall_limit();
  media::set_encoder_stall_limit(std::chrono::milliseconds(1000));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = dir / c.name / "source" / c.source;
    fs::create_directories(source.parent_path());
    fs::copy_file(test::fixture(c.source), source);
    const double source_lufs = analyze(source).representative_dj_lufs.value_or(0.0);
    const fs::path ffmpeg = dir / c.name / "bin" / "ffmpeg";
    fs::create_directories(ffmpeg.parent_path());
    // The script takes the last argument as the output name and removes it from the list, so a row
    // can slip options in front of it. From "-i in.flac out.flac" it makes OUT=out.flac and "$@" =
    // "-i in.flac". The array slices need bash, not a plain sh.
    test::write_text(ffmpeg, "#!/bin/bash\nREAL='" + real_ffmpeg->string() +
                                 "'\nOUT=\"${@: -1}\"\nset -- \"${@:1:$#-1}\"\n" + c.script + "\n");
    fs::permissions(ffmpeg, fs::perms::owner_all);
    // Lasts for this pass of the loop, so the next row starts from the former environment.
    const lumetra::test::ScopedEnv variable(media::kFfmpegPathVariable, ffmpeg.string());
    const fs::path out = dir / c.name / "out";
    const std::string name = "out" + fs::path(c.source).extension().string();
    core::ProcessingPlan plan = make_plan(out / name, ProcessingPath::LosslessReencode,
                                          ProcessingMode::PreserveDynamics, 0.0);
    // With 0 dB applied, a sound encoder lands on the source's loudness. The silent output misses
    // it and fails the check, yet it is valid audio of the right length and is kept.
    plan.target_lufs = source_lufs;

    const auto result = process_track(plan, source, nullptr);

    if (c.error) {
      EXPECT_EQ(message_of(result), *c.error);
      EXPECT_TRUE(fs::is_empty(out)) << "neither the output nor its temporary file";
      continue;
    }
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(test::entries_below(out), std::set<std::string>{name});
    EXPECT_EQ(result->target_deviation_compliant, c.deviation);
    EXPECT_EQ(result->metadata_preservation, CheckStatus::Passed);
    EXPECT_EQ(result->frame_count_match, CheckStatus::Passed);
  }
  // Puts the former limit back, as the tests after this one rely on the normal waiting time.
  media::set_encoder_stall_limit(old_limit);
}

// The flag goes up while samples are on their way to FFmpeg, so the encoder has to be stopped and
// its partial file removed.
TEST(PipelineEncoderTest, CancelDuringEncodingLeavesNothing) {
  const TempFolder dir;
  const fs::path source = dir / "source.flac";
  fs::copy_file(test::fixture("tone.flac"), source);
  core::CancellationFlag flag;
  ProcessingHooks hooks;
  hooks.encoder_progress = std::make_shared<const media::EncodeProgressHook>(
      [&](std::uint32_t, std::size_t) { flag.raise(); });

  const auto result =
      process_track_with_hooks(make_plan(dir / "out" / "out.flac", ProcessingPath::LosslessReencode,
                                         ProcessingMode::PreserveDynamics, -3.0),
                               source, &flag, hooks);

  EXPECT_EQ(message_of(result), "Processing cancelled by user");
  EXPECT_TRUE(fs::is_empty(dir / "out"));
}

// Re-encoding may change an MP3's length, and the test accepts both outcomes. What it insists on
// is that the record agrees with itself: equal lengths pass without a note, different lengths give
// a warning that names both counts.
TEST(PipelineEncoderTest, LossyReencodeOfAnMp3NotesTheReencode) {
  const TempFolder dir;
  const fs::path source = dir / "source.mp3";
  fs::copy_file(test::fixture("tone.mp3"), source);
  const fs::path destination = dir / "out" / "out.mp3";

  const auto result = process_track(
      make_plan(destination, ProcessingPath::LossyReencode, ProcessingMode::PreserveDynamics, -3.0),
      source, nullptr);

  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->actual_processing_method, "LossyReencode");
  const auto& w = result->warnings;
  EXPECT_NE(std::find(w.begin(), w.end(),
                      "Lossy audio format was re-encoded; original dynamics preserved."),
            w.end());
  const bool same_length = result->sample_duration_source == result->sample_duration_output;
  EXPECT_EQ(result->frame_count_match,
            same_length ? CheckStatus::Passed : CheckStatus::PassedWithWarnings);
  if (!same_length) {
    EXPECT_NE(std::find(w.begin(), w.end(),
                        "Sample duration discrepancy: source " +
                            std::to_string(result->sample_duration_source) + " frames, output " +
                            std::to_string(result->sample_duration_output) + " frames"),
              w.end());
  }
  EXPECT_TRUE(fs::exists(destination));
}

// An AAC stream in a file named ".mp3" cannot take the frame-gain path, whatever the plan says:
// it is decoded, gained and re-encoded, and the record says so.
TEST(PipelineEncoderTest, FrameGainPlanForAnAacStreamNamedMp3Reencodes) {
  // The name says MP3 but the stream does not, so the choice of path has to rest on the content.
  const TempFolder dir;
  const fs::path source = dir / "source.mp3";
  fs::copy_file(test::fixture("aac-named.mp3"), source);
  const fs::path destination = dir / "out" / "out.mp3";

  core::ProcessingPlan plan = make_plan(destination, ProcessingPath::LossyFrameGain,
                                        ProcessingMode::PreserveDynamics, -6.0);
  plan.predicted_output_true_peak_dbtp = analyze(source).true_peak_dbtp.value_or(0.0) - 6.0;
  const auto result = process_track(plan, source, nullptr);

  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->actual_processing_method, "LossyReencode");
  const auto& w = result->warnings;
  // The note about a lossless gain must be absent, since it would describe work that was not done.
  EXPECT_EQ(
      std::find(w.begin(), w.end(), "Lossless bitstream frame gain applied without re-encoding."),
      w.end());
  EXPECT_NE(std::find(w.begin(), w.end(),
                      "Lossy audio format was re-encoded; original dynamics preserved."),
            w.end());
  // The gain was really applied.
  const auto source_lufs = analyze(source).integrated_lufs;
  ASSERT_TRUE(source_lufs && result->output_integrated_lufs);
  // Half a dB is allowed, because decoding and encoding again with another lossy codec shifts the
  // loudness slightly.
  EXPECT_NEAR(*result->output_integrated_lufs - *source_lufs, -6.0, 0.5);
  auto written = media::AudioStreamDecoder::open(destination);
  ASSERT_TRUE(written) << written.error().message();
  // Confirms that the output now holds what its name promises, rather than a copy of the AAC
  // stream.
  EXPECT_TRUE(written->is_mpeg_layer3());
}

// A FLAC with 4 KiB of damage in the middle loses a packet on both sides: the counts match each
// other, but the record says how much audio is missing and the source's analysis warns too.
TEST(PipelineTest, DamagedSourceAudioIsReportedInTheFrameCountCheck) {
  const TempFolder dir;
  const fs::path source = dir / "damaged.flac";
  auto bytes = test::read_bytes(test::fixture("noise.flac"));
  // Keeps the damaged stretch inside the file: it starts at the middle and is 4 KiB long.
  ASSERT_GT(bytes.size(), 64 * 1024u);
  for (std::size_t i = 0; i < 4096; ++i) {
    // A fixed formula gives the same damage on every run: the first bytes are 13 and 252, then on
    // through a varied pattern.
    bytes[bytes.size() / 2 + i] = static_cast<std::byte>((i * 7919 + 13) & 0xFF);
  }
  {
    std::FILE* out = std::fopen(source.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
    // Closed before the analysis starts, so the whole file has reached the disk by then.
    std::fclose(out);
  }
  // Three seconds at 44.1 kHz, 132300 frames, which is the length of the undamaged fixture.
  const std::uint64_t declared = 3 * 44100;

  ::testing::internal::CaptureStderr();
  const core::AnalysisResult source_analysis = analyze(source);
  const auto result = process_track(make_plan(dir / "out" / "out.wav", ProcessingPath::PcmRewrite,
                                              ProcessingMode::PreserveDynamics, -3.0),
                                    source, nullptr);
  ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(result) << result.error().message();
  // Also protects the subtraction further down, which is unsigned and would wrap round if more
  // frames were decoded than declared.
  ASSERT_LT(result->sample_duration_source, declared);
  EXPECT_EQ(result->sample_duration_output, result->sample_duration_source);
  EXPECT_EQ(result->output_decodable, CheckStatus::Passed);
  // Source and output agree with each other, but a damaged source keeps the check from being a
  // plain Passed.
  EXPECT_EQ(result->frame_count_match, CheckStatus::PassedWithWarnings);
  EXPECT_EQ(result->verification_status, core::VerificationStatus::PassedWithWarnings);
  const auto damage =
      std::find_if(result->warnings.begin(), result->warnings.end(),
                   [](const std::string& w) { return w.starts_with("Source audio damaged: "); });
  ASSERT_NE(damage, result->warnings.end());
  // Converts the lost frames to milliseconds: 4096 missing frames would be 92.9 ms, reported as
  // 93.
  const long long missing_ms = std::llround(
      static_cast<double>(declared - result->sample_duration_source) * 1000.0 / 44100.0);
  EXPECT_TRUE(damage->starts_with("Source audio damaged: " + std::to_string(missing_ms) +
                                  " ms skipped in "))
      << *damage;
  const auto& analysis_warnings = source_analysis.warnings;
  EXPECT_NE(std::find(analysis_warnings.begin(), analysis_warnings.end(), *damage),
            analysis_warnings.end());
}

// FFmpeg's ebur128 filter's true peak of `path` (it oversamples to 192 kHz), in dBTP.
double ffmpeg_true_peak(const fs::path& path) {
  // FFmpeg prints its summary on the error stream, so that is merged into the pipe. The path is
  // put in single quotes and must not contain one itself.
  const std::string command = "ffmpeg -nostdin -hide_banner -i '" + path.string() +
                              "' -af ebur128=peak=true -f null - 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    // NaN fails the caller's comparison as well, so the missing reading cannot pass for a low
    // peak.
    return std::numeric_limits<double>::quiet_NaN();
  }
  std::string output;
  char buffer[4096];
  while (const std::size_t count = std::fread(buffer, 1, sizeof buffer, pipe)) {
    output.append(buffer, count);
  }
  ::pclose(pipe);
  // Searches from the end for the last "True peak:" heading and then for the "Peak:" line under
  // it. The heading does not match the second search, because its "peak" is written in small
  // letters.
  const std::size_t summary = output.rfind("True peak:");
  const std::size_t peak = output.find("Peak:", summary == std::string::npos ? 0 : summary);
  if (summary == std::string::npos || peak == std::string::npos) {
    ADD_FAILURE() << "no true-peak summary in:\n" << output;
    return std::numeric_limits<double>::quiet_NaN();
  }
  // Skips the five characters of "Peak:"; `stod` passes over the blanks that follow and stops at
  // the unit.
  return std::stod(output.substr(peak + 5));
}

// Hard-clipped noise planned to land 0.1 dB under the ceiling by the 4x reading peaks well above
// it between the 4x points. The fine reading catches that and the output is written again
// quieter, just enough for the fine reading, the 4x reading and FFmpeg's reading to hold the
// ceiling.
TEST(PipelineTest, CeilingHoldsByTheFineReading) {
  const TempFolder dir;
  const fs::path source = dir / "clipped.wav";
  fs::copy_file(test::fixture("clipped.wav"), source);
  const auto source_peak = analyze(source).true_peak_dbtp;
  ASSERT_TRUE(source_peak);
  // Aims the 4x reading at -1.1 dBTP: a source read at 0.5 dBTP gets -1.6 dB.
  const double gain = kCeilingDbtp - 0.1 - *source_peak;
  const fs::path destination = dir / "out" / "out.wav";

  const auto result = process_track(
      make_plan(destination, ProcessingPath::PcmRewrite, ProcessingMode::PreserveDynamics, gain),
      source, nullptr);

  ASSERT_TRUE(result) << result.error().message();
  ASSERT_TRUE(result->output_true_peak_dbtp && result->output_fine_true_peak_dbtp);
  EXPECT_LE(*result->output_true_peak_dbtp, kCeilingDbtp);
  EXPECT_LE(*result->output_fine_true_peak_dbtp, kCeilingDbtp);
  // Just under it: the rewrite is lowered by the excess and 0.01 dB, not by a wide margin.
  EXPECT_GT(*result->output_fine_true_peak_dbtp, kCeilingDbtp - 0.05);
  // Looking at more points between the samples finds peaks at least as high as the 4x reading
  // does.
  EXPECT_GE(*result->output_fine_true_peak_dbtp, *result->output_true_peak_dbtp);
  EXPECT_LE(ffmpeg_true_peak(destination), kCeilingDbtp);
  const auto& w = result->warnings;
  // Shows that the ceiling was reached by a second, quieter write and not because the first one
  // happened to hold it.
  EXPECT_NE(std::find_if(w.begin(), w.end(),
                         [](const std::string& text) {
                           return text.starts_with("INTER_SAMPLE_PEAK_COMPENSATED:");
                         }),
            w.end());
}

TEST(PipelineTest, LimitedOutputsWritingFigureMovesThroughBothOfItsPasses) {
  // The limiter reads the track once and the write reads it again: the writing stage's figure
  // never goes back, and it is only complete when the write is.
  const TempFolder dir;
  const fs::path source = dir / "tone16.wav";
  fs::copy_file(test::fixture("tone16.wav"), source);
  core::ProcessingPlan plan = make_plan(dir / "out" / "out.wav", ProcessingPath::PcmRewrite,
                                        ProcessingMode::MatchTarget, 12.0);
  // With no headroom, the 12 dB plan needs the limiter, and with it the extra pass over the
  // source.
  plan.gain_achievable_without_limiting_db = 0.0;
  std::vector<double> writing;
  ProcessingHooks hooks;
  hooks.on_stage_progress = [&](ProcessingStage stage, std::optional<double> fraction) {
    // Reports without a figure are left out, and so are those of the other stages.
    if (stage == ProcessingStage::Writing && fraction) {
      writing.push_back(*fraction);
    }
  };

  const auto result = process_track_with_hooks(plan, source, nullptr, hooks);

  ASSERT_TRUE(result) << result.error().message();
  // Makes sure that the limiter really ran; without it there would be a single pass and nothing to
  // test.
  ASSERT_NE(std::ranges::find_if(result->warnings,
                                 [](const std::string& line) {
                                   return line.starts_with("True-peak lookahead limiter applied");
                                 }),
            result->warnings.end());
  ASSERT_FALSE(writing.empty());
  EXPECT_TRUE(std::ranges::is_sorted(writing)) << "the writing figure went back";
  EXPECT_EQ(writing.back(), 1.0);
  // The halfway mark is where the limiter's pass hands over to the write, so it has to be reported
  // exactly.
  EXPECT_NE(std::ranges::find(writing, 0.5), writing.end()) << "the limiter's pass is one half";
}

TEST(PipelineTest, FrameGainMeasuresTheOutputWhileCountingTheSourceOnTheCallersHooks) {
  // The output is measured on a helper thread while the source is decoded to count its frames;
  // the hooks still run on the caller's thread, stage after stage, and the measurement is that
  // of the whole committed output.
  const TempFolder dir;
  const fs::path source = dir / "noise.mp3";
  // The source is made by FFmpeg from the noise fixture, which gives a longer and less regular
  // signal than the tone files.
  ASSERT_EQ(std::system(("ffmpeg -nostdin -hide_banner -loglevel error -y -i '" +
                         test::fixture("noise.flac").string() + "' -c:a libmp3lame -b:a 128k '" +
                         source.string() + "'")
                            .c_str()),
            0);
  const fs::path destination = dir / "out" / "out.mp3";
  struct Report {
    ProcessingStage stage;
    std::optional<double> fraction;
    std::thread::id thread;
  };
  // Filled without a lock, which is sound as long as the hooks run on this thread; the loop below
  // checks exactly that.
  std::vector<Report> reports;
  ProcessingHooks hooks;
  hooks.on_stage_progress = [&](ProcessingStage stage, std::optional<double> fraction) {
    reports.push_back({stage, fraction, std::this_thread::get_id()});
  };

  const auto result =
      process_track_with_hooks(make_plan(destination, ProcessingPath::LossyFrameGain,
                                         ProcessingMode::PreserveDynamics, -3.0),
                               source, nullptr, hooks);

  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->actual_processing_method, "LosslessMp3FrameGain");
  EXPECT_EQ(result->output_fingerprint, fingerprint(destination));
  const core::AnalysisResult measured = analyze(destination);
  EXPECT_EQ(result->output_integrated_lufs, measured.integrated_lufs);
  EXPECT_EQ(result->output_true_peak_dbtp, measured.true_peak_dbtp);
  EXPECT_EQ(result->sample_duration_output, result->sample_duration_source);
  // More than two seconds of audio, so the measurement and the count have some work to do side by
  // side.
  EXPECT_GT(result->sample_duration_output, 44100u * 2);
  std::vector<ProcessingStage> order;
  std::vector<double> verifying;
  for (const Report& report : reports) {
    EXPECT_EQ(report.thread, std::this_thread::get_id());
    // Repeated reports of one stage are folded into a single entry. A return to an earlier stage
    // would add another entry and fail the comparison below.
    if (order.empty() || order.back() != report.stage) {
      order.push_back(report.stage);
    }
    if (report.stage == ProcessingStage::Verifying) {
      // During this stage a report has to carry a figure, and the next line reads it.
      ASSERT_TRUE(report.fraction.has_value());
      verifying.push_back(*report.fraction);
    }
  }
  EXPECT_EQ(order, (std::vector{ProcessingStage::Writing, ProcessingStage::Decoding,
                                ProcessingStage::Verifying}));
  ASSERT_GE(verifying.size(), 2u);
  EXPECT_EQ(verifying.front(), 0.0);
  EXPECT_EQ(verifying.back(), 1.0);
  EXPECT_TRUE(std::ranges::is_sorted(verifying));
}

// Covers a lossless and a lossy stream in the same container. The figures in the record are
// compared with a new measurement of the file, and the source's fingerprint is taken before and
// after.
TEST(PipelineEncoderTest, M4aSourcesReencodeWithTheirTagsAndAnIndependentMeasurement) {
  struct Case {
    const char* fixture;
    ProcessingPath path;
    ProcessingMode mode;
    const char* method;
  };
  const Case cases[] = {
      {"tone-alac.m4a", ProcessingPath::LosslessReencode, ProcessingMode::PreserveDynamics,
       "LosslessReencode"},
      {"tone-aac.m4a", ProcessingPath::LossyReencode, ProcessingMode::PreserveDynamics,
       "LossyReencode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    const TempFolder dir;
    const fs::path source = dir / "source.m4a";
    fs::copy_file(test::fixture(c.fixture), source);
    const std::string source_print = fingerprint(source);
    const fs::path destination = dir / "out" / "out.m4a";
    core::ProcessingPlan plan = make_plan(destination, c.path, c.mode, -2.0);
    const core::AnalysisResult source_analysis = analyze(source);
    // Follows the applied -2 dB, so a correct output misses the target by codec rounding at most
    // and stays inside the 0.5 dB checked below.
    plan.target_lufs = source_analysis.representative_dj_lufs.value_or(0.0) - 2.0;
    plan.predicted_output_true_peak_dbtp = source_analysis.true_peak_dbtp.value_or(0.0) - 2.0;

    const auto result = process_track(plan, source, nullptr);

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->actual_processing_method, c.method);
    EXPECT_EQ(result->metadata_preservation, CheckStatus::Passed);
    EXPECT_EQ(result->output_fingerprint, fingerprint(destination));
    const core::AnalysisResult measured = analyze(destination);
    EXPECT_EQ(result->output_integrated_lufs, measured.integrated_lufs);
    EXPECT_EQ(result->output_true_peak_dbtp, measured.true_peak_dbtp);
    ASSERT_TRUE(result->target_difference_db.has_value());
    EXPECT_LT(std::abs(*result->target_difference_db), 0.5);
    EXPECT_EQ(fingerprint(source), source_print) << "the source is only read";
    EXPECT_EQ(test::entries_below(dir / "out"), std::set<std::string>{"out.m4a"});
  }
}

// A cover FFmpeg can neither copy nor convert does not stop a re-encode: the output is written
// without it, keeps the other tags, and the record says the picture was left out.
TEST(PipelineEncoderTest, CoverThatCannotBeCarriedOverIsLeftOutWithAWarning) {
  // FFmpeg can neither copy nor convert the picture. MP3 and FLAC outputs get the source's own
  // tag back after the encode, the picture with it, byte for byte; an M4A output is left without
  // it, with a warning.
  struct Case {
    const char* extension;
    ProcessingPath path;
    const char* method;
    // Decides three expectations at once: whether the warning appears, how the metadata check
    // ends, and whether the output's tags include a picture.
    bool cover_kept;
  };
  const Case cases[] = {
      {".mp3", ProcessingPath::LossyReencode, "LossyReencode", true},
      {".flac", ProcessingPath::LosslessReencode, "LosslessReencode", true},
      {".m4a", ProcessingPath::LossyReencode, "LossyReencode", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extension);
    const TempFolder dir;
    const fs::path source = dir / (std::string("source") + c.extension);
    fs::copy_file(test::fixture(std::string("broken-cover") + c.extension), source);
    const fs::path destination = dir / "out" / (std::string("out") + c.extension);

    const auto result = process_track(
        make_plan(destination, c.path, ProcessingMode::PreserveDynamics, -2.0), source, nullptr);

    // Records the failure and goes on, so trouble with one container does not hide the results for
    // the others.
    if (!result) {
      ADD_FAILURE() << result.error().message();
      continue;
    }
    EXPECT_EQ(result->actual_processing_method, c.method);
    const auto& w = result->warnings;
    // The search result is compared with the flag, so the warning has to be absent when the cover
    // was kept as well as present when it was lost.
    EXPECT_EQ(std::find(w.begin(), w.end(),
                        "Cover picture could not be carried over; the output was written "
                        "without it") != w.end(),
              !c.cover_kept);
    EXPECT_EQ(result->metadata_preservation,
              c.cover_kept ? CheckStatus::Passed : CheckStatus::PassedWithWarnings);
    EXPECT_EQ(result->verification_status, core::VerificationStatus::PassedWithWarnings);
    const auto tags = metadata::read_metadata(destination);
    ASSERT_TRUE(tags) << tags.error().message();
    EXPECT_EQ(tags->title, "Tone");
    EXPECT_EQ(tags->artist, "Lumetra");
    EXPECT_EQ(tags->has_cover_art, c.cover_kept);
    if (c.cover_kept) {
      // The hash covers the picture's bytes, so a converted or cut picture would not pass for the
      // source's own.
      EXPECT_EQ(tags->artwork_hash, metadata::read_metadata(source).value().artwork_hash);
    }
    EXPECT_EQ(test::entries_below(dir / "out"), std::set<std::string>{destination.filename()});
  }
}

// ---------------------------------------------------------------------------------------------
// Serato's stored auto-gain: gone from every output, kept in the source.

TEST(PipelineSeratoTest, EveryOutputDropsTheAutoGainAndKeepsTheRest) {
  using lumetra::test::geob_body;
  using lumetra::test::id3_frame;
  using lumetra::test::id3_tag;
  using lumetra::test::id3_text;
  // A second object of the same frame type, which must survive. It shows that the removal goes by
  // the object's description and not by its type.
  const lumetra::test::Id3Bytes markers =
      id3_frame("GEOB", geob_body("Serato Markers2", lumetra::test::id3_bytes("\x01\x01markers")));
  const lumetra::test::Id3Bytes autotags =
      id3_frame("GEOB", geob_body("Serato Autotags", test::kSeratoAutotagsBody));
  const lumetra::test::Id3Bytes tag = id3_tag({id3_frame("TIT2", id3_text("Tone")), autotags,
                                               id3_frame("TPE1", id3_text("Lumetra")), markers},
                                              64);
  // The same tag as the output must hold it: the object's bytes become padding.
  const lumetra::test::Id3Bytes kept_tag = id3_tag(
      {id3_frame("TIT2", id3_text("Tone")), id3_frame("TPE1", id3_text("Lumetra")), markers},
      64 + autotags.size());

  std::vector<std::byte> mp3 = test::read_bytes(test::fixture("tone.mp3"));
  // The fixture's own tag goes first, so the prepared one is the only ID3v2 tag at the front of
  // the file.
  mp3.erase(mp3.begin(), mp3.begin() + static_cast<std::ptrdiff_t>(media::skip_id3v2_tags(mp3)));
  mp3.insert(mp3.begin(), tag.begin(), tag.end());

  struct Case {
    const char* name;
    std::string extension;
    std::vector<std::byte> source;
    ProcessingPath path;
  };
  const Case cases[] = {
      {"MP3 frame gain", "mp3", mp3, ProcessingPath::LossyFrameGain},
      {"WAV id3 chunk", "wav",
       test::with_chunk(test::read_bytes(test::fixture("tone16.wav")), "id3 ", tag, false),
       ProcessingPath::PcmRewrite},
      {"AIFF ID3 chunk", "aiff",
       test::with_chunk(test::read_bytes(test::fixture("tone.aiff")), "ID3 ", tag, true),
       ProcessingPath::LosslessReencode},
      {"FLAC comment", "flac", test::read_bytes(test::fixture("tone-serato.flac")),
       ProcessingPath::LosslessReencode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempFolder dir;
    const fs::path source = dir / ("source." + c.extension);
    test::write_bytes(source, c.source);
    // Makes sure that the prepared source really holds the value, so the check for its absence in
    // the output means something.
    ASSERT_EQ(metadata::read_serato_auto_gain(source).value(), -3.256);
    const fs::path destination = dir / "out" / ("out." + c.extension);

    const auto result = process_track(
        make_plan(destination, c.path, ProcessingMode::PreserveDynamics, -3.0), source, nullptr);

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(test::read_bytes(source), c.source) << "the source is only read";
    EXPECT_EQ(metadata::read_serato_auto_gain(destination).value(), std::nullopt);
    // The note has to be the last warning, after any about loudness or re-encoding, and it quotes
    // the value that was removed.
    EXPECT_EQ(result->warnings.back(), "Removed stale Serato auto-gain (-3.256 dB)");
    EXPECT_EQ(metadata::read_metadata(destination).value().title, "Tone");
    // Byte equality of the tag is checked on the frame-gain path alone, where the tag is edited in
    // place. The other paths write a new file around it.
    if (c.path == ProcessingPath::LossyFrameGain) {
      const std::vector<std::byte> output = test::read_bytes(destination);
      ASSERT_GE(output.size(), kept_tag.size());
      EXPECT_EQ(std::vector<std::byte>(output.begin(), output.begin() + kept_tag.size()), kept_tag);
    }
  }

  // Without the object there is no note.
  const TempFolder dir;
  const auto plain = process_track(make_plan(dir / "out.flac", ProcessingPath::LosslessReencode,
                                             ProcessingMode::PreserveDynamics, -3.0),
                                   test::fixture("tone.flac"), nullptr);
  ASSERT_TRUE(plain) << plain.error().message();
  for (const std::string& warning : plain->warnings) {
    EXPECT_FALSE(warning.starts_with("Removed stale Serato")) << warning;
  }
}

// The three text chunks come back as title, artist and comment, although the source carries them
// outside any ID3 tag.
TEST(PipelineTagTest, AiffTextChunksAreCarriedIntoTheOutput) {
  const TempFolder dir;
  const fs::path source = dir / "source.aiff";
  std::vector<std::byte> bytes = test::read_bytes(test::fixture("tone.aiff"));
  // Each call takes the bytes over and returns them with one more chunk, so the chunks are added
  // one after another to the same file image.
  bytes = test::with_chunk(std::move(bytes), "NAME", lumetra::test::id3_bytes("Night Drive"), true);
  bytes = test::with_chunk(std::move(bytes), "AUTH", lumetra::test::id3_bytes("Someone"), true);
  bytes = test::with_chunk(std::move(bytes), "ANNO", lumetra::test::id3_bytes("Warm-up"), true);
  test::write_bytes(source, bytes);
  const fs::path destination = dir / "out" / "out.aiff";

  const auto result = process_track(make_plan(destination, ProcessingPath::LosslessReencode,
                                              ProcessingMode::PreserveDynamics, -3.0),
                                    source, nullptr);

  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->metadata_preservation, CheckStatus::Passed);
  const core::MetadataSummary output = metadata::read_metadata(destination).value();
  EXPECT_EQ(output.title, "Night Drive");
  EXPECT_EQ(output.artist, "Someone");
  EXPECT_EQ(output.comment, "Warm-up");
  EXPECT_EQ(test::read_bytes(source), bytes);
}

TEST(PipelineTest, AacInMp4TakesTheLosslessGainOnlyWhenEveryUnitWalks) {
  // AAC-LC gets the bitstream gain: same length, same timing, tags kept, loudness moved by
  // whole steps; AAC Main (prediction) and HE-AAC are re-encoded with the reason in the warnings.
  struct Case {
    const char* name;
    const char* options;
    // True for the row whose file is written as plain AAC-LC and then altered to announce itself
    // as HE-AAC.
    bool signal_sbr;  // raise the SBR flag of the config's backward-compatible extension
    const char* method;
    const char* warning;
  };
  const Case cases[] = {
      {"lc", "-b:a 256k", false, "LosslessAacFrameGain",
       "Lossless bitstream frame gain applied without re-encoding."},
      {"main", "-b:a 192k -profile:a aac_main -aac_pred 1", false, "LossyReencode",
       "AAC gain (lossless) not possible, re-encoded instead: AAC Main"},
      // FFmpeg writes the extension with the flag clear (12 10 56 e5 00 for 44.1 kHz stereo);
      // set, with an 88.2 kHz extension rate, FFmpeg decodes the stream as HE-AAC.
      {"he", "-b:a 128k", true, "LossyReencode",
       "AAC gain (lossless) not possible, re-encoded instead: HE-AAC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempFolder dir;
    const fs::path source = dir / (std::string(c.name) + ".m4a");
    ASSERT_EQ(
        std::system(("ffmpeg -nostdin -hide_banner -loglevel error -y -i '" +
                     test::fixture("noise.flac").string() + "' -c:a aac " + c.options +
                     " -metadata title=Kept -metadata artist=Someone '" + source.string() + "'")
                        .c_str()),
        0);
    if (c.signal_sbr) {
      std::vector<std::byte> bytes = test::read_bytes(source);
      // The decoder configuration as FFmpeg writes it for this source. Searching for all five
      // bytes keeps the edit away from audio data that happens to share a few of them.
      const std::vector<std::byte> clear = {std::byte{0x12}, std::byte{0x10}, std::byte{0x56},
                                            std::byte{0xE5}, std::byte{0x00}};
      const auto at = std::ranges::search(bytes, clear);
      ASSERT_FALSE(at.empty()) << "no backward-compatible SBR extension in the config";
      // In bits 0x88 is 1 0001 000: the flag is set, the next four bits are rate index 1 for 88.2
      // kHz, and the rest is filling. The length stays the same, so no box size in the file needs
      // changing.
      at[4] = std::byte{0x88};
      test::write_bytes(source, bytes);
    }
    // Measured after the edit, so both readings are of the stream as a decoder now understands it.
    const core::AnalysisResult before = analyze(source);
    const fs::path destination = dir / "out" / (std::string(c.name) + ".m4a");
    const auto result = process_track(make_plan(destination, ProcessingPath::LossyFrameGain,
                                                ProcessingMode::PreserveDynamics, -4.5),
                                      source, nullptr);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->actual_processing_method, c.method);
    EXPECT_NE(
        std::ranges::find_if(result->warnings,
                             [&](const std::string& line) { return line.starts_with(c.warning); }),
        result->warnings.end())
        << testing::PrintToString(result->warnings);
    EXPECT_EQ(result->metadata_preservation, core::CheckStatus::Passed);
    ASSERT_TRUE(before.integrated_lufs && result->output_integrated_lufs);
    // The exact checks hold for the lossless path. A re-encode may differ in length and file size.
    if (std::string_view(c.method) == "LosslessAacFrameGain") {
      EXPECT_EQ(result->sample_duration_output, result->sample_duration_source);
      EXPECT_EQ(result->timing_alignment, core::CheckStatus::Passed);
      EXPECT_EQ(result->alignment_offset_frames, 0);
      // The gain is changed inside fields that keep their width, so the file does not grow or
      // shrink by a byte.
      EXPECT_EQ(fs::file_size(destination), fs::file_size(source));
      // The planned -4.5 dB is rounded to whole steps of about 1.505 dB: -4.5 / 1.505 is -2.99, so
      // three steps down, about -4.52 dB.
      EXPECT_NEAR(*result->output_integrated_lufs - *before.integrated_lufs,
                  -3 * core::kFrameGainStepDb, 0.02);
    }
  }
}

TEST(PipelineTest, AacGainOfALongTrackReadsWhatDecodingItInOnePieceReads) {
  // A track long enough to be decoded in stretches where the machine has the cores (its source
  // and its output alike), with noise substitution in many units: every figure of the
  // verification is the one a measurement decoding the output in one piece reads.
  const TempFolder dir;
  const fs::path source = dir / "long.m4a";
  // The fixed seed makes the noise repeatable, and 45 seconds at a low bit rate give a long track
  // with many units.
  lumetra::test::run_command(
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
      "\"anoisesrc=d=45:c=pink:r=44100:a=0.3:seed=7,lowpass=f=9000\" -ac 2 -c:a aac -b:a 64k '" +
      source.string() + "'");
  const fs::path destination = dir / "out" / "long.m4a";
  const auto result = process_track(make_plan(destination, ProcessingPath::LossyFrameGain,
                                              ProcessingMode::PreserveDynamics, -4.5),
                                    source, nullptr);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->actual_processing_method, "LosslessAacFrameGain");
  // Reads the finished output in a single call, with the plans' ceiling of -1 dBTP as the level
  // for the fine reading. The comparisons below are exact, so splitting the work may not change
  // even the last digit.
  const auto whole = analyzer::measure_file_cancellable(destination, nullptr, -1.0);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(result->sample_duration_output, whole->frames);
  EXPECT_EQ(result->sample_duration_source, whole->frames);
  EXPECT_EQ(result->output_integrated_lufs, whole->analysis.integrated_lufs);
  EXPECT_EQ(result->output_representative_dj_lufs, whole->analysis.representative_dj_lufs);
  EXPECT_EQ(result->output_sample_peak_dbfs, whole->analysis.sample_peak_dbfs);
  EXPECT_EQ(result->output_true_peak_dbtp, whole->analysis.true_peak_dbtp);
  EXPECT_EQ(result->output_fine_true_peak_dbtp, whole->fine_true_peak_dbtp);
  EXPECT_EQ(result->timing_alignment, core::CheckStatus::Passed);
  EXPECT_EQ(result->alignment_offset_frames, 0);
}

}  // namespace
}  // namespace lumetra::processor

// A mono source is planned and verified as a DJ mixer plays it, on both channels: its
// measurement is that of its own stereo copy (the same signal on both sides, made by ffmpeg), the
// output lands on the target by that measure, and the note says how it was measured without
// turning the result into a warning.
namespace lumetra::processor {
namespace {

// Compares a mono file with a stereo file that carries the same signal on both sides, then
// processes the mono one and checks its loudness against the target.
TEST(PipelineTest, MonoSourcesArePlannedAndVerifiedAsDualMono) {
  const TempFolder dir;
  // Quoted for the shell, which needs this should the temporary path contain blanks.
  const std::string quoted = "'" + dir.path().string() + "'";
  lumetra::test::run_command(
      "cd " + quoted +
      " && ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
      "anoisesrc=color=brown:amplitude=0.2:duration=4:seed=9 -ac 1 -c:a "
      "pcm_s16le mono.wav && ffmpeg -nostdin -hide_banner -loglevel error "
      "-y -i mono.wav -af pan='stereo|c0=c0|c1=c0' -c:a pcm_s16le both-sides.wav");
  const core::AnalysisResult mono = analyze(dir / "mono.wav");
  const core::AnalysisResult stereo = analyze(dir / "both-sides.wav");
  ASSERT_TRUE(mono.representative_dj_lufs && stereo.representative_dj_lufs);
  // Lets two readings that differ by 0.01 pass even when floating-point subtraction makes the
  // difference slightly larger than that.
  EXPECT_NEAR(*mono.representative_dj_lufs, *stereo.representative_dj_lufs, 0.011);
  EXPECT_NEAR(*mono.integrated_lufs, *stereo.integrated_lufs, 0.011);
  EXPECT_EQ(mono.warnings, std::vector<std::string>{analyzer::kDualMonoNote});

  const double target = -14.0;
  core::ProcessingPlan plan =
      make_plan(dir / "out" / "mono.wav", ProcessingPath::PcmRewrite,
                ProcessingMode::PreserveDynamics, target - *mono.representative_dj_lufs);
  plan.target_lufs = target;
  const auto result = process_track(plan, dir / "mono.wav", nullptr);
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_TRUE(result->output_representative_dj_lufs);
  EXPECT_NEAR(*result->output_representative_dj_lufs, target, 0.05);
  EXPECT_EQ(result->target_deviation_compliant, CheckStatus::Passed);
  // Passed although the warnings are not empty: the dual-mono note informs without lowering the
  // status, unlike the frame-gain note in the path tests.
  EXPECT_EQ(result->verification_status, core::VerificationStatus::Passed);
  EXPECT_EQ(result->warnings, std::vector<std::string>{analyzer::kDualMonoNote});
}

}  // namespace
}  // namespace lumetra::processor
