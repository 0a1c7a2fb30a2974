#include "backend/processing_commands.hpp"

#include <fmt/format.h>

#include "audio-core/clock.hpp"
#include "audio-core/planning.hpp"
#include "audio-core/text.hpp"
#include "backend/paths.hpp"
#include "media-io/ffmpeg_encoder.hpp"
#include "processor/pipeline.hpp"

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

EncoderAvailability check_encoder_availability() {
  EncoderAvailability availability;
  if (auto ffmpeg = media::resolve_ffmpeg_executable()) {
    availability.ffmpeg_available = true;
    availability.ffmpeg_path = core::path_lossy(*ffmpeg);
  }
  availability.native_formats = {"wav", "mp3 (PreserveDynamics FrameGain)"};
  availability.ffmpeg_formats = {"flac", "aiff", "m4a", "aac", "mp3 (MatchTarget limiter)"};
  return availability;
}

core::Json to_json(const EncoderAvailability& a) {
  return core::Json{
      {"ffmpegAvailable", a.ffmpeg_available},
      {"ffmpegPath", core::optional_to_json(a.ffmpeg_path)},
      {"nativeFormats", a.native_formats},
      {"ffmpegFormats", a.ffmpeg_formats},
  };
}

std::string output_not_recorded_warning(std::string_view cause) {
  return fmt::format(
      "Output written but not recorded in the library database ({}): after a restart the track "
      "will not show as completed",
      cause);
}

cache::ConvertedOutputRecord converted_output_row(const core::ProcessingPlan& plan,
                                                  const std::filesystem::path& source_path,
                                                  const core::OutputVerification& verification) {
  cache::ConvertedOutputRecord row;
  row.output_path = core::path_lossy(plan.destination_path);
  row.normalized_output_path = normalize_display_path(plan.destination_path);
  row.source_path = source_path.native();
  row.normalized_source_path = normalize_display_path(source_path);
  row.source_fingerprint = verification.source_fingerprint;
  row.output_fingerprint = verification.output_fingerprint;
  row.target_lufs = plan.target_lufs;
  row.ceiling_dbtp = plan.true_peak_ceiling_dbtp;
  row.mode = std::string(core::enum_name(plan.mode));
  row.applied_gain_db = plan.applied_gain_db;
  row.measured_output_lufs = verification.output_integrated_lufs;
  row.measured_output_dbtp = verification.output_true_peak_dbtp;
  row.created_at_utc = static_cast<std::int64_t>(core::unix_now_seconds());
  return row;
}

std::expected<ProcessingAdmission, std::string> admit_processing(
    AppState& state, const std::optional<std::string>& job_id) {
  const auto mismatch =
      state.processing_active.with([&](bool& active) -> std::optional<std::string> {
        if (!active || !job_id) {
          return std::nullopt;
        }
        const std::optional<std::string> open_id = state.active_job_id.get();
        if (open_id && *open_id != *job_id) {
          return fmt::format("Job session mismatch: requested {}, active {}", *job_id, *open_id);
        }
        return std::nullopt;
      });
  if (mismatch) {
    return std::unexpected(*mismatch);
  }
  core::CancellationFlag cancel = state.processing_cancel.current();
  if (cancel.is_raised()) {
    return std::unexpected(std::string("Cancelled"));
  }
  auto worker = state.shutdown.try_admit_worker();
  if (!worker) {
    return std::unexpected(worker.error());
  }
  return ProcessingAdmission{std::move(cancel), std::move(*worker)};
}

void register_processing_commands(CommandRegistry& registry) {
  registry.add("check_encoder_availability", CommandMode::Sync, [](ArgReader&) -> PreparedCall {
    return [](CallContext&) -> CommandResult { return to_json(check_encoder_availability()); };
  });
  registry.add("start_processing_track", CommandMode::Async, [](ArgReader& args) -> PreparedCall {
    core::ProcessingPlan plan;
    std::string source_path;
    std::optional<std::string> job_id;
    args.required("plan", plan).required("sourcePath", source_path).optional("jobId", job_id);
    return [plan, source_path, job_id](CallContext& context) -> CommandResult {
      auto admission = admit_processing(*context.state, job_id);
      if (!admission) {
        return std::unexpected(admission.error());
      }
      std::optional<std::expected<core::OutputVerification, processor::ProcessorError>>
          verification;
      {
        // The worker token is held exactly as long as the pipeline runs.
        const WorkerGuard worker = std::move(admission->worker);
        verification = processor::process_track(plan, source_path, &admission->cancel);
      }
      if (!*verification) {
        return std::unexpected(verification->error().message());
      }
      core::OutputVerification& verified = **verification;
      if (context.state->database) {
        auto recorded = context.state->database->insert_converted_output(
            converted_output_row(plan, source_path, verified));
        if (!recorded) {
          // The output is written and verified; only the record of it is missing, so it is
          // kept and the user told what a restart will show.
          verified.warnings.push_back(output_not_recorded_warning(recorded.error().message()));
          if (verified.verification_status == core::VerificationStatus::Passed) {
            verified.verification_status = core::VerificationStatus::PassedWithWarnings;
          }
        }
      }
      return core::to_json(verified);
    };
  });
  registry.describe_failures("start_processing_track", [](std::string_view what) {
    return "Task execution failed: " + std::string(what);
  });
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
      return answer(core::to_json(*plan));
    };
  });
}

}  // namespace lumetra::backend
