// The library view saved between runs: a compact row per track in the database, rebuilt on
// restore from the rows, the file system and the caches (sources re-probed, cached analyses
// reattached, finished outputs revalidated, vanished files marked).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "audio-core/json.hpp"
#include "audio-core/records.hpp"
#include "backend/command_registry.hpp"
#include "cache/library_database.hpp"

namespace lumetra::backend {

inline constexpr const char* kFileNotFoundOnDisk = "File not found on disk";

struct CompletedOutputDto {
  std::string pass_id;
  std::string path;
  std::string fingerprint;  // of the output
  std::string source_fingerprint;
  double target_lufs = 0.0;
  double ceiling_dbtp = 0.0;
  core::ProcessingMode mode = core::ProcessingMode::PreserveDynamics;

  bool operator==(const CompletedOutputDto&) const = default;
};

// The collection file a track was imported from and the playlists of it that named it
// ("Folder/Playlist"; none when the whole collection was imported).
struct DjSourceDto {
  std::string collection_file;
  std::vector<std::string> playlists;

  bool operator==(const DjSourceDto&) const = default;
};

struct TrackItemDto {
  std::string id;
  core::SourceFile source;
  std::optional<core::AnalysisResult> analysis;
  std::optional<core::ProcessingPlan> plan;
  std::optional<std::uint32_t> plan_revision;
  std::optional<core::OutputVerification> verification;
  std::string stage;
  std::optional<std::string> error;
  bool selected = false;
  std::optional<CompletedOutputDto> completed_output;
  // The mode this track is planned with instead of the batch's ("limit these" makes it
  // MatchTarget); absent: the batch's.
  std::optional<core::ProcessingMode> track_mode;
  // Where a track imported from DJ software came from, for the export of its copy.
  std::optional<DjSourceDto> dj_source;

  bool operator==(const TrackItemDto&) const = default;
};

core::Json to_json(const DjSourceDto& value);
std::optional<core::JsonError> read_json(const core::Json& json, DjSourceDto& out);
core::Json to_json(const CompletedOutputDto& value);
std::expected<core::Json, core::JsonError> to_json(const TrackItemDto& value);
std::optional<core::JsonError> read_json(const core::Json& json, CompletedOutputDto& out);
std::optional<core::JsonError> read_json(const core::Json& json, TrackItemDto& out);

// Replaces the stored list; the error is the CacheError text, or "Could not save the plan of
// <path>: <cause>" when a plan cannot be written (the stored list is then left as it was).
std::expected<void, std::string> save_library_session(cache::LibraryDatabase& database,
                                                      const std::vector<TrackItemDto>& tracks);

// What a restore found besides the tracks, in the list's order.
struct RestoreReport {
  // "The saved plan of <path> could not be read and was dropped: <cause>" per such plan.
  std::vector<std::string> warnings;
  // The sources probed and the completed outputs opened as audio during this restore: the
  // only files of the saved list that may be played (the database names any path).
  std::vector<std::string> playable;
};

// Rebuilds the stored list in its saved order. Sources are probed on up to `parallelism`
// threads at once; the answer does not depend on it. A stored plan that cannot be read is
// dropped. `report`, when given, receives what the restore found besides the tracks.
std::expected<std::vector<TrackItemDto>, std::string> get_saved_library_session(
    cache::LibraryDatabase& database, unsigned parallelism = 4, RestoreReport* report = nullptr);

void register_session_commands(CommandRegistry& registry);

}  // namespace lumetra::backend
