// The commands that plan and carry out processing.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio-core/cancellation.hpp"
#include "audio-core/json.hpp"
#include "audio-core/records.hpp"
#include "backend/app_state.hpp"
#include "backend/command_registry.hpp"
#include "backend/output_layout.hpp"
#include "backend/shutdown.hpp"
#include "cache/records.hpp"
#include "processor/pipeline.hpp"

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
  // The output's place from plan_output_paths; absent: the source's file name in
  // `destination_dir`. Must lie inside `destination_dir`.
  std::optional<std::filesystem::path> destination_path;
};

std::expected<core::ProcessingPlan, std::string> generate_processing_plan(
    const PlanArguments& args);

// The arguments of `plan_output_paths`: see the function of that name.
struct OutputPathArguments {
  std::vector<std::filesystem::path> source_paths;
  std::string destination_dir;
  DestinationLayout layout = DestinationLayout::Flat;
  std::vector<std::filesystem::path> music_roots;
};

// One JSON object per source, in order: {"destinationPath": ...} or {"error": ...}.
core::Json output_paths_to_json(const std::vector<OutputPathResult>& results);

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

// One progress message of `start_processing_track`, sent over its `onProgress` channel.
struct ProcessingProgress {
  std::optional<std::string> job_id;
  std::string source_path;
  // "writing", "decoding" (the source read to count its frames, MP3 frame gain) or "verifying".
  std::string stage;
  // How far the whole track is, 0 to 100; never goes back within one call.
  std::uint32_t percent = 0;
};
core::Json to_json(const ProcessingProgress& progress);

// The name of a stage in ProcessingProgress.
std::string_view stage_name(processor::ProcessingStage stage);

// The share of a track's processing time its writing (or, for an MP3 frame gain, the decoding
// of the source) takes, the rest being the verification: about half where the output is written
// natively (WAV, MP3 frame gain); three quarters where the FFmpeg encoder writes it (measured on
// fifteen minutes of FLAC: 22.6 s writing, 6.0 s verifying; of WAV: 2.5 s and 3.3 s).
double writing_share(const core::ProcessingPlan& plan);

// Turns the pipeline's stage reports of one track into ProcessingProgress messages. Writing (or
// the decoding of a frame-gain source) makes the first `writing_share` of a track, verifying the
// rest; an unknown fraction keeps the last percentage. A message goes out when the stage changes
// or ends (fraction 1), and otherwise when the percentage moved and at least kInterval passed
// since the last one, so that a track sends about ten a second at most.
class ProcessingProgressReporter {
 public:
  using Send = std::function<void(const core::Json& message)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::milliseconds kInterval{100};

  ProcessingProgressReporter(std::optional<std::string> job_id, std::string source_path,
                             double writing_share, Send send,
                             Clock now = std::chrono::steady_clock::now);

  void update(processor::ProcessingStage stage, std::optional<double> fraction);

 private:
  std::optional<std::string> job_id_;
  std::string source_path_;
  double writing_share_;
  Send send_;
  Clock now_;
  std::optional<processor::ProcessingStage> last_stage_;
  std::uint32_t last_percent_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_sent_;
};

// Processes one track unless its destination already holds this source's output made with the
// same settings (then that output's verification comes back, nothing is written). An outdated
// output there fails with outdated_output_error unless `replace_outdated`, when it is replaced
// after the new output passed verification. A written output gets its converted_outputs row.
std::expected<core::OutputVerification, std::string> process_or_keep(
    cache::LibraryDatabase* database, const core::ProcessingPlan& plan,
    const std::filesystem::path& source_path, bool replace_outdated,
    const core::CancellationFlag* cancel, const processor::ProcessingHooks& hooks = {});

// One item of `classify_existing_outputs`.
struct ExistingOutputRequest {
  core::ProcessingPlan plan;
  std::filesystem::path source_path;
};
std::optional<core::JsonError> read_json(const core::Json& json, ExistingOutputRequest& out);

// {"state": "None" | "UpToDate" | "Outdated" | "Foreign"}, with "verification" for UpToDate and
// "error" when the file could not be classified (counted as Foreign: it is never replaced).
core::Json existing_output_to_json(cache::LibraryDatabase* database,
                                   const core::ProcessingPlan& plan,
                                   const std::filesystem::path& source_path);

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
