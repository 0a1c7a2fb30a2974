/*
 * Turns command arguments into processing plans, runs those plans and answers in JSON. A run is
 * first admitted against the open job session, the cancellation flag and the shutdown state. The
 * existing output is then classified, and the pipeline runs only if that output does not already
 * settle the matter; its result goes into the library database when there is one. Pipeline
 * progress passes through a throttling reporter to the caller's channel. The flag and worker token
 * taken at admission have to last until the pipeline returns.
 */
#include "backend/processing_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "audio-core/batch_level.hpp"
#include "audio-core/clock.hpp"
#include "audio-core/planning.hpp"
#include "audio-core/text.hpp"
#include "backend/existing_output.hpp"
#include "backend/paths.hpp"
#include "media-io/ffmpeg_encoder.hpp"
#include "processor/pipeline.hpp"

namespace lumetra::backend {

std::expected<core::ProcessingPlan, std::string> generate_processing_plan(const PlanArguments& a) {
  if (a.analysis.is_silent_or_insufficient) {
    return std::unexpected(std::string(
        "Cannot generate processing plan: file is silent or has insufficient audio content"));
  }
  // An absent option counts as true, so switching either off takes an explicit false. The path
  // choice and the request must both see the same allow_frame_gain.
  const bool allow_frame_gain = a.allow_frame_gain.value_or(true);
  const bool neutralize_replay_gain = a.neutralize_replay_gain.value_or(true);
  core::PlanRequest request;
  request.source_file_id = a.source_file.id;
  request.analysis = a.analysis;
  request.mode = a.mode;
  request.path = core::determine_processing_path_for_source(
      a.source_file.container, a.source_file.codec, a.mode, allow_frame_gain);
  // A destination sent by the caller is accepted only inside destination_dir, and is otherwise
  // refused before any plan is calculated. Without one, folder /out and file a.flac give
  // /out/a.flac.
  if (a.destination_path) {
    if (!lies_inside(*a.destination_path, a.destination_dir)) {
      return std::unexpected(fmt::format("Destination path lies outside the folder {}: {}",
                                         a.destination_dir, core::path_lossy(*a.destination_path)));
    }
    request.destination_path = *a.destination_path;
  } else {
    // The output keeps the source's file name and extension.
    request.destination_path = std::filesystem::path(a.destination_dir) / a.source_file.file_name;
  }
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

// Gives one entry per result in the same order, so a caller can match them to its inputs by index.
// A failed path becomes an error entry and does not end the list.
core::Json output_paths_to_json(const std::vector<OutputPathResult>& results) {
  core::Json list = core::Json::array();
  for (const OutputPathResult& result : results) {
    if (result) {
      list.push_back(core::Json{{"destinationPath", core::path_lossy(*result)}});
    } else {
      list.push_back(core::Json{{"error", result.error()}});
    }
  }
  return list;
}

// Both format lists are fixed text, filled in whether or not ffmpeg is found; only the flag and
// the path depend on the lookup. Check ffmpeg_available before relying on ffmpeg_formats.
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

// Combines the plan's requested levels with the fingerprints and measured levels from the
// verification, so the row keeps what was asked for apart from what was achieved.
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
  row.verification_json = core::to_json(verification).dump();
  return row;
}

core::Json to_json(const ProcessingProgress& progress) {
  return core::Json{
      {"jobId", core::optional_to_json(progress.job_id)},
      {"sourcePath", progress.source_path},
      {"stage", progress.stage},
      {"percent", progress.percent},
  };
}

std::string_view stage_name(processor::ProcessingStage stage) {
  switch (stage) {
    case processor::ProcessingStage::Writing:
      return "writing";
    case processor::ProcessingStage::Decoding:
      return "decoding";
    case processor::ProcessingStage::Verifying:
      return "verifying";
  }
  return "writing";
}

// Share of the percentage given to the stages before verification. An empty extension, .wav, or
// .mp3 on the LossyFrameGain path gives 0.5; the rest give 0.75, so song.mp3 on another path gets
// 0.75. Case is ignored, and the extension compared includes its dot.
double writing_share(const core::ProcessingPlan& plan) {
  const std::string extension = core::path_lossy(plan.destination_path.extension());
  const bool native = extension.empty() || core::equals_ignoring_ascii_case(extension, ".wav") ||
                      (plan.selected_path == core::ProcessingPath::LossyFrameGain &&
                       core::equals_ignoring_ascii_case(extension, ".mp3"));
  return native ? 0.5 : 0.75;
}

// The clamp keeps both parts of the scale used in update within 0 to 1, so the percentage cannot
// pass 100.
ProcessingProgressReporter::ProcessingProgressReporter(std::optional<std::string> job_id,
                                                       std::string source_path,
                                                       double writing_share, Send send, Clock now)
    : job_id_(std::move(job_id)),
      source_path_(std::move(source_path)),
      writing_share_(std::clamp(writing_share, 0.0, 1.0)),
      send_(std::move(send)),
      now_(std::move(now)) {}

// Maps a stage's own fraction onto one overall percentage. Verifying fills the range above
// writing_share_, the other stages the range below it. With a share of 0.75, verification half
// done is 0.75 + 0.5 * 0.25 = 0.875, which is floored to 87 percent.
void ProcessingProgressReporter::update(processor::ProcessingStage stage,
                                        std::optional<double> fraction) {
  // Starting from the last stored value keeps the number from going down. An update without a
  // fraction can still announce a new stage at the unchanged percentage.
  std::uint32_t percent = last_percent_;
  if (fraction) {
    const bool verifying = stage == processor::ProcessingStage::Verifying;
    const double start = verifying ? writing_share_ : 0.0;
    const double share = verifying ? 1.0 - writing_share_ : writing_share_;
    const double clamped = std::clamp(*fraction, 0.0, 1.0);
    percent = std::max(percent,
                       static_cast<std::uint32_t>(std::floor((start + clamped * share) * 100.0)));
  }
  const auto now = now_();
  // A stage change or a finished fraction skips the interval limit, so short stages and last steps
  // are still reported.
  const bool milestone = stage != last_stage_ || (fraction && *fraction >= 1.0);
  // Exact repeats are dropped even when they are milestones, such as a second 1.0 in the same
  // stage.
  if (percent == last_percent_ && stage == last_stage_) {
    return;
  }
  // Testing milestone first means last_sent_ is dereferenced only for ordinary updates. A
  // held-back update stores nothing, so the next one is compared with the last one let through.
  if (!milestone && now - *last_sent_ < kInterval) {
    return;
  }
  last_stage_ = stage;
  last_percent_ = percent;
  last_sent_ = now;
  if (send_) {
    send_(to_json(
        ProcessingProgress{job_id_, source_path_, std::string(stage_name(stage)), percent}));
  }
}

// The classification decides whether the pipeline runs. UpToDate answers from the stored record,
// Outdated is an error unless replace_outdated is set, and the remaining states go to the
// pipeline. With a null database the result is returned without being recorded.
std::expected<core::OutputVerification, std::string> process_or_keep(
    cache::LibraryDatabase* database, const core::ProcessingPlan& plan,
    const std::filesystem::path& source_path, bool replace_outdated,
    const core::CancellationFlag* cancel, const processor::ProcessingHooks& hooks) {
  auto existing = classify_existing_output(database, plan, source_path);
  if (!existing) {
    return std::unexpected(existing.error());
  }
  if (existing->state == ExistingOutput::UpToDate) {
    return up_to_date_verification(plan, *existing->record);
  }
  if (existing->state == ExistingOutput::Outdated && !replace_outdated) {
    return std::unexpected(outdated_output_error(plan.destination_path));
  }
  // A replacement passes on the fingerprint recorded for the old output, so the pipeline is told
  // which content it is to replace. The other states use the plain call, which gets no
  // fingerprint.
  auto verification =
      existing->state == ExistingOutput::Outdated
          ? processor::process_track_replacing(plan, source_path, cancel,
                                               existing->record->output_fingerprint, hooks)
          : processor::process_track_with_hooks(plan, source_path, cancel, hooks);
  if (!verification) {
    return std::unexpected(verification.error().message());
  }
  core::OutputVerification& verified = *verification;
  if (database != nullptr) {
    auto recorded =
        database->insert_converted_output(converted_output_row(plan, source_path, verified));
    if (!recorded) {
      // The output is written and verified; only the record of it is missing, so it is kept and
      // the user told what a restart will show.
      verified.warnings.push_back(output_not_recorded_warning(recorded.error().message()));
      // Only Passed is lowered; another status stays as it is, so this warning cannot make a worse
      // result look better.
      if (verified.verification_status == core::VerificationStatus::Passed) {
        verified.verification_status = core::VerificationStatus::PassedWithWarnings;
      }
    }
  }
  return std::move(verified);
}

std::optional<core::JsonError> read_json(const core::Json& json, ExistingOutputRequest& out) {
  core::ObjectReader reader(json, "struct ExistingOutputRequest");
  reader.required("plan", out.plan).required("sourcePath", out.source_path);
  return reader.error();
}

// A classification error is answered as state Foreign with its text, not passed up, so one bad
// item does not cost a batch its other answers. Only UpToDate adds a verification, taken from the
// record without running the pipeline.
core::Json existing_output_to_json(cache::LibraryDatabase* database,
                                   const core::ProcessingPlan& plan,
                                   const std::filesystem::path& source_path) {
  const auto existing = classify_existing_output(database, plan, source_path);
  if (!existing) {
    return core::Json{{"state", "Foreign"}, {"error", existing.error()}};
  }
  core::Json answer{{"state", enum_name(existing->state)}};
  if (existing->state == ExistingOutput::UpToDate) {
    answer["verification"] = core::to_json(up_to_date_verification(plan, *existing->record));
  }
  return answer;
}

// Checks the job session, then cancellation, then shutdown. The worker token comes last, so a call
// refused by an earlier check never holds one.
std::expected<ProcessingAdmission, std::string> admit_processing(
    AppState& state, const std::optional<std::string>& job_id) {
  const auto mismatch =
      state.processing_active.with([&](bool& active) -> std::optional<std::string> {
        if (!active || !job_id) {
          return std::nullopt;
        }
        const std::optional<std::string> open_id = state.active_job_id.get();
        // A session with no open id accepts the job. With open id a, a request for b is refused
        // and one for a passes.
        if (open_id && *open_id != *job_id) {
          return fmt::format("Job session mismatch: requested {}, active {}", *job_id, *open_id);
        }
        return std::nullopt;
      });
  if (mismatch) {
    return std::unexpected(*mismatch);
  }
  // The flag tested here is the one moved into the admission, so the pipeline watches the flag
  // that was checked and not one fetched later.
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

// For commands with arguments, the outer lambda reads them and returns the call that does the
// work. That call captures them by value, because the outer lambda's locals are gone when it runs.
void register_processing_commands(CommandRegistry& registry) {
  registry.add("check_encoder_availability", CommandMode::Sync, [](ArgReader&) -> PreparedCall {
    return [](CallContext&) -> CommandResult { return to_json(check_encoder_availability()); };
  });
  registry.add("start_processing_track", CommandMode::Async, [](ArgReader& args) -> PreparedCall {
    core::ProcessingPlan plan;
    std::string source_path;
    std::optional<std::string> job_id;
    std::optional<bool> replace_outdated;
    std::optional<ProgressChannel> channel;
    args.required("plan", plan)
        .required("sourcePath", source_path)
        .optional("jobId", job_id)
        .optional("replaceOutdated", replace_outdated)
        .optional_channel("onProgress", channel);
    // Replacing an outdated output is opt-in: a missing replaceOutdated counts as false.
    return [plan, source_path, job_id, replace = replace_outdated.value_or(false),
            channel](CallContext& context) -> CommandResult {
      auto admission = admit_processing(*context.state, job_id);
      if (!admission) {
        return std::unexpected(admission.error());
      }
      // The worker token is held exactly as long as the checks and the pipeline run.
      const WorkerGuard worker = std::move(admission->worker);
      processor::ProcessingHooks hooks;
      // Declared at this level because the hook refers to it by reference, so it must outlive
      // process_or_keep. Without a channel the hook stays unset and no progress is sent.
      std::optional<ProcessingProgressReporter> reporter;
      if (channel) {
        reporter.emplace(job_id, source_path, writing_share(plan), channel->send);
        hooks.on_stage_progress = [&reporter](processor::ProcessingStage stage,
                                              std::optional<double> fraction) {
          reporter->update(stage, fraction);
        };
      }
      auto verified = process_or_keep(context.state->database.get(), plan, source_path, replace,
                                      &admission->cancel, hooks);
      if (!verified) {
        return std::unexpected(verified.error());
      }
      return core::to_json(*verified);
    };
  });
  registry.add("classify_existing_outputs", CommandMode::Async,
               [](ArgReader& args) -> PreparedCall {
                 std::vector<ExistingOutputRequest> items;
                 args.required("items", items);
                 return [items](CallContext& context) -> CommandResult {
                   core::Json answers = core::Json::array();
                   for (const ExistingOutputRequest& item : items) {
                     answers.push_back(existing_output_to_json(context.state->database.get(),
                                                               item.plan, item.source_path));
                   }
                   return answers;
                 };
               });
  registry.add("plan_output_paths", CommandMode::Sync, [](ArgReader& args) -> PreparedCall {
    OutputPathArguments parsed;
    args.required("sourcePaths", parsed.source_paths)
        .required("destinationDir", parsed.destination_dir)
        .required("layout", parsed.layout)
        .required("musicRoots", parsed.music_roots);
    return [parsed](CallContext&) -> CommandResult {
      return output_paths_to_json(plan_output_paths(parsed.source_paths, parsed.destination_dir,
                                                    parsed.layout, parsed.music_roots));
    };
  });
  // A cause of "x" is worded as "Task execution failed: x" in this command's failures.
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
        .optional("neutralizeReplayGain", parsed.neutralize_replay_gain)
        .optional("destinationPath", parsed.destination_path);
    return [parsed](CallContext&) -> CommandResult {
      auto plan = generate_processing_plan(parsed);
      if (!plan) {
        return std::unexpected(plan.error());
      }
      return answer(core::to_json(*plan));
    };
  });
  // The batch's figures before it is processed, and its common level (window and CLI alike).
  registry.add("summarize_batch_level", CommandMode::Sync, [](ArgReader& args) -> PreparedCall {
    std::vector<core::BatchLevelItem> tracks;
    args.required("tracks", tracks);
    return [tracks = std::move(tracks)](CallContext&) -> CommandResult {
      return core::to_json(core::summarize_batch_level(tracks));
    };
  });
}

}  // namespace lumetra::backend
