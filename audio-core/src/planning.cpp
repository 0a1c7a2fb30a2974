#include "audio-core/planning.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "audio-core/text.hpp"

namespace lumetra::core {
namespace {

// Both bounds are inclusive, so a target of exactly -30.0 or 0.0 passes; NaN and infinities do
// not.
bool in_range(double value, double low, double high) {
  return !std::isnan(value) && value >= low && value <= high;
}

// The smaller of two values; when one is not a number, the other.
double min_of_numbers(double a, double b) {
  // std::min compares with <, which is false for NaN, so a NaN in first place would come back as
  // the result. Two NaNs still give NaN.
  if (std::isnan(a)) {
    return b;
  }
  if (std::isnan(b)) {
    return a;
  }
  return std::min(a, b);
}

// The whole global-gain steps of a frame-gain plan: the count nearest to the requested gain
// (half away from zero), or, where that would take the true peak over the ceiling, the most the
// headroom allows (rounded down, with a tolerance of 0.001 step). `ceiling_binds` says which.
struct FrameGainSteps {
  double steps = 0.0;
  bool ceiling_binds = false;
};

FrameGainSteps frame_gain_steps_for(double requested_db, double headroom_db) {
  // Half away from zero, like the pipeline's conversion of the planned gain back to steps
  // (+ 0.0: a small negative request is 0 steps, not -0).
  const double nearest = std::round(requested_db / kFrameGainStepDb) + 0.0;
  // The small tolerance keeps a headroom a hair below a whole step on that step.
  const double under_ceiling = std::floor(headroom_db / kFrameGainStepDb + 0.001) + 0.0;
  if (std::isnan(nearest) || under_ceiling < nearest) {
    return {.steps = under_ceiling, .ceiling_binds = true};
  }
  return {.steps = nearest, .ceiling_binds = false};
}

}  // namespace

// Any name not listed, such as "m4a" or an empty one, ends as LossyReencode. The mode and
// allow_frame_gain matter for "mp3" only.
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
  // AAC in MP4 takes the same bitstream gain as MP3 (its global_gain steps are the same size);
  // the pipeline re-encodes a stream it cannot walk (HE-AAC, Main, LTP) and says why.
  const std::string lower_container = ascii_lower(container);
  if (lower == "aac" && (lower_container == "m4a" || lower_container == "mp4")) {
    return determine_processing_path("mp3", mode, allow_frame_gain);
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
    bool ceiling_binds = true;
    if (r.path == ProcessingPath::LossyFrameGain) {
      const FrameGainSteps steps = frame_gain_steps_for(requested, headroom);
      applied = steps.steps * kFrameGainStepDb;
      ceiling_binds = steps.ceiling_binds;
      warnings.push_back(fmt::format(
          "Lossless bitstream frame gain: quantized to {:.0f} steps ({:+.2f} dB) without "
          "re-encoding",
          steps.steps, applied));
    } else {
      applied = achievable;
    }
    shortfall = std::max(requested - applied, 0.0);
    if (shortfall > 0.05) {
      warnings.push_back(
          ceiling_binds
              ? fmt::format(
                    "Loudness target shortfall of {:.1f} dB to avoid exceeding {:.1f} dBTP ceiling",
                    shortfall, r.ceiling_dbtp)
              : fmt::format(
                    "Loudness target shortfall of {:.1f} dB: frame gain moves in whole steps of "
                    "{:.2f} dB",
                    shortfall, kFrameGainStepDb));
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
  plan.headroom_db = headroom;
  return plan;
}

}  // namespace lumetra::core
