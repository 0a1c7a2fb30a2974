#include "backend/existing_output.hpp"

#include <fmt/format.h>

#include <cmath>
#include <system_error>

#include "audio-core/text.hpp"
#include "backend/paths.hpp"
#include "media-io/probe.hpp"

namespace lumetra::backend {
namespace {

namespace fs = std::filesystem;

// Settings are stored as the page sent them; a difference below this is the same setting.
constexpr double kSettingTolerance = 1e-6;
// Plans travel as JSON with their gains to the hundredth of a dB.
constexpr double kGainTolerance = 0.01;
// How far the recorded true peak may lie above the ceiling, as in the processor's verification.
constexpr double kCeilingToleranceDb = 0.05;

}  // namespace

std::string_view enum_name(ExistingOutput state) {
  switch (state) {
    case ExistingOutput::None:
      return "None";
    case ExistingOutput::UpToDate:
      return "UpToDate";
    case ExistingOutput::Outdated:
      return "Outdated";
    case ExistingOutput::Foreign:
      return "Foreign";
  }
  return "None";
}

// The same settings, and the same gain: a source measured anew (a mono track now planned as
// dual mono, say) is planned another gain for the same settings, and its old output is outdated.
bool same_settings(const cache::ConvertedOutputRecord& record, const core::ProcessingPlan& plan) {
  return std::abs(record.target_lufs - plan.target_lufs) < kSettingTolerance &&
         std::abs(record.ceiling_dbtp - plan.true_peak_ceiling_dbtp) < kSettingTolerance &&
         record.mode == core::enum_name(plan.mode) &&
         std::abs(record.applied_gain_db - plan.applied_gain_db) < kGainTolerance;
}

std::expected<ExistingOutputCheck, std::string> classify_existing_output(
    cache::LibraryDatabase* database, const core::ProcessingPlan& plan,
    const fs::path& source_path) {
  const fs::path& destination = plan.destination_path;
  std::error_code error;
  // symlink_status does not follow links, so a link at the destination is seen as a link, even a
  // dangling one, and is classed as Foreign below.
  const fs::file_status status = fs::symlink_status(destination, error);
  // A missing file can set the error code as well, so absence is tested first; otherwise a free
  // destination would be reported as a failure.
  if (status.type() == fs::file_type::not_found) {
    return ExistingOutputCheck{};
  }
  if (error) {
    return std::unexpected(
        fmt::format("Cannot inspect {}: {}", core::path_lossy(destination), error.message()));
  }
  // Foreign is the answer whenever the file cannot be tied to a record: no database, not a regular
  // file, no row, or a fingerprint that differs.
  const ExistingOutputCheck foreign{.state = ExistingOutput::Foreign, .record = std::nullopt};
  if (database == nullptr || status.type() != fs::file_type::regular) {
    return foreign;
  }
  auto row = database->find_converted_by_output(core::path_lossy(destination));
  if (!row) {
    return std::unexpected(row.error().message());
  }
  // The outer result carries a database failure; an empty inner value only means that no
  // conversion is recorded for this path.
  if (!*row) {
    return foreign;
  }
  const auto source = media::compute_file_fingerprint(source_path);
  if (!source) {
    return std::unexpected(fmt::format("Cannot read the source {}: {}",
                                       core::path_lossy(source_path), source.error().message()));
  }
  // If the source changed after the conversion, the file no longer counts as its output, whatever
  // the settings were.
  if ((*row)->source_fingerprint != *source) {
    return foreign;
  }
  const auto output = media::compute_file_fingerprint(destination);
  if (!output) {
    return std::unexpected(
        fmt::format("Cannot read {}: {}", core::path_lossy(destination), output.error().message()));
  }
  // This catches an output that was edited or replaced after it was recorded.
  if ((*row)->output_fingerprint != *output) {
    return foreign;
  }
  // Members of a braced initializer are evaluated in order, so same_settings() reads the record
  // before the next member moves it away. Keep state ahead of record.
  return ExistingOutputCheck{
      .state = same_settings(**row, plan) ? ExistingOutput::UpToDate : ExistingOutput::Outdated,
      .record = std::move(**row),
  };
}

namespace {

// The verification a row kept, when it kept one that reads back whole and is of the row's own
// source and output.
std::optional<core::OutputVerification> stored_verification(
    const cache::ConvertedOutputRecord& record) {
  if (!record.verification_json) {
    return std::nullopt;
  }
  const auto parsed = core::parse_json(*record.verification_json);
  if (!parsed) {
    return std::nullopt;
  }
  core::OutputVerification stored;
  if (core::read_json(*parsed, stored) || stored.source_fingerprint != record.source_fingerprint ||
      stored.output_fingerprint != record.output_fingerprint) {
    return std::nullopt;
  }
  return stored;
}

}  // namespace

core::OutputVerification up_to_date_verification(const core::ProcessingPlan& plan,
                                                 const cache::ConvertedOutputRecord& record) {
  if (auto stored = stored_verification(record)) {
    stored->warnings.emplace_back(kUpToDateNote);
    return std::move(*stored);
  }
  // A row without its verification (written before it was kept, or unreadable) tells only the
  // loudness and the true peak: every other check is not known, and it never answers Passed.
  core::OutputVerification v;
  v.source_fingerprint = record.source_fingerprint;
  v.output_fingerprint = record.output_fingerprint;
  switch (plan.selected_path) {
    case core::ProcessingPath::PcmRewrite:
      v.actual_processing_method = "PcmConstantGain";
      break;
    case core::ProcessingPath::LosslessReencode:
      v.actual_processing_method = "LosslessReencode";
      break;
    case core::ProcessingPath::LossyFrameGain: {
      const std::string extension = core::ascii_lower(plan.destination_path.extension().string());
      v.actual_processing_method = extension == ".m4a" || extension == ".mp4"
                                       ? "LosslessAacFrameGain"
                                       : "LosslessMp3FrameGain";
      break;
    }
    case core::ProcessingPath::LossyReencode:
      v.actual_processing_method = "LossyReencode";
      break;
  }
  v.output_integrated_lufs = record.measured_output_lufs;
  v.output_true_peak_dbtp = record.measured_output_dbtp;
  const bool under_ceiling =
      record.measured_output_dbtp &&
      *record.measured_output_dbtp <= record.ceiling_dbtp + kCeilingToleranceDb;
  v.peak_ceiling_compliant = under_ceiling;
  v.metadata_verified = false;
  v.output_decodable = core::CheckStatus::NotChecked;
  v.frame_count_match = core::CheckStatus::NotChecked;
  v.metadata_preservation = core::CheckStatus::NotChecked;
  v.true_peak_compliant = under_ceiling ? core::CheckStatus::Passed : core::CheckStatus::Failed;
  v.target_deviation_compliant = core::CheckStatus::NotChecked;
  v.verification_status = under_ceiling ? core::VerificationStatus::PassedWithWarnings
                                        : core::VerificationStatus::Failed;
  v.warnings.emplace_back(kVerificationNotKeptWarning);
  v.warnings.emplace_back(kUpToDateNote);
  return v;
}

std::string outdated_output_error(const fs::path& destination) {
  return fmt::format(
      "Outdated output: {} was made by Lumetra from this source with other settings; turn on "
      "\"Replace outdated outputs\" to replace it",
      core::path_lossy(destination));
}

}  // namespace lumetra::backend
