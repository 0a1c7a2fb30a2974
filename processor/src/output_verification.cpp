/*
 * Compares the tags, chunks and Serato auto-gain of a written output with the source's, and turns
 * the results into the record reported for the track. compare_tags and check_serato_auto_gain read
 * both files, while build_verification opens neither and works from those two results, the
 * branch's measurements and the length checks. A lost tag set is only flagged here; the caller has
 * to act on it before committing. The order of appends in build_verification matters, because the
 * status is taken from the warning list partway through.
 */
#include "output_verification.hpp"

#include <fmt/format.h>

#include <cmath>
#include <utility>
#include <vector>

#include "analyzer/loudness_meter.hpp"
#include "metadata/metadata.hpp"

namespace lumetra::processor {
namespace detail {
namespace {

namespace fs = std::filesystem;

// The loudness an output without a measurable representative loudness counts as (LUFS).
constexpr double kSilentLufs = -70.0;
// The warning of an output written without the source's cover picture, which the encoder could
// neither copy nor convert.
constexpr const char* kCoverLeftOutWarning =
    "Cover picture could not be carried over; the output was written without it";

// The limiter is tested before the path, so a lossy re-encode whose limiter engaged is reported as
// PcmGainWithTruePeakLimiter and not as LossyReencode.
const char* method_name(const core::ProcessingPlan& plan, const BranchResult& branch) {
  if (branch.outcome.limiter_engaged) {
    return "PcmGainWithTruePeakLimiter";
  }
  switch (plan.selected_path) {
    case core::ProcessingPath::PcmRewrite:
      return "PcmConstantGain";
    case core::ProcessingPath::LosslessReencode:
      return "LosslessReencode";
    case core::ProcessingPath::LossyFrameGain:
      return branch.aac_gain ? "LosslessAacFrameGain" : "LosslessMp3FrameGain";
    case core::ProcessingPath::LossyReencode:
      return "LossyReencode";
  }
  return "PcmConstantGain";
}

}  // namespace

TagCheck compare_tags(const core::ProcessingPlan& plan, const fs::path& source_path,
                      const fs::path& output_path, const ProcessingHooks& hooks,
                      std::optional<std::int64_t> audio_offset_frames) {
  // The hook stands in for the source read only; the output's own tags are read from the file
  // either way.
  const auto source = hooks.read_source_metadata ? hooks.read_source_metadata(source_path)
                                                 : metadata::read_metadata(source_path);
  // Unreadable source tags leave the default Failed status but not `lost`, so the caller carries
  // on with a warning. An unreadable output, below, sets `lost` and ends the run.
  if (!source) {
    return {.warning = "Source metadata read failed: " + source.error().message()};
  }
  const auto output = metadata::read_metadata(output_path);
  if (!output) {
    return {.warning = "Output metadata read failed: " + output.error().message(), .lost = true};
  }
  core::CheckStatus status =
      metadata::compare_metadata(*source, *output, plan.neutralize_replaygain);
  // `lost` is settled from the field comparison alone, before the item and chunk results are
  // merged into `status`. A failed item or chunk therefore worsens the status without costing the
  // user the output.
  TagCheck check;
  // The fields a DJ sees: losing them makes the output no result.
  check.lost = status == core::CheckStatus::Failed;
  // Every frame, comment and item as well, byte for byte.
  metadata::TagSetCheck items =
      metadata::compare_tag_sets(source_path, output_path, plan.neutralize_replaygain);
  status = metadata::worse_check_status(status, items.status);
  check.item_warnings = std::move(items.warnings);
  check.notes = std::move(items.notes);
  // And every chunk of a WAV or AIFF file.
  metadata::TagSetCheck chunks =
      metadata::compare_container_chunks(source_path, output_path, audio_offset_frames);
  status = metadata::worse_check_status(status, chunks.status);
  check.item_warnings.insert(check.item_warnings.end(), chunks.warnings.begin(),
                             chunks.warnings.end());
  check.notes.insert(check.notes.end(), chunks.notes.begin(), chunks.notes.end());
  check.status = status;
  check.verified =
      status == core::CheckStatus::Passed || status == core::CheckStatus::PassedWithWarnings;
  return check;
}

SeratoCheck check_serato_auto_gain(const fs::path& source_path, const fs::path& output_path) {
  const auto source = metadata::read_serato_auto_gain(source_path);
  // A source that cannot be read is treated like one without the value: the result is empty, with
  // neither note nor warning.
  if (!source || !*source) {
    return {};
  }
  const auto output = metadata::read_serato_auto_gain(output_path);
  // The removal counts only when the output was read and holds no value. A failed read falls
  // through to the warning, as does a value still present.
  if (output && !*output) {
    return {.note = fmt::format("Removed stale Serato auto-gain ({:+.3f} dB)", **source)};
  }
  return {.warning = "Serato auto-gain could not be removed from the output"};
}

// Expects an output that already passed the caller's peak checks, since the peak compliance fields
// are set here without a comparison.
core::OutputVerification build_verification(const core::ProcessingPlan& plan,
                                            std::string source_fingerprint,
                                            const BranchResult& branch,
                                            const detail::LengthChecks& lengths,
                                            const TagCheck& tags, const SeratoCheck& serato) {
  const std::uint64_t output_frames = branch.output_frames;
  const core::AnalysisResult& analysis = branch.outcome.analysis;
  // Positive means louder than the target. An output without a representative loudness counts as
  // -70, so against a target of -9 the difference is -61 and the deviation check fails.
  const double difference =
      analysis.representative_dj_lufs.value_or(kSilentLufs) - plan.target_lufs;
  const double deviation = std::abs(difference);

  core::OutputVerification v;
  v.source_fingerprint = std::move(source_fingerprint);
  // The measurement read the whole output for its fingerprint.
  v.output_fingerprint = analysis.source_fingerprint;
  v.actual_processing_method = method_name(plan, branch);
  v.output_integrated_lufs = analysis.integrated_lufs;
  v.output_representative_dj_lufs = analysis.representative_dj_lufs;
  v.output_sample_peak_dbfs = analysis.sample_peak_dbfs;
  v.output_true_peak_dbtp = analysis.true_peak_dbtp;
  v.output_fine_true_peak_dbtp = branch.outcome.fine_true_peak_dbtp;
  // Only the reported figure is rounded. A difference of 0.504 is reported as 0.5, yet the
  // unrounded deviation still exceeds the 0.5 limit below.
  v.target_difference_db = std::round(difference * 100.0) / 100.0;
  if (branch.outcome.limiter_passes > 0) {
    v.limiter_passes = static_cast<std::uint32_t>(branch.outcome.limiter_passes);
  }
  // Holds because the caller returns an error for a missing or excessive peak before it gets here;
  // a 4x reading within kCeilingToleranceDb above the ceiling still counts as compliant.
  v.peak_ceiling_compliant = true;
  v.metadata_verified = tags.verified;
  v.sample_duration_source = branch.source_frames;
  v.sample_duration_output = output_frames;
  // Stricter than timing_alignment, which keeps the full status: an alignment that passed with
  // warnings is no match here.
  v.sample_alignment_match = branch.alignment.status == core::CheckStatus::Passed;
  v.alignment_offset_frames = branch.alignment.offset_frames;
  v.output_decodable = lengths.output_decodable;
  v.frame_count_match = lengths.frame_count_match;
  v.metadata_preservation = tags.status;
  v.timing_alignment = branch.alignment.status;
  v.true_peak_compliant = core::CheckStatus::Passed;
  // A deviation of 0.5 passes, 0.8 passes with warnings and 1.2 fails. Failing here marks this
  // field only; the record is still returned.
  v.target_deviation_compliant = deviation <= 0.5   ? core::CheckStatus::Passed
                                 : deviation <= 1.0 ? core::CheckStatus::PassedWithWarnings
                                                    : core::CheckStatus::Failed;

  std::vector<std::string>& w = v.warnings;
  // How a mono output was measured is a note: it leaves the status as it is.
  bool dual_mono = false;
  // The dual-mono note is held back from the list and appended after the status is taken, or each
  // mono output measured that way would end as PassedWithWarnings.
  for (const std::string& warning : analysis.warnings) {
    if (warning == analyzer::kDualMonoNote) {
      dual_mono = true;
    } else {
      w.push_back(warning);
    }
  }
  if (tags.warning) {
    w.push_back(*tags.warning);
  }
  w.insert(w.end(), tags.item_warnings.begin(), tags.item_warnings.end());
  if (serato.warning) {
    w.push_back(*serato.warning);
  }
  if (branch.cover_left_out) {
    w.emplace_back(kCoverLeftOutWarning);
  }
  // This line is informational but sits in the warning list, so a frame-gain output is reported as
  // PassedWithWarnings even when nothing else was found. The re-encode line below has the same
  // effect.
  if (branch.frame_gain) {
    w.emplace_back("Lossless bitstream frame gain applied without re-encoding.");
  } else if (plan.selected_path == core::ProcessingPath::LossyReencode) {
    // The dynamics are the source's only where no limiter reduced them.
    w.emplace_back(branch.outcome.limiter_engaged
                       ? "Lossy audio format was re-encoded."
                       : "Lossy audio format was re-encoded; original dynamics preserved.");
  }
  if (branch.outcome.limiter_engaged) {
    w.push_back(
        fmt::format("True-peak lookahead limiter applied with max gain reduction of {:.1f} dB",
                    branch.outcome.max_gain_reduction_db));
  }
  w.insert(w.end(), branch.outcome.warnings.begin(), branch.outcome.warnings.end());
  w.insert(w.end(), lengths.warnings.begin(), lengths.warnings.end());
  if (branch.alignment.warning) {
    w.push_back(*branch.alignment.warning);
  }
  if (tags.status == core::CheckStatus::PassedWithWarnings) {
    w.emplace_back("Some non-critical source metadata tags were omitted in the output file");
  } else if (tags.status == core::CheckStatus::Failed) {
    w.emplace_back("Source metadata tags were not preserved in the output file");
  }
  // Uses the same 0.5 bound as target_deviation_compliant. With a target of -9.0 and a measured
  // -9.8 the text reads -0.80 dB.
  if (deviation > 0.5) {
    w.push_back(fmt::format("Output loudness deviation of {:+.2f} dB from target {:.1f} LUFS",
                            difference, plan.target_lufs));
  }
  // Has to stay between the warnings above and the notes below: whatever is appended before this
  // point changes the status.
  v.verification_status =
      w.empty() ? core::VerificationStatus::Passed : core::VerificationStatus::PassedWithWarnings;
  // Notes, not warnings: they leave the status as it is.
  w.insert(w.end(), tags.notes.begin(), tags.notes.end());
  if (serato.note) {
    w.push_back(*serato.note);
  }
  if (dual_mono) {
    w.emplace_back(analyzer::kDualMonoNote);
  }
  v.engine_version = core::kProcessorVersion;
  return v;
}

}  // namespace detail

// Callers pass NaN for a missing measurement, which selects the second message instead of printing
// a meaningless number.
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
