// The commands that plan and carry out processing.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "audio-core/records.hpp"
#include "backend/command_registry.hpp"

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

void register_processing_commands(CommandRegistry& registry);

}  // namespace lumetra::backend
