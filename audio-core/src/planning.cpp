#include "audio-core/planning.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "audio-core/text.hpp"

namespace lumetra::core {
namespace {

bool in_range(double value, double low, double high) {
  return !std::isnan(value) && value >= low && value <= high;
}

// The smaller of two values; when one is not a number, the other.
double min_of_numbers(double a, double b) {
  if (std::isnan(a)) {
    return b;
  }
  if (std::isnan(b)) {
    return a;
  }
  return std::min(a, b);
}

}  // namespace

ProcessingPath determine_processing_path(std::string_view container, ProcessingMode mode,
                                         bool allow_frame_gain) {
  const std::string lower = ascii_lower(container);
  if (lower == "wav" || lower == "aif" || lower == "aiff") {
    return ProcessingPath::PcmRewrite;
  }
  if (lower == "flac") {
    return ProcessingPath::LosslessReencode;
  }
  if (lower == "mp3") {
    // The limiter of MatchTarget needs decoded samples, so frame gain is never chosen there.
    return allow_frame_gain && mode == ProcessingMode::PreserveDynamics
               ? ProcessingPath::LossyFrameGain
               : ProcessingPath::LossyReencode;
  }
  return ProcessingPath::LossyReencode;
}

ProcessingPath determine_processing_path_for_source(std::string_view container,
                                                    std::string_view codec, ProcessingMode mode,
                                                    bool allow_frame_gain) {
  const std::string lower = ascii_lower(codec);
  if (lower == "alac" || lower == "flac") {
    return ProcessingPath::LosslessReencode;
  }
  if (lower.starts_with("pcm_")) {
    return ProcessingPath::PcmRewrite;
  }
  return determine_processing_path(container, mode, allow_frame_gain);
}

std::expected<void, AudioCoreError> check_plan_settings(double target_lufs, double ceiling_dbtp) {
  if (!in_range(target_lufs, -30.0, 0.0)) {
    return std::unexpected(AudioCoreError{AudioCoreError::TargetOutOfRange{target_lufs}});
  }
  if (!in_range(ceiling_dbtp, -10.0, 0.0)) {
    return std::unexpected(AudioCoreError{AudioCoreError::CeilingOutOfRange{ceiling_dbtp}});
  }
  return {};
}

std::expected<ProcessingPlan, AudioCoreError> calculate_processing_plan(const PlanRequest& r) {
  if (auto settings = check_plan_settings(r.target_lufs, r.ceiling_dbtp); !settings) {
    return std::unexpected(std::move(settings.error()));
  }
  const double reference_lufs =
      r.analysis.representative_dj_lufs.value_or(r.analysis.integrated_lufs.value_or(-70.0));
  const double true_peak_dbtp = r.analysis.true_peak_dbtp.value_or(0.0);
  const double requested = r.target_lufs - reference_lufs;
  const double headroom = r.ceiling_dbtp - true_peak_dbtp;
  const double achievable = min_of_numbers(requested, headroom);

  std::vector<std::string> warnings;
  double applied = 0.0;
  double shortfall = 0.0;
  double predicted = 0.0;
  if (r.mode == ProcessingMode::MatchTarget) {
    applied = requested;
    if (requested > headroom) {
      warnings.emplace_back("Limiter engaged to enforce true-peak ceiling");
      predicted = r.ceiling_dbtp;
    } else {
      predicted = true_peak_dbtp + requested;
    }
  } else {
    if (r.path == ProcessingPath::LossyFrameGain) {
      // The small tolerance keeps a gain a hair below a whole step on that step.
      const double steps = std::floor(achievable / kFrameGainStepDb + 0.001);
      applied = steps * kFrameGainStepDb;
      warnings.push_back(fmt::format(
          "Lossless bitstream frame gain: quantized to {:.0f} steps ({:+.2f} dB) without "
          "re-encoding",
          steps, applied));
    } else {
      applied = achievable;
    }
    shortfall = std::max(requested - applied, 0.0);
    if (shortfall > 0.05) {
      warnings.push_back(fmt::format(
          "Loudness target shortfall of {:.1f} dB to avoid exceeding {:.1f} dBTP ceiling",
          shortfall, r.ceiling_dbtp));
    }
    predicted = true_peak_dbtp + applied;
  }

  bool re_encoding_required = false;
  switch (r.path) {
    case ProcessingPath::PcmRewrite:
      break;
    case ProcessingPath::LosslessReencode:
      re_encoding_required = true;
      break;
    case ProcessingPath::LossyFrameGain:
      if (r.neutralize_replaygain) {
        warnings.emplace_back(
            "Lossless bitstream frame gain preserves existing tags; ReplayGain tag "
            "neutralization not supported on this path without re-encoding.");
      }
      break;
    case ProcessingPath::LossyReencode:
      re_encoding_required = true;
      warnings.emplace_back(
          "Lossy audio format will be re-encoded; potential generation loss disclosed");
      break;
  }

  ProcessingPlan plan;
  plan.source_file_id = r.source_file_id;
  plan.target_lufs = r.target_lufs;
  plan.true_peak_ceiling_dbtp = r.ceiling_dbtp;
  plan.mode = r.mode;
  plan.requested_gain_db = requested;
  plan.gain_achievable_without_limiting_db = achievable;
  plan.applied_gain_db = applied;
  plan.shortfall_db = shortfall;
  plan.selected_path = r.path;
  plan.re_encoding_required = re_encoding_required;
  plan.destination_path = r.destination_path;
  plan.predicted_output_true_peak_dbtp = predicted;
  plan.warnings = std::move(warnings);
  plan.neutralize_replaygain = r.neutralize_replaygain;
  plan.allow_frame_gain = r.allow_frame_gain;
  return plan;
}

}  // namespace lumetra::core
