// The commands that plan and carry out processing.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "audio-core/cancellation.hpp"
#include "audio-core/json.hpp"
#include "audio-core/records.hpp"
#include "backend/app_state.hpp"
#include "backend/command_registry.hpp"
#include "backend/shutdown.hpp"
#include "cache/records.hpp"

namespace lumetra::backend {

struct PlanArguments {
  core::SourceFile source_file;
  core::AnalysisResult analysis;
  double target_lufs = 0.0;
  double ceiling_dbtp = 0.0;
  core::ProcessingMode mode = core::ProcessingMode::PreserveDynamics;
  std::string destination_dir;
  std::optional<bool> allow_frame_gain;        // absent counts as true
  std::optional<bool> neutralize_replay_gain;  // absent counts as true
};

std::expected<core::ProcessingPlan, std::string> generate_processing_plan(
    const PlanArguments& args);

// Which output formats can be written: the two native ones always, the FFmpeg ones when an
// FFmpeg executable is found.
struct EncoderAvailability {
  bool ffmpeg_available = false;
  std::optional<std::string> ffmpeg_path;
  std::vector<std::string> native_formats;
  std::vector<std::string> ffmpeg_formats;
};

EncoderAvailability check_encoder_availability();
core::Json to_json(const EncoderAvailability& availability);

// The verification's warning when the committed output could not be recorded.
std::string output_not_recorded_warning(std::string_view cause);

// The converted_outputs row of a committed output.
cache::ConvertedOutputRecord converted_output_row(const core::ProcessingPlan& plan,
                                                  const std::filesystem::path& source_path,
                                                  const core::OutputVerification& verification);

// The command's checks before any work: the job session, the processing flag and a worker
// token. The flag copy and the token come back for the blocking job.
struct ProcessingAdmission {
  core::CancellationFlag cancel;
  WorkerGuard worker;
};
std::expected<ProcessingAdmission, std::string> admit_processing(
    AppState& state, const std::optional<std::string>& job_id);

void register_processing_commands(CommandRegistry& registry);

}  // namespace lumetra::backend
