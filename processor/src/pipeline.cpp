#include "processor/pipeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "analyzer/analyze.hpp"
#include "audio-core/planning.hpp"
#include "audio-core/text.hpp"
#include "length_check.hpp"
#include "media-io/decoder.hpp"
#include "media-io/mp3_gain.hpp"
#include "media-io/output_writer.hpp"
#include "media-io/probe.hpp"
#include "output_files.hpp"
#include "processor/limiter.hpp"

namespace lumetra::processor {
namespace {

namespace fs = std::filesystem;

// How far the measured true peak may lie above the ceiling (dB): the measurement's rounding
// and the requantisation of the written samples.
constexpr double kCeilingToleranceDb = 0.05;
// Overshoot recovery of lossy re-encodes: rewrites after the first write, the smallest and the
// extra step of compensation, and the most compensation ever applied (all dB).
constexpr int kMaxRecoveryAttempts = 2;
constexpr double kMinOvershootDb = 0.05;
constexpr double kCompensationMarginDb = 0.25;
constexpr double kMaxCompensationDb = 4.0;
// The loudness an output without a measurable representative loudness counts as (LUFS).
constexpr double kSilentLufs = -70.0;

// A fingerprint read stopped by the cancel flag is the user's cancellation, not an I/O failure.
ProcessorError io_error(std::error_code error) {
  if (error == std::errc::operation_canceled) {
    return ProcessorError::cancelled();
  }
  return {ProcessorError::Io{error}};
}

// The media layer's Cancelled is the caller's flag: it becomes our own Cancelled.
ProcessorError media_error(media::MediaIoError error) {
  if (std::holds_alternative<media::MediaIoError::Cancelled>(error.kind)) {
    return ProcessorError::cancelled();
  }
  return {ProcessorError::MediaIo{std::move(error)}};
}

ProcessorError analyzer_error(analyzer::AnalyzerError error) {
  if (std::holds_alternative<analyzer::AnalyzerError::Cancelled>(error.kind)) {
    return ProcessorError::cancelled();
  }
  return {ProcessorError::Analyzer{std::move(error)}};
}

std::unexpected<ProcessorError> cancelled() {
  return std::unexpected(ProcessorError::cancelled());
}

ProcessorError same_path(const fs::path& source_path) {
  return {ProcessorError::SamePath{"Destination path resolves to source file: " +
                                   core::path_lossy(source_path)}};
}

ProcessorError destination_exists(const fs::path& destination) {
  return {ProcessorError::DestinationExists{destination}};
}

// Whether anything, a dangling symbolic link included, has the name `path`.
std::expected<bool, std::error_code> entry_exists(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (status.type() == fs::file_type::not_found) {
    return false;
  }
  if (error) {
    return std::unexpected(error);
  }
  return true;
}

// How far (dB) a written output lies above what the ceiling allows, by the larger of its two
// readings; 0 or less when it is within. The 4x reading counts only for a lossy re-encode (with
// the measurement tolerance): other paths are exact by the 4x meter. The fine reading counts for
// every path, against the ceiling itself.
double overshoot_db(double true_peak, std::optional<double> fine_true_peak, double ceiling,
                    bool lossy) {
  double excess = lossy && true_peak > ceiling + kCeilingToleranceDb ? true_peak - ceiling : 0.0;
  if (fine_true_peak && *fine_true_peak > ceiling) {
    excess = std::max(excess, *fine_true_peak - ceiling);
  }
  return excess;
}

// A gain in MP3 `global_gain` steps: rounded half away from zero, saturated to i16 (not a
// number: no steps).
std::int16_t frame_gain_steps(double gain_db) {
  const double steps = std::round(gain_db / core::kFrameGainStepDb);
  if (std::isnan(steps)) {
    return 0;
  }
  return static_cast<std::int16_t>(std::clamp(steps, -32768.0, 32767.0));
}

std::uint64_t whole_frames(std::uint64_t samples, std::uint16_t channels) {
  return channels == 0 ? 0 : samples / channels;
}

// Removes the temporary output when processing ends without committing it.
class TemporaryOutput {
 public:
  explicit TemporaryOutput(fs::path path) : path_(std::move(path)) {}
  TemporaryOutput(const TemporaryOutput&) = delete;
  TemporaryOutput& operator=(const TemporaryOutput&) = delete;
  ~TemporaryOutput() {
    if (!committed_) {
      std::error_code ignored;
      fs::remove(path_, ignored);
    }
  }

  const fs::path& path() const { return path_; }
  // The file now has its destination name; nothing is left to remove.
  void mark_committed() { committed_ = true; }

 private:
  fs::path path_;
  bool committed_ = false;
};

// Everything preparation learns about the run.
struct Prepared {
  fs::path destination_folder;
  std::string source_fingerprint;
  media::AudioStreamDecoder decoder;
  media::SourceEncoding encoding;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::string output_extension;
};

// Checks the source and the destination and opens the source; creates nothing but the
// destination folder.
std::expected<Prepared, ProcessorError> prepare(const core::ProcessingPlan& plan,
                                                const fs::path& source_path,
                                                const core::CancellationFlag* cancel) {
  std::error_code error;
  if (!fs::exists(fs::status(source_path, error))) {
    return std::unexpected(ProcessorError{
        ProcessorError::Io{std::make_error_code(std::errc::no_such_file_or_directory),
                           "Source file does not exist: " + core::path_lossy(source_path)}});
  }
  if (core::is_cancelled(cancel)) {
    return cancelled();
  }
  const fs::path canonical_source = fs::canonical(source_path, error);
  if (error) {
    return std::unexpected(io_error(error));
  }

  const fs::path& destination = plan.destination_path;
  fs::path destination_folder = destination.parent_path();
  if (destination_folder.empty()) {
    destination_folder = ".";
  }
  fs::create_directories(destination_folder, error);
  if (error) {
    return std::unexpected(io_error(error));
  }
  const fs::path canonical_folder = fs::canonical(destination_folder, error);
  if (error) {
    return std::unexpected(io_error(error));
  }

  const auto exists = entry_exists(destination);
  if (!exists) {
    return std::unexpected(io_error(exists.error()));
  }
  if (*exists) {
    const fs::path canonical_destination = fs::canonical(destination, error);
    if (error) {
      // A symbolic link that leads nowhere still takes the name.
      std::error_code ignored;
      if (fs::is_symlink(fs::symlink_status(destination, ignored))) {
        return std::unexpected(destination_exists(destination));
      }
      return std::unexpected(io_error(error));
    }
    if (canonical_destination == canonical_source) {
      return std::unexpected(same_path(source_path));
    }
    return std::unexpected(destination_exists(destination));
  }
  // A name that differs from the source's only in letter case would replace the source on a
  // case-insensitive file system.
  if (destination.has_filename() && canonical_source.has_parent_path() &&
      canonical_source.has_filename() && canonical_folder == canonical_source.parent_path() &&
      core::equals_ignoring_ascii_case(destination.filename().native(),
                                       canonical_source.filename().native())) {
    return std::unexpected(same_path(source_path));
  }

  auto fingerprint = media::compute_file_fingerprint(source_path, cancel);
  if (!fingerprint) {
    return std::unexpected(io_error(fingerprint.error()));
  }
  auto decoder = media::AudioStreamDecoder::open(source_path);
  if (!decoder) {
    return std::unexpected(media_error(std::move(decoder.error())));
  }
  media::SourceEncoding encoding = media::probe_source_encoding_with_decoder(source_path, *decoder);
  const std::uint16_t channels = decoder->channels();
  const std::uint32_t sample_rate = decoder->sample_rate();
  std::string extension = core::path_lossy(destination.extension());
  extension = extension.empty() ? "wav" : extension.substr(1);
  return Prepared{
      .destination_folder = std::move(destination_folder),
      .source_fingerprint = std::move(*fingerprint),
      .decoder = std::move(*decoder),
      .encoding = std::move(encoding),
      .channels = channels,
      .sample_rate = sample_rate,
      .output_extension = std::move(extension),
  };
}

// The measured output and what the chosen branch did on the way.
struct BranchResult {
  WriteOutcome outcome;
  std::uint64_t source_frames = 0;
  bool frame_gain = false;
};

// Pulls every chunk of the source; after each one `on_chunk` sees it, the progress hook runs and
// the cancel flag is read. Returns the samples decoded.
template <class OnChunk>
std::expected<std::uint64_t, ProcessorError> decode_source(media::AudioStreamDecoder& decoder,
                                                           const core::CancellationFlag* cancel,
                                                           const ProcessingHooks& hooks,
                                                           OnChunk&& on_chunk) {
  std::vector<float> chunk;
  std::uint64_t chunks = 0;
  std::uint64_t samples = 0;
  for (;;) {
    auto more = decoder.next_chunk(chunk);
    if (!more) {
      return std::unexpected(media_error(std::move(more.error())));
    }
    if (!*more) {
      return samples;
    }
    on_chunk(std::span<const float>(chunk));
    ++chunks;
    samples += chunk.size();
    if (hooks.on_decode_progress) {
      hooks.on_decode_progress(chunks, samples);
    }
    if (core::is_cancelled(cancel)) {
      return cancelled();
    }
  }
}

// Measures a written output, with the fine reading of its inter-sample peak against `ceiling`.
std::expected<analyzer::OutputAnalysis, ProcessorError> measure(
    const fs::path& path, double ceiling_dbtp, const core::CancellationFlag* cancel) {
  auto analysis = analyzer::analyze_output_cancellable(path, cancel, ceiling_dbtp);
  if (!analysis) {
    return std::unexpected(analyzer_error(std::move(analysis.error())));
  }
  return std::move(*analysis);
}

// Branch A: the MP3 bitstream's frame gain, no decoding of the audio into the output.
std::expected<BranchResult, ProcessorError> apply_frame_gain(
    const core::ProcessingPlan& plan, const fs::path& source_path, Prepared& prepared,
    const fs::path& temporary, const core::CancellationFlag* cancel, const ProcessingHooks& hooks) {
  if (hooks.on_gain_stage) {
    hooks.on_gain_stage();
  }
  std::int16_t steps = frame_gain_steps(plan.applied_gain_db);
  if (auto written = media::process_mp3_lossless_cancellable(source_path, temporary, steps, cancel);
      !written) {
    return std::unexpected(media_error(std::move(written.error())));
  }
  // The source is decoded only to count its frames for the verification.
  const auto samples =
      decode_source(prepared.decoder, cancel, hooks, [](std::span<const float>) {});
  if (!samples) {
    return std::unexpected(samples.error());
  }
  if (core::is_cancelled(cancel)) {
    return cancelled();
  }
  auto analysis = measure(temporary, plan.true_peak_ceiling_dbtp, cancel);
  if (!analysis) {
    return std::unexpected(analysis.error());
  }
  // A fine reading above the ceiling: whole steps fewer, at most twice.
  WriteOutcome outcome;
  const std::int16_t planned_steps = steps;
  for (int attempts = 0; attempts < kMaxRecoveryAttempts; ++attempts) {
    const double excess =
        overshoot_db(analysis->analysis.true_peak_dbtp.value_or(0.0), analysis->fine_true_peak_dbtp,
                     plan.true_peak_ceiling_dbtp, false);
    if (excess <= 0.0 || steps <= std::numeric_limits<std::int16_t>::min() + 8) {
      break;
    }
    steps = static_cast<std::int16_t>(
        steps - std::max(1, static_cast<int>(std::ceil(excess / core::kFrameGainStepDb))));
    if (auto written =
            media::process_mp3_lossless_cancellable(source_path, temporary, steps, cancel);
        !written) {
      return std::unexpected(media_error(std::move(written.error())));
    }
    analysis = measure(temporary, plan.true_peak_ceiling_dbtp, cancel);
    if (!analysis) {
      return std::unexpected(analysis.error());
    }
  }
  if (steps != planned_steps) {
    outcome.warnings.push_back(fmt::format("INTER_SAMPLE_PEAK_COMPENSATED:{:.2f}dB",
                                           (planned_steps - steps) * core::kFrameGainStepDb));
  }
  outcome.analysis = std::move(analysis->analysis);
  outcome.fine_true_peak_dbtp = analysis->fine_true_peak_dbtp;
  return BranchResult{
      .outcome = std::move(outcome),
      .source_frames = whole_frames(*samples, prepared.channels),
      .frame_gain = true,
  };
}

// Branch B: decode with gain, limit where planned, write, measure.
std::expected<BranchResult, ProcessorError> decode_gain_and_write(
    const core::ProcessingPlan& plan, const fs::path& source_path, Prepared& prepared,
    const fs::path& temporary, const core::CancellationFlag* cancel, const ProcessingHooks& hooks) {
  const float gain = static_cast<float>(std::pow(10.0, plan.applied_gain_db / 20.0));
  if (hooks.on_gain_stage) {
    hooks.on_gain_stage();
  }
  if (core::is_cancelled(cancel)) {
    return cancelled();
  }

  // The whole gained track. Sized from the container's length (plus a second of slack for
  // estimates) so that it is not copied while it grows; a length nobody can hold is ignored.
  std::vector<float> track;
  if (const auto declared = prepared.decoder.total_frames()) {
    const std::uint64_t wanted =
        (*declared + prepared.sample_rate) * std::max<std::uint64_t>(prepared.channels, 1);
    if (wanted <= track.max_size()) {
      try {
        track.reserve(wanted);
      } catch (const std::bad_alloc&) {
      }
    }
  }
  const auto samples =
      decode_source(prepared.decoder, cancel, hooks, [&](std::span<const float> chunk) {
        const std::size_t start = track.size();
        track.resize(start + chunk.size());
        float* out = track.data() + start;
        for (std::size_t i = 0; i < chunk.size(); ++i) {
          out[i] = chunk[i] * gain;
        }
      });
  if (!samples) {
    return std::unexpected(samples.error());
  }
  if (core::is_cancelled(cancel)) {
    return cancelled();
  }

  const WriteAndMeasure write_and_measure = [&](std::span<const float> output)
      -> std::expected<analyzer::OutputAnalysis, ProcessorError> {
    if (core::is_cancelled(cancel)) {
      return cancelled();
    }
    if (auto written = media::write_audio_file_with_encoding_cancellable_with_hooks(
            temporary, source_path, output, prepared.channels, prepared.sample_rate,
            prepared.encoding, plan.neutralize_replaygain, cancel, hooks.encoder_progress);
        !written) {
      return std::unexpected(media_error(std::move(written.error())));
    }
    if (core::is_cancelled(cancel)) {
      return cancelled();
    }
    return measure(temporary, plan.true_peak_ceiling_dbtp, cancel);
  };
  auto outcome = write_and_analyze_with_overshoot_recovery(
      plan, track, prepared.channels, prepared.sample_rate, cancel, write_and_measure);
  if (!outcome) {
    return std::unexpected(outcome.error());
  }
  return BranchResult{
      .outcome = std::move(*outcome),
      .source_frames = whole_frames(*samples, prepared.channels),
      .frame_gain = false,
  };
}

// The written output decoded to its end.
struct DecodedOutput {
  std::uint64_t frames = 0;
  std::uint32_t sample_rate = 0;
  media::SkippedAudio skipped;
};

// Decodes the written output to its end: its whole frames and what decoding had to skip.
std::expected<DecodedOutput, ProcessorError> count_output_frames(
    const fs::path& path, const core::CancellationFlag* cancel) {
  auto decoder = media::AudioStreamDecoder::open(path);
  if (!decoder) {
    return std::unexpected(media_error(std::move(decoder.error())));
  }
  std::vector<float> chunk;
  std::uint64_t samples = 0;
  for (;;) {
    if (core::is_cancelled(cancel)) {
      return cancelled();
    }
    auto more = decoder->next_chunk(chunk);
    if (!more) {
      return std::unexpected(media_error(std::move(more.error())));
    }
    if (!*more) {
      return DecodedOutput{.frames = whole_frames(samples, decoder->channels()),
                           .sample_rate = decoder->sample_rate(),
                           .skipped = decoder->skipped()};
    }
    samples += chunk.size();
  }
}

struct TagCheck {
  core::CheckStatus status = core::CheckStatus::Failed;
  bool verified = false;
  std::optional<std::string> warning = std::nullopt;
};

TagCheck compare_tags(const core::ProcessingPlan& plan, const fs::path& source_path,
                      const fs::path& output_path, const ProcessingHooks& hooks) {
  const auto source = hooks.read_source_metadata ? hooks.read_source_metadata(source_path)
                                                 : metadata::read_metadata(source_path);
  if (!source) {
    return {.warning = "Source metadata read failed: " + source.error().message()};
  }
  const auto output = metadata::read_metadata(output_path);
  if (!output) {
    return {.warning = "Output metadata read failed: " + output.error().message()};
  }
  const core::CheckStatus status =
      metadata::compare_metadata(*source, *output, plan.neutralize_replaygain);
  return {.status = status,
          .verified = status == core::CheckStatus::Passed ||
                      status == core::CheckStatus::PassedWithWarnings};
}

const char* method_name(const core::ProcessingPlan& plan, bool limiter_engaged) {
  if (limiter_engaged) {
    return "PcmGainWithTruePeakLimiter";
  }
  switch (plan.selected_path) {
    case core::ProcessingPath::PcmRewrite:
      return "PcmConstantGain";
    case core::ProcessingPath::LosslessReencode:
      return "LosslessReencode";
    case core::ProcessingPath::LossyFrameGain:
      return "LosslessMp3FrameGain";
    case core::ProcessingPath::LossyReencode:
      return "LossyReencode";
  }
  return "PcmConstantGain";
}

core::OutputVerification build_verification(const core::ProcessingPlan& plan,
                                            std::string source_fingerprint,
                                            std::string output_fingerprint,
                                            const BranchResult& branch, std::uint64_t output_frames,
                                            const detail::LengthChecks& lengths,
                                            const TagCheck& tags) {
  const core::AnalysisResult& analysis = branch.outcome.analysis;
  const double difference =
      analysis.representative_dj_lufs.value_or(kSilentLufs) - plan.target_lufs;
  const double deviation = std::abs(difference);

  core::OutputVerification v;
  v.source_fingerprint = std::move(source_fingerprint);
  v.output_fingerprint = std::move(output_fingerprint);
  v.actual_processing_method = method_name(plan, branch.outcome.limiter_engaged);
  v.output_integrated_lufs = analysis.integrated_lufs;
  v.output_representative_dj_lufs = analysis.representative_dj_lufs;
  v.output_sample_peak_dbfs = analysis.sample_peak_dbfs;
  v.output_true_peak_dbtp = analysis.true_peak_dbtp;
  v.output_fine_true_peak_dbtp = branch.outcome.fine_true_peak_dbtp;
  v.target_difference_db = std::round(difference * 100.0) / 100.0;
  v.peak_ceiling_compliant = true;
  v.metadata_verified = tags.verified;
  v.sample_duration_source = branch.source_frames;
  v.sample_duration_output = output_frames;
  v.sample_alignment_match = false;
  v.output_decodable = lengths.output_decodable;
  v.frame_count_match = lengths.frame_count_match;
  v.metadata_preservation = tags.status;
  v.timing_alignment = core::CheckStatus::NotChecked;
  v.true_peak_compliant = core::CheckStatus::Passed;
  v.target_deviation_compliant = deviation <= 0.5   ? core::CheckStatus::Passed
                                 : deviation <= 1.0 ? core::CheckStatus::PassedWithWarnings
                                                    : core::CheckStatus::Failed;

  std::vector<std::string>& w = v.warnings;
  w = analysis.warnings;
  if (tags.warning) {
    w.push_back(*tags.warning);
  }
  if (branch.frame_gain) {
    w.emplace_back("Lossless bitstream frame gain applied without re-encoding.");
  } else if (plan.selected_path == core::ProcessingPath::LossyReencode) {
    w.emplace_back("Lossy audio format was re-encoded; original dynamics preserved.");
  }
  if (branch.outcome.limiter_engaged) {
    w.push_back(
        fmt::format("True-peak lookahead limiter applied with max gain reduction of {:.1f} dB",
                    branch.outcome.max_gain_reduction_db));
  }
  w.insert(w.end(), branch.outcome.warnings.begin(), branch.outcome.warnings.end());
  w.insert(w.end(), lengths.warnings.begin(), lengths.warnings.end());
  if (tags.status == core::CheckStatus::PassedWithWarnings) {
    w.emplace_back("Some non-critical source metadata tags were omitted in the output file");
  } else if (tags.status == core::CheckStatus::Failed) {
    w.emplace_back("Source metadata tags were not preserved in the output file");
  }
  if (deviation > 0.5) {
    w.push_back(fmt::format("Output loudness deviation of {:+.2f} dB from target {:.1f} LUFS",
                            difference, plan.target_lufs));
  }
  v.verification_status =
      w.empty() ? core::VerificationStatus::Passed : core::VerificationStatus::PassedWithWarnings;
  v.engine_version = core::kProcessorVersion;
  return v;
}

// `plan` with a frame-gain path turned into the lossy re-encode that replaces it.
core::ProcessingPlan as_lossy_reencode(core::ProcessingPlan plan) {
  if (plan.selected_path == core::ProcessingPath::LossyFrameGain) {
    plan.selected_path = core::ProcessingPath::LossyReencode;
    plan.re_encoding_required = true;
  }
  return plan;
}

std::expected<core::OutputVerification, ProcessorError> run(const core::ProcessingPlan& requested,
                                                            const fs::path& source_path,
                                                            const core::CancellationFlag* cancel,
                                                            const ProcessingHooks& hooks) {
  auto prepared = prepare(requested, source_path, cancel);
  if (!prepared) {
    return std::unexpected(prepared.error());
  }
  auto temporary_path = detail::create_temporary_output(
      prepared->destination_folder, prepared->source_fingerprint, prepared->output_extension);
  if (!temporary_path) {
    return std::unexpected(io_error(temporary_path.error()));
  }
  TemporaryOutput temporary(std::move(*temporary_path));
  if (hooks.on_temp_file) {
    hooks.on_temp_file(temporary.path());
  }
  if (core::is_cancelled(cancel)) {
    return cancelled();
  }

  const bool frame_gain = requested.selected_path == core::ProcessingPath::LossyFrameGain &&
                          core::equals_ignoring_ascii_case(prepared->output_extension, "mp3") &&
                          prepared->decoder.is_mpeg_layer3();
  // A frame-gain plan that cannot be carried out that way (the stream is no MP3, whatever its
  // name) is a lossy re-encode.
  const core::ProcessingPlan plan = frame_gain ? requested : as_lossy_reencode(requested);
  auto branch =
      frame_gain
          ? apply_frame_gain(plan, source_path, *prepared, temporary.path(), cancel, hooks)
          : decode_gain_and_write(plan, source_path, *prepared, temporary.path(), cancel, hooks);
  if (!branch) {
    return std::unexpected(branch.error());
  }

  // Verification.
  auto output_fingerprint = media::compute_file_fingerprint(temporary.path(), cancel);
  if (!output_fingerprint) {
    return std::unexpected(io_error(output_fingerprint.error()));
  }
  const auto output = count_output_frames(temporary.path(), cancel);
  if (!output) {
    return std::unexpected(output.error());
  }
  const detail::LengthChecks lengths = detail::check_decoded_lengths({
      .source_frames = branch->source_frames,
      .source_declared_frames = prepared->decoder.declared_frames(),
      .source_skipped = prepared->decoder.skipped(),
      .source_sample_rate = prepared->sample_rate,
      .output_frames = output->frames,
      .output_skipped = output->skipped,
      .output_sample_rate = output->sample_rate,
  });
  if (lengths.output_damage) {
    return std::unexpected(
        ProcessorError{ProcessorError::VerificationFailed{*lengths.output_damage}});
  }
  const TagCheck tags = compare_tags(plan, source_path, temporary.path(), hooks);
  const double ceiling = plan.true_peak_ceiling_dbtp;
  const double true_peak =
      branch->outcome.analysis.true_peak_dbtp.value_or(std::numeric_limits<double>::quiet_NaN());
  if (!std::isfinite(true_peak) || true_peak > ceiling + kCeilingToleranceDb) {
    return std::unexpected(true_peak_failure_error(true_peak, ceiling));
  }
  if (const auto fine = branch->outcome.fine_true_peak_dbtp; fine && *fine > ceiling) {
    return std::unexpected(true_peak_failure_error(*fine, ceiling));
  }
  const std::string& source_fingerprint = prepared->source_fingerprint;
  const auto before = media::compute_file_fingerprint(source_path, cancel);
  if (!before) {
    return std::unexpected(io_error(before.error()));
  }
  if (*before != source_fingerprint) {
    return std::unexpected(ProcessorError{ProcessorError::VerificationFailed{
        "CRITICAL: Source file content was modified during processing! Aborting commit."}});
  }

  // Commit.
  if (hooks.before_commit) {
    hooks.before_commit();
  }
  if (core::is_cancelled(cancel)) {
    return cancelled();
  }
  const fs::path& destination = plan.destination_path;
  const auto exists = entry_exists(destination);
  if (!exists) {
    return std::unexpected(io_error(exists.error()));
  }
  if (*exists) {
    return std::unexpected(destination_exists(destination));
  }
  if (const std::error_code error = detail::rename_no_replace(temporary.path(), destination)) {
    // Someone took the name since the check above; anything else is the system's failure.
    if (error == std::errc::file_exists) {
      return std::unexpected(destination_exists(destination));
    }
    return std::unexpected(io_error(error));
  }
  temporary.mark_committed();

  const auto after = media::compute_file_fingerprint(source_path);
  if (!after) {
    return std::unexpected(io_error(after.error()));
  }
  if (*after != source_fingerprint) {
    return std::unexpected(ProcessorError{ProcessorError::VerificationFailed{
        "CRITICAL: Source file was modified after rename! Source immutability violated."}});
  }
  return build_verification(plan, std::move(prepared->source_fingerprint),
                            std::move(*output_fingerprint), *branch, output->frames, lengths, tags);
}

}  // namespace

std::expected<core::OutputVerification, ProcessorError> process_track(
    const core::ProcessingPlan& plan, const std::filesystem::path& source_path,
    const core::CancellationFlag* cancel) {
  return process_track_with_hooks(plan, source_path, cancel, ProcessingHooks{});
}

std::expected<core::OutputVerification, ProcessorError> process_track_with_hooks(
    const core::ProcessingPlan& plan, const std::filesystem::path& source_path,
    const core::CancellationFlag* cancel, const ProcessingHooks& hooks) {
  try {
    return run(plan, source_path, cancel, hooks);
  } catch (const std::bad_alloc&) {
    // A track too long for memory; the temporary output is already gone.
    return std::unexpected(io_error(std::make_error_code(std::errc::not_enough_memory)));
  }
}

namespace {

std::expected<WriteOutcome, ProcessorError> write_and_measure_with_recovery(
    const core::ProcessingPlan& plan, std::span<const float> samples, std::uint16_t channels,
    std::uint32_t sample_rate, const core::CancellationFlag* cancel,
    const WriteAndMeasure& write_and_measure) {
  if (core::is_cancelled(cancel)) {
    return cancelled();
  }
  const double ceiling = plan.true_peak_ceiling_dbtp;
  const bool match_target = plan.mode == core::ProcessingMode::MatchTarget;
  WriteOutcome outcome;

  // The limited or compensated version of `samples`, when the output is not `samples` itself;
  // at most one such copy exists at a time.
  std::vector<float> adjusted;
  std::span<const float> output = samples;
  if (match_target && plan.requested_gain_db > plan.gain_achievable_without_limiting_db) {
    TruePeakLimiter limiter(channels, LimiterConfig::for_ceiling_dbtp(ceiling, sample_rate),
                            sample_rate);
    auto limited = limiter.process_cancellable(samples, cancel);
    if (!limited) {
      return std::unexpected(limited.error());
    }
    adjusted = std::move(*limited);
    output = adjusted;
    outcome.limiter_engaged = true;
    outcome.max_gain_reduction_db = limiter.max_gain_reduction_db();
  }
  if (core::is_cancelled(cancel)) {
    return cancelled();
  }
  auto analysis = write_and_measure(output);
  if (!analysis) {
    return std::unexpected(analysis.error());
  }
  const auto measured_true_peak = [&] {
    return analysis->analysis.true_peak_dbtp.value_or(std::numeric_limits<double>::quiet_NaN());
  };
  double true_peak = measured_true_peak();
  if (!std::isfinite(true_peak)) {
    return std::unexpected(true_peak_failure_error(true_peak, ceiling));
  }

  // A lossy encoder can add inter-sample peaks the samples did not have, and any output can
  // peak between the 4x points above the ceiling; write again quieter.
  const bool lossy = plan.selected_path == core::ProcessingPath::LossyReencode;
  const auto excess_db = [&] {
    return overshoot_db(true_peak, analysis->fine_true_peak_dbtp, ceiling, lossy);
  };
  double compensation_db = 0.0;
  for (int attempts = 0; excess_db() > 0.0 && attempts < kMaxRecoveryAttempts;) {
    if (core::is_cancelled(cancel)) {
      return cancelled();
    }
    const double next =
        std::max(excess_db(), kMinOvershootDb) + compensation_db + kCompensationMarginDb;
    if (next > kMaxCompensationDb) {
      break;
    }
    compensation_db = next;
    adjusted = {};
    if (match_target) {
      TruePeakLimiter limiter(
          channels, LimiterConfig::for_ceiling_dbtp(ceiling - compensation_db, sample_rate),
          sample_rate);
      auto limited = limiter.process_cancellable(samples, cancel);
      if (!limited) {
        return std::unexpected(limited.error());
      }
      adjusted = std::move(*limited);
      outcome.limiter_engaged = limiter.gain_reduced_frames() > 0;
      outcome.max_gain_reduction_db =
          outcome.limiter_engaged ? limiter.max_gain_reduction_db() : 0.0;
    } else {
      const float scale = static_cast<float>(std::pow(10.0, -compensation_db / 20.0));
      adjusted.resize(samples.size());
      for (std::size_t i = 0; i < samples.size(); ++i) {
        adjusted[i] = samples[i] * scale;
      }
    }
    if (core::is_cancelled(cancel)) {
      return cancelled();
    }
    analysis = write_and_measure(adjusted);
    if (!analysis) {
      return std::unexpected(analysis.error());
    }
    true_peak = measured_true_peak();
    ++attempts;
    if (!std::isfinite(true_peak)) {
      return std::unexpected(true_peak_failure_error(true_peak, ceiling));
    }
  }
  if (true_peak > ceiling + kCeilingToleranceDb) {
    return std::unexpected(true_peak_failure_error(true_peak, ceiling));
  }
  if (const auto fine = analysis->fine_true_peak_dbtp; fine && *fine > ceiling) {
    return std::unexpected(true_peak_failure_error(*fine, ceiling));
  }
  if (compensation_db > 0.0) {
    outcome.warnings.push_back(fmt::format(
        "{}:{:.2f}dB", lossy ? "CODEC_OVERSHOOT_COMPENSATED" : "INTER_SAMPLE_PEAK_COMPENSATED",
        compensation_db));
  }
  outcome.analysis = std::move(analysis->analysis);
  outcome.fine_true_peak_dbtp = analysis->fine_true_peak_dbtp;
  return outcome;
}

}  // namespace

std::expected<WriteOutcome, ProcessorError> write_and_analyze_with_overshoot_recovery(
    const core::ProcessingPlan& plan, std::span<const float> samples, std::uint16_t channels,
    std::uint32_t sample_rate, const core::CancellationFlag* cancel,
    const WriteAndMeasure& write_and_measure) {
  try {
    return write_and_measure_with_recovery(plan, samples, channels, sample_rate, cancel,
                                           write_and_measure);
  } catch (const std::bad_alloc&) {
    return std::unexpected(io_error(std::make_error_code(std::errc::not_enough_memory)));
  }
}

ProcessorError true_peak_failure_error(double measured_true_peak_dbtp, double ceiling_dbtp) {
  if (std::isfinite(measured_true_peak_dbtp)) {
    return {ProcessorError::VerificationFailed{
        fmt::format("Output true-peak {:.2f} dBTP exceeded permitted ceiling {:.2f} dBTP",
                    measured_true_peak_dbtp, ceiling_dbtp)}};
  }
  return {ProcessorError::VerificationFailed{
      fmt::format("Output true-peak measurement was missing or non-finite (ceiling {:.2f} dBTP)",
                  ceiling_dbtp)}};
}

}  // namespace lumetra::processor
