// The gain plan of one track: how much gain to apply and by which path. Pure computation;
// the pipeline later carries the plan out exactly as the page hands it back.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "audio-core/error.hpp"
#include "audio-core/records.hpp"

namespace lumetra::core {

// One MP3 global-gain unit: 20·log10(2)/4 dB.
inline constexpr double kFrameGainStepDb = 1.5051499783;

ProcessingPath determine_processing_path(std::string_view container, ProcessingMode mode,
                                         bool allow_frame_gain);

// Lossless and PCM codecs decide first; otherwise the container does.
ProcessingPath determine_processing_path_for_source(std::string_view container,
                                                    std::string_view codec, ProcessingMode mode,
                                                    bool allow_frame_gain);

struct PlanRequest {
  std::string source_file_id;
  AnalysisResult analysis;
  ProcessingMode mode = ProcessingMode::PreserveDynamics;
  ProcessingPath path = ProcessingPath::PcmRewrite;
  std::filesystem::path destination_path;
  bool neutralize_replaygain = false;
  bool allow_frame_gain = false;
  double target_lufs = 0.0;
  double ceiling_dbtp = 0.0;
};

// The settings every plan is made for: a target from -30 to 0 LUFS and a ceiling from -10 to
// 0 dBTP; the target is checked first. Not a number is out of range.
std::expected<void, AudioCoreError> check_plan_settings(double target_lufs, double ceiling_dbtp);

// Fails only when the settings are out of range (check_plan_settings).
std::expected<ProcessingPlan, AudioCoreError> calculate_processing_plan(const PlanRequest& request);

}  // namespace lumetra::core
