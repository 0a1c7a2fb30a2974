#include "backend/processing_commands.hpp"

#include "audio-core/planning.hpp"

namespace lumetra::backend {

std::expected<core::ProcessingPlan, std::string> generate_processing_plan(const PlanArguments& a) {
  if (a.analysis.is_silent_or_insufficient) {
    return std::unexpected(std::string(
        "Cannot generate processing plan: file is silent or has insufficient audio content"));
  }
  const bool allow_frame_gain = a.allow_frame_gain.value_or(true);
  const bool neutralize_replay_gain = a.neutralize_replay_gain.value_or(true);
  core::PlanRequest request;
  request.source_file_id = a.source_file.id;
  request.analysis = a.analysis;
  request.mode = a.mode;
  request.path = core::determine_processing_path_for_source(
      a.source_file.container, a.source_file.codec, a.mode, allow_frame_gain);
  // The output keeps the source's file name and extension.
  request.destination_path = std::filesystem::path(a.destination_dir) / a.source_file.file_name;
  request.neutralize_replaygain = neutralize_replay_gain;
  request.allow_frame_gain = allow_frame_gain;
  request.target_lufs = a.target_lufs;
  request.ceiling_dbtp = a.ceiling_dbtp;
  auto plan = core::calculate_processing_plan(request);
  if (!plan) {
    return std::unexpected(plan.error().message());
  }
  return std::move(*plan);
}

void register_processing_commands(CommandRegistry& registry) {
  registry.add("generate_processing_plan", CommandMode::Sync, [](ArgReader& args) -> PreparedCall {
    PlanArguments parsed;
    args.required("sourceFile", parsed.source_file)
        .required("analysis", parsed.analysis)
        .required("targetLufs", parsed.target_lufs)
        .required("ceilingDbtp", parsed.ceiling_dbtp)
        .required("mode", parsed.mode)
        .required("destinationDir", parsed.destination_dir)
        .optional("allowFrameGain", parsed.allow_frame_gain)
        .optional("neutralizeReplayGain", parsed.neutralize_replay_gain);
    return [parsed](CallContext&) -> CommandResult {
      auto plan = generate_processing_plan(parsed);
      if (!plan) {
        return std::unexpected(plan.error());
      }
      auto json = core::to_json(*plan);
      if (!json) {
        return std::unexpected(json.error().message);
      }
      return std::move(*json);
    };
  });
}

}  // namespace lumetra::backend
