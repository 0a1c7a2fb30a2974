#include "processor/pipeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "analyzer/analyze.hpp"
#include "analyzer/fine_peak.hpp"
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
// How far under the ceiling a limited output's fine reading is placed when its samples are
// written as they are (dB): room for their rounding to the output's integers.
constexpr double kFineLandingMarginDb = 0.01;
// The loudness an output without a measurable representative loudness counts as (LUFS).
constexpr double kSilentLufs = -70.0;
// The warning of an output written without the source's cover picture, which the encoder could
// neither copy nor convert.
constexpr const char* kCoverLeftOutWarning =
    "Cover picture could not be carried over; the output was written without it";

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
  // The source's samples as its container states or estimates them; absent when unknown.
  std::optional<std::uint64_t> expected_samples;
};

// Checks the source and the destination and opens the source; creates nothing but the
// destination folder.
std::expected<Prepared, ProcessorError> prepare(const core::ProcessingPlan& plan,
                                                const fs::path& source_path,
                                                const core::CancellationFlag* cancel,
                                                bool may_replace) {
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
    if (!may_replace) {
      return std::unexpected(destination_exists(destination));
    }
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
  std::optional<std::uint64_t> expected_samples;
  if (const auto frames = decoder->total_frames()) {
    expected_samples = *frames * channels;
  }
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
      .expected_samples = expected_samples,
  };
}

// The measured output and what the chosen branch did on the way.
struct BranchResult {
  WriteOutcome outcome;
  std::uint64_t source_frames = 0;
  // What the (last) decoding of the source skipped, and the length its container states.
  media::SkippedAudio source_skipped;
  std::optional<std::uint64_t> source_declared_frames;
  std::uint64_t output_frames = 0;
  std::uint32_t output_sample_rate = 0;
  media::SkippedAudio output_skipped;
  bool frame_gain = false;
  // The encoder wrote the (last) output without the source's cover picture.
  bool cover_left_out = false;
};

// The source's decoders: the first pass takes the one prepare() opened, every later pass (a
// rewrite of the output) opens the source again.
class SourceDecoders {
 public:
  SourceDecoders(const fs::path& source_path, media::AudioStreamDecoder first)
      : source_path_(source_path), first_(std::move(first)) {}

  std::expected<media::AudioStreamDecoder, media::MediaIoError> next() {
    if (first_) {
      media::AudioStreamDecoder decoder = std::move(*first_);
      first_.reset();
      return decoder;
    }
    return media::AudioStreamDecoder::open(source_path_);
  }

 private:
  const fs::path& source_path_;
  std::optional<media::AudioStreamDecoder> first_;
};

// Tells the stage hook that `stage` has `done` of `total` samples behind it.
void report_stage(const ProcessingHooks& hooks, ProcessingStage stage, std::uint64_t done,
                  std::optional<std::uint64_t> total) {
  if (!hooks.on_stage_progress) {
    return;
  }
  std::optional<double> fraction;
  if (total && *total > 0) {
    fraction = std::min(1.0, static_cast<double>(done) / static_cast<double>(*total));
  }
  hooks.on_stage_progress(stage, fraction);
}

// Pulls every chunk of the source; `on_chunk` takes each one, then the progress hooks run (for
// `stage`, out of `expected_samples`) and the cancel flag is read. Returns the samples decoded.
template <class OnChunk>
std::expected<std::uint64_t, media::MediaIoError> decode_source_blocks(
    media::AudioStreamDecoder& decoder, const core::CancellationFlag* cancel,
    const ProcessingHooks& hooks, ProcessingStage stage,
    std::optional<std::uint64_t> expected_samples, OnChunk&& on_chunk) {
  report_stage(hooks, stage, 0, expected_samples);
  std::vector<float> chunk;
  std::uint64_t chunks = 0;
  std::uint64_t samples = 0;
  for (;;) {
    auto more = decoder.next_chunk(chunk);
    if (!more) {
      return std::unexpected(std::move(more.error()));
    }
    if (!*more) {
      return samples;
    }
    if (auto taken = on_chunk(std::span<const float>(chunk)); !taken) {
      return std::unexpected(std::move(taken.error()));
    }
    ++chunks;
    samples += chunk.size();
    if (hooks.on_decode_progress) {
      hooks.on_decode_progress(chunks, samples);
    }
    report_stage(hooks, stage, samples, expected_samples);
    if (core::is_cancelled(cancel)) {
      return std::unexpected(media::MediaIoError::cancelled());
    }
  }
}

// The written output's measurement, its frame count, what its decoding skipped and the fine
// reading of its inter-sample peak against `ceiling_dbtp`, from one decoding of it. Its
// progress goes to the stage hook as Verifying, out of `expected_samples`.
std::expected<analyzer::MeasuredFile, ProcessorError> measure_output(
    const fs::path& path, double ceiling_dbtp, const core::CancellationFlag* cancel,
    const ProcessingHooks& hooks, std::uint64_t expected_samples) {
  report_stage(hooks, ProcessingStage::Verifying, 0, expected_samples);
  analyzer::MeasureProgress on_progress;
  if (hooks.on_stage_progress) {
    on_progress = [&](std::uint64_t samples) {
      report_stage(hooks, ProcessingStage::Verifying, samples, expected_samples);
    };
  }
  auto measured = analyzer::measure_file_cancellable(path, cancel, ceiling_dbtp, on_progress);
  if (!measured) {
    return std::unexpected(analyzer_error(std::move(measured.error())));
  }
  return std::move(*measured);
}

// Branch A: the MP3 bitstream's frame gain, no decoding of the audio into the output.
std::expected<BranchResult, ProcessorError> apply_frame_gain(
    const core::ProcessingPlan& plan, const fs::path& source_path, Prepared& prepared,
    const fs::path& temporary, const core::CancellationFlag* cancel, const ProcessingHooks& hooks) {
  if (hooks.on_gain_stage) {
    hooks.on_gain_stage();
  }
  std::int16_t steps = frame_gain_steps(plan.applied_gain_db);
  report_stage(hooks, ProcessingStage::Writing, 0, std::nullopt);
  if (auto written = media::process_mp3_lossless_cancellable(source_path, temporary, steps, cancel);
      !written) {
    return std::unexpected(media_error(std::move(written.error())));
  }
  // The source is decoded only to count its frames for the verification.
  const auto samples = decode_source_blocks(
      prepared.decoder, cancel, hooks, ProcessingStage::Decoding, prepared.expected_samples,
      [](std::span<const float>) -> std::expected<void, media::MediaIoError> { return {}; });
  if (!samples) {
    return std::unexpected(media_error(samples.error()));
  }
  const double ceiling = plan.true_peak_ceiling_dbtp;
  auto measured = measure_output(temporary, ceiling, cancel, hooks, *samples);
  if (!measured) {
    return std::unexpected(measured.error());
  }
  // A fine reading above the ceiling: whole steps fewer, at most twice.
  WriteOutcome outcome;
  const std::int16_t planned_steps = steps;
  for (int attempts = 0; attempts < kMaxRecoveryAttempts; ++attempts) {
    const double excess = overshoot_db(measured->analysis.true_peak_dbtp.value_or(0.0),
                                       measured->fine_true_peak_dbtp, ceiling, false);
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
    measured = measure_output(temporary, ceiling, cancel, hooks, *samples);
    if (!measured) {
      return std::unexpected(measured.error());
    }
  }
  if (steps != planned_steps) {
    outcome.warnings.push_back(fmt::format("INTER_SAMPLE_PEAK_COMPENSATED:{:.2f}dB",
                                           (planned_steps - steps) * core::kFrameGainStepDb));
  }
  outcome.analysis = std::move(measured->analysis);
  outcome.fine_true_peak_dbtp = measured->fine_true_peak_dbtp;
  return BranchResult{
      .outcome = std::move(outcome),
      .source_frames = whole_frames(*samples, prepared.channels),
      .source_skipped = prepared.decoder.skipped(),
      .source_declared_frames = prepared.decoder.declared_frames(),
      .output_frames = measured->frames,
      .output_sample_rate = measured->sample_rate,
      .output_skipped = measured->skipped,
      .frame_gain = true,
  };
}

// Branch B: decode with gain, limit where planned, write, measure; block by block.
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

  SourceDecoders decoders(source_path, std::move(prepared.decoder));
  std::uint64_t source_samples = 0;
  media::SkippedAudio source_skipped;
  std::optional<std::uint64_t> source_declared_frames;
  std::vector<float> gained;
  // A limited output reads the source twice, the limiter's pass and then the write: each is
  // reported as one half of the writing stage, so its figure keeps moving through both.
  ProcessingHooks limiter_half = hooks;
  ProcessingHooks write_half = hooks;
  if (hooks.on_stage_progress) {
    const auto half_from = [&hooks](double start) {
      return [&hooks, start](ProcessingStage stage, std::optional<double> fraction) {
        hooks.on_stage_progress(stage, fraction ? std::optional(start + *fraction / 2) : fraction);
      };
    };
    limiter_half.on_stage_progress = half_from(0.0);
    write_half.on_stage_progress = half_from(0.5);
  }
  const ProcessingHooks* pass_hooks = &hooks;
  // One pass over the source: decode and gain, every block to `take`.
  const auto pass = [&](const auto& take) -> std::expected<void, media::MediaIoError> {
    auto decoder = decoders.next();
    if (!decoder) {
      return std::unexpected(std::move(decoder.error()));
    }
    auto samples = decode_source_blocks(
        *decoder, cancel, *pass_hooks, ProcessingStage::Writing, prepared.expected_samples,
        [&](std::span<const float> chunk) -> std::expected<void, media::MediaIoError> {
          gained.resize(chunk.size());
          for (std::size_t i = 0; i < chunk.size(); ++i) {
            gained[i] = chunk[i] * gain;
          }
          return take(std::span<const float>(gained));
        });
    if (!samples) {
      return std::unexpected(std::move(samples.error()));
    }
    source_samples = *samples;
    source_skipped = decoder->skipped();
    source_declared_frames = decoder->declared_frames();
    return {};
  };
  const ScanSource scan = [&](const GainedBlockSink& take) -> std::expected<void, ProcessorError> {
    if (core::is_cancelled(cancel)) {
      return cancelled();
    }
    pass_hooks = &limiter_half;
    if (auto scanned =
            pass([&](std::span<const float> block) -> std::expected<void, media::MediaIoError> {
              if (const std::error_code error = take(block)) {
                return std::unexpected(media::MediaIoError::io(error));
              }
              return {};
            });
        !scanned) {
      return std::unexpected(media_error(std::move(scanned.error())));
    }
    return {};
  };
  bool cover_left_out = false;
  const WriteOutput write_output =
      [&](OutputShaper& shaper) -> std::expected<void, ProcessorError> {
    if (core::is_cancelled(cancel)) {
      return cancelled();
    }
    if (pass_hooks == &limiter_half) {
      pass_hooks = &write_half;
    }
    const media::SampleProducer produce = [&](const media::SampleSink& sink) {
      shaper.start();
      return pass([&](std::span<const float> block) -> std::expected<void, media::MediaIoError> {
        const auto shaped = shaper.shape(block);
        if (!shaped) {
          return std::unexpected(media::MediaIoError::io(shaped.error()));
        }
        return sink(*shaped);
      });
    };
    auto written = media::write_audio_stream_with_encoding_cancellable_with_hooks(
        temporary, source_path, produce, prepared.channels, prepared.sample_rate, prepared.encoding,
        plan.neutralize_replaygain, cancel, hooks.encoder_progress);
    if (!written) {
      return std::unexpected(media_error(std::move(written.error())));
    }
    cover_left_out = written->cover_left_out;
    return {};
  };
  std::uint64_t output_frames = 0;
  std::uint32_t output_sample_rate = 0;
  media::SkippedAudio output_skipped;
  const MeasureOutput measure = [&]() -> std::expected<analyzer::MeasuredFile, ProcessorError> {
    if (core::is_cancelled(cancel)) {
      return cancelled();
    }
    auto measured =
        measure_output(temporary, plan.true_peak_ceiling_dbtp, cancel, hooks, source_samples);
    if (!measured) {
      return std::unexpected(measured.error());
    }
    output_frames = measured->frames;
    output_sample_rate = measured->sample_rate;
    output_skipped = measured->skipped;
    return measured;
  };
  auto outcome = write_and_analyze_with_overshoot_recovery(
      plan, prepared.channels, prepared.sample_rate, cancel, prepared.destination_folder, scan,
      write_output, measure);
  if (!outcome) {
    return std::unexpected(outcome.error());
  }
  return BranchResult{
      .outcome = std::move(*outcome),
      .source_frames = whole_frames(source_samples, prepared.channels),
      .source_skipped = source_skipped,
      .source_declared_frames = source_declared_frames,
      .output_frames = output_frames,
      .output_sample_rate = output_sample_rate,
      .output_skipped = output_skipped,
      .frame_gain = false,
      .cover_left_out = cover_left_out,
  };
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

// What became of the source's Serato auto-gain: the note that it was removed, or the warning
// that the output still has one. Nothing when the source has none.
struct SeratoCheck {
  std::optional<std::string> note = std::nullopt;
  std::optional<std::string> warning = std::nullopt;
};

SeratoCheck check_serato_auto_gain(const fs::path& source_path, const fs::path& output_path) {
  const auto source = metadata::read_serato_auto_gain(source_path);
  if (!source || !*source) {
    return {};
  }
  const auto output = metadata::read_serato_auto_gain(output_path);
  if (output && !*output) {
    return {.note = fmt::format("Removed stale Serato auto-gain ({:+.3f} dB)", **source)};
  }
  return {.warning = "Serato auto-gain could not be removed from the output"};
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
                                            const BranchResult& branch,
                                            const detail::LengthChecks& lengths,
                                            const TagCheck& tags, const SeratoCheck& serato) {
  const std::uint64_t output_frames = branch.output_frames;
  const core::AnalysisResult& analysis = branch.outcome.analysis;
  const double difference =
      analysis.representative_dj_lufs.value_or(kSilentLufs) - plan.target_lufs;
  const double deviation = std::abs(difference);

  core::OutputVerification v;
  v.source_fingerprint = std::move(source_fingerprint);
  // The measurement read the whole output for its fingerprint.
  v.output_fingerprint = analysis.source_fingerprint;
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
  if (serato.warning) {
    w.push_back(*serato.warning);
  }
  if (branch.cover_left_out) {
    w.emplace_back(kCoverLeftOutWarning);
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
  // A note, not a warning: it leaves the status as it is.
  if (serato.note) {
    w.push_back(*serato.note);
  }
  v.engine_version = core::kProcessorVersion;
  return v;
}

// Moves the verified temporary output to the destination. Without `replaced_fingerprint` nothing
// at the destination is ever replaced; with it, only a file with exactly that fingerprint is.
std::expected<void, ProcessorError> commit(const fs::path& temporary, const fs::path& destination,
                                           const std::optional<std::string>& replaced_fingerprint) {
  const auto exists = entry_exists(destination);
  if (!exists) {
    return std::unexpected(io_error(exists.error()));
  }
  if (*exists) {
    if (!replaced_fingerprint) {
      return std::unexpected(destination_exists(destination));
    }
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(destination, error))) {
      return std::unexpected(destination_exists(destination));
    }
    const auto current = media::compute_file_fingerprint(destination);
    if (!current || *current != *replaced_fingerprint) {
      return std::unexpected(destination_exists(destination));
    }
    // rename(2) swaps the name over atomically: readers see the old file or the new one.
    fs::rename(temporary, destination, error);
    if (error) {
      return std::unexpected(io_error(error));
    }
    return {};
  }
  if (const std::error_code error = detail::rename_no_replace(temporary, destination)) {
    // Someone took the name since the check above; anything else is the system's failure.
    if (error == std::errc::file_exists) {
      return std::unexpected(destination_exists(destination));
    }
    return std::unexpected(io_error(error));
  }
  return {};
}

// `plan` with a frame-gain path turned into the lossy re-encode that replaces it.
core::ProcessingPlan as_lossy_reencode(core::ProcessingPlan plan) {
  if (plan.selected_path == core::ProcessingPath::LossyFrameGain) {
    plan.selected_path = core::ProcessingPath::LossyReencode;
    plan.re_encoding_required = true;
  }
  return plan;
}

std::expected<core::OutputVerification, ProcessorError> run(
    const core::ProcessingPlan& requested, const fs::path& source_path,
    const core::CancellationFlag* cancel, const ProcessingHooks& hooks,
    const std::optional<std::string>& replaced_fingerprint) {
  auto prepared = prepare(requested, source_path, cancel, replaced_fingerprint.has_value());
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
  if (core::is_cancelled(cancel)) {
    return cancelled();
  }
  const detail::LengthChecks lengths = detail::check_decoded_lengths({
      .source_frames = branch->source_frames,
      .source_declared_frames = branch->source_declared_frames,
      .source_skipped = branch->source_skipped,
      .source_sample_rate = prepared->sample_rate,
      .output_frames = branch->output_frames,
      .output_skipped = branch->output_skipped,
      .output_sample_rate = branch->output_sample_rate,
  });
  if (lengths.output_damage) {
    return std::unexpected(
        ProcessorError{ProcessorError::VerificationFailed{*lengths.output_damage}});
  }
  const TagCheck tags = compare_tags(plan, source_path, temporary.path(), hooks);
  const SeratoCheck serato = check_serato_auto_gain(source_path, temporary.path());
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
  if (auto committed = commit(temporary.path(), plan.destination_path, replaced_fingerprint);
      !committed) {
    return std::unexpected(committed.error());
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
  return build_verification(plan, std::move(prepared->source_fingerprint), *branch, lengths, tags,
                            serato);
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
    return run(plan, source_path, cancel, hooks, std::nullopt);
  } catch (const std::bad_alloc&) {
    // A track too long for memory; the temporary output is already gone.
    return std::unexpected(io_error(std::make_error_code(std::errc::not_enough_memory)));
  }
}

OutputShaper OutputShaper::unchanged() {
  return OutputShaper();
}

OutputShaper OutputShaper::scaled(float scale) {
  OutputShaper shaper;
  shaper.scale_ = scale;
  return shaper;
}

OutputShaper OutputShaper::limited(std::uint16_t channels, detail::GainFile& gains,
                                   float safety_scale) {
  OutputShaper shaper;
  shaper.channels_ = channels;
  shaper.gains_ = &gains;
  shaper.scale_ = safety_scale;
  return shaper;
}

void OutputShaper::start() {
  if (gains_ != nullptr) {
    gains_->rewind();
  }
}

std::expected<std::span<const float>, std::error_code> OutputShaper::shape(
    std::span<const float> gained) {
  if (gains_ != nullptr) {
    const std::size_t channels = channels_;
    const std::size_t frames = channels == 0 ? 0 : gained.size() / channels;
    frame_gains_.resize(frames);
    if (const std::error_code error = gains_->read(frame_gains_)) {
      return std::unexpected(error);
    }
    buffer_.resize(frames * channels);
    // As the limiter computes its output: the gain times the sample, then the safety scale.
    if (scale_ < 1.0f) {
      for (std::size_t i = 0; i < frames; ++i) {
        for (std::size_t c = 0; c < channels; ++c) {
          const float limited = frame_gains_[i] * gained[i * channels + c];
          buffer_[i * channels + c] = limited * scale_;
        }
      }
    } else {
      for (std::size_t i = 0; i < frames; ++i) {
        for (std::size_t c = 0; c < channels; ++c) {
          buffer_[i * channels + c] = frame_gains_[i] * gained[i * channels + c];
        }
      }
    }
    return std::span<const float>(buffer_);
  }
  if (scale_ == 1.0f) {
    return gained;
  }
  buffer_.resize(gained.size());
  for (std::size_t i = 0; i < gained.size(); ++i) {
    buffer_[i] = gained[i] * scale_;
  }
  return std::span<const float>(buffer_);
}

std::expected<core::OutputVerification, ProcessorError> process_track_replacing(
    const core::ProcessingPlan& plan, const std::filesystem::path& source_path,
    const core::CancellationFlag* cancel, const std::string& replaced_output_fingerprint,
    const ProcessingHooks& hooks) {
  try {
    return run(plan, source_path, cancel, hooks, replaced_output_fingerprint);
  } catch (const std::bad_alloc&) {
    return std::unexpected(io_error(std::make_error_code(std::errc::not_enough_memory)));
  }
}

namespace {

// What the limiter did to the output last written.
struct Limiting {
  bool limited = false;
  double max_gain_reduction_db = 0.0;
  std::uint64_t gain_reduced_frames = 0;
};

// Writes the output unchanged or scaled by `shaper`.
std::expected<Limiting, ProcessorError> write_unlimited(OutputShaper shaper,
                                                        const WriteOutput& write_output) {
  if (auto written = write_output(shaper); !written) {
    return std::unexpected(written.error());
  }
  return Limiting{};
}

// The uniform scale (≤ `scale`) that brings a fine reading of `peak` (linear) to at most
// kFineLandingMarginDb under `ceiling_dbtp`.
float scale_under_fine_ceiling(float scale, double peak, double ceiling_dbtp) {
  const double allowed = std::pow(10.0, (ceiling_dbtp - kFineLandingMarginDb) / 20.0);
  if (!(peak * scale > allowed)) {
    return scale;
  }
  float lower = static_cast<float>(allowed / peak);
  while (lower > 0.0f && static_cast<double>(lower) * peak > allowed) {
    lower = std::nextafter(lower, 0.0f);
  }
  return lower;
}

// Limits the track under `ceiling_dbtp`: one pass over the source through the limiter, which
// keeps every frame's gain in a file, then one write applying those gains and the limiter's
// safety scale: the output process_cancellable would give, to the last bit. When the output's
// samples are written as they are (`exact_output`: every path but a lossy re-encode), the pass
// also takes the fine reading of the limited samples, and a reading above the ceiling lowers the
// scale so that the written output lands just under it: no second write.
std::expected<Limiting, ProcessorError> write_limited(std::uint16_t channels, double ceiling_dbtp,
                                                      std::uint32_t sample_rate, bool exact_output,
                                                      const fs::path& gain_folder,
                                                      const ScanSource& scan_source,
                                                      const WriteOutput& write_output) {
  auto gains = detail::GainFile::create(gain_folder);
  if (!gains) {
    return std::unexpected(io_error(gains.error()));
  }
  TruePeakLimiter limiter(channels, LimiterConfig::for_ceiling_dbtp(ceiling_dbtp, sample_rate),
                          sample_rate);
  limiter.start_track();
  std::optional<analyzer::FinePeakChecker> fine;
  if (exact_output && channels > 0) {
    fine.emplace(channels,
                 std::pow(10.0, (ceiling_dbtp - analyzer::kFineCheckBelowCeilingDb) / 20.0));
  }
  std::vector<float> frame_gains;
  std::vector<float> limited;
  // The gains of `count` completed frames go to the file, their samples to the fine reading.
  const auto keep = [&](std::size_t count) {
    if (fine) {
      fine->process_interleaved(std::span<const float>(limited).first(count * channels));
    }
    return gains->append(std::span<const float>(frame_gains).first(count));
  };
  const auto complete = [&](std::size_t frames, const auto& limit) {
    frame_gains.resize(frames);
    if (!fine) {
      return keep(limit(std::span<float>(frame_gains), std::span<float>()));
    }
    limited.resize(frames * channels);
    return keep(limit(std::span<float>(frame_gains), std::span<float>(limited)));
  };
  auto scanned = scan_source([&](std::span<const float> gained) -> std::error_code {
    return complete(channels == 0 ? 0 : gained.size() / channels,
                    [&](std::span<float> to_gains, std::span<float> to_samples) {
                      return fine ? limiter.process_block_gains(gained, to_gains, to_samples)
                                  : limiter.process_block_gains(gained, to_gains);
                    });
  });
  if (!scanned) {
    return std::unexpected(scanned.error());
  }
  if (const std::error_code error = complete(
          limiter.latency_frames(), [&](std::span<float> to_gains, std::span<float> to_samples) {
            return fine ? limiter.finish_track_gains(to_gains, to_samples)
                        : limiter.finish_track_gains(to_gains);
          })) {
    return std::unexpected(io_error(error));
  }
  if (const std::error_code error = gains->finish_writing()) {
    return std::unexpected(io_error(error));
  }
  float scale = limiter.safety_scale();
  if (fine) {
    fine->finish();
    scale = scale_under_fine_ceiling(scale, fine->peak(), ceiling_dbtp);
  }
  OutputShaper shaper = OutputShaper::limited(channels, *gains, scale);
  if (auto written = write_output(shaper); !written) {
    return std::unexpected(written.error());
  }
  Limiting limiting{.limited = true,
                    .max_gain_reduction_db = limiter.max_gain_reduction_db(),
                    .gain_reduced_frames = limiter.gain_reduced_frames()};
  if (scale < 1.0f) {
    limiting.max_gain_reduction_db += -20.0 * std::log10(static_cast<double>(scale));
  }
  return limiting;
}

std::expected<WriteOutcome, ProcessorError> write_and_measure_with_recovery(
    const core::ProcessingPlan& plan, std::uint16_t channels, std::uint32_t sample_rate,
    const core::CancellationFlag* cancel, const fs::path& gain_folder,
    const ScanSource& scan_source, const WriteOutput& write_output,
    const MeasureOutput& measure_output) {
  if (core::is_cancelled(cancel)) {
    return cancelled();
  }
  const double ceiling = plan.true_peak_ceiling_dbtp;
  const bool match_target = plan.mode == core::ProcessingMode::MatchTarget;
  const bool limit =
      match_target && plan.requested_gain_db > plan.gain_achievable_without_limiting_db;
  WriteOutcome outcome;

  const bool lossy = plan.selected_path == core::ProcessingPath::LossyReencode;
  auto limiting = limit ? write_limited(channels, ceiling, sample_rate, !lossy, gain_folder,
                                        scan_source, write_output)
                        : write_unlimited(OutputShaper::unchanged(), write_output);
  if (!limiting) {
    return std::unexpected(limiting.error());
  }
  if (limiting->limited) {
    outcome.limiter_engaged = true;
    outcome.max_gain_reduction_db = limiting->max_gain_reduction_db;
  }
  auto analysis = measure_output();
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
  // peak between the 4x points above the ceiling; write again quieter. Samples written as they
  // are and only scaled move their fine reading by exactly the scale: that rewrite lands just
  // under the ceiling. An encoder's own peaks and a new limiter pass need a margin.
  const auto excess_db = [&] {
    return overshoot_db(true_peak, analysis->fine_true_peak_dbtp, ceiling, lossy);
  };
  const bool exact_rewrite = !lossy && !match_target;
  double compensation_db = 0.0;
  for (int attempts = 0; excess_db() > 0.0 && attempts < kMaxRecoveryAttempts;) {
    if (core::is_cancelled(cancel)) {
      return cancelled();
    }
    const double next = exact_rewrite ? excess_db() + compensation_db + kFineLandingMarginDb
                                      : std::max(excess_db(), kMinOvershootDb) + compensation_db +
                                            kCompensationMarginDb;
    if (next > kMaxCompensationDb) {
      break;
    }
    compensation_db = next;
    limiting = match_target ? write_limited(channels, ceiling - compensation_db, sample_rate,
                                            !lossy, gain_folder, scan_source, write_output)
                            : write_unlimited(OutputShaper::scaled(static_cast<float>(
                                                  std::pow(10.0, -compensation_db / 20.0))),
                                              write_output);
    if (!limiting) {
      return std::unexpected(limiting.error());
    }
    if (limiting->limited) {
      outcome.limiter_engaged = limiting->gain_reduced_frames > 0;
      outcome.max_gain_reduction_db =
          outcome.limiter_engaged ? limiting->max_gain_reduction_db : 0.0;
    }
    if (core::is_cancelled(cancel)) {
      return cancelled();
    }
    analysis = measure_output();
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
    const core::ProcessingPlan& plan, std::uint16_t channels, std::uint32_t sample_rate,
    const core::CancellationFlag* cancel, const std::filesystem::path& gain_folder,
    const ScanSource& scan_source, const WriteOutput& write_output,
    const MeasureOutput& measure_output) {
  try {
    return write_and_measure_with_recovery(plan, channels, sample_rate, cancel, gain_folder,
                                           scan_source, write_output, measure_output);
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
