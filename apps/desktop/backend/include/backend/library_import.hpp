// Library import: turns dropped files and folders into probed tracks. Folders are walked for
// audio files by extension, duplicates removed, every file probed with its tags, cached
// analyses of unchanged files attached, and progress reported while it works. Files that
// cannot be read come back as failures beside the successes, never as an error of the import.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio-core/cancellation.hpp"
#include "audio-core/json.hpp"
#include "audio-core/records.hpp"
#include "backend/command_registry.hpp"
#include "cache/library_database.hpp"
#include "cache/records.hpp"
#include "media-io/error.hpp"

namespace lumetra::backend {

inline constexpr const char* kImportProgressEvent = "lumetra://import-progress";
inline constexpr int kMaxWalkDepth = 25;
// The failure of a file whose path is not valid UTF-8 (the page could not name it back).
inline constexpr const char* kNotUtf8Path =
    "The file name is not valid UTF-8 text; rename the file to import it";

struct ProbeFailure {
  std::string path;       // display form
  std::string file_name;  // "unknown" when the path has none
  std::string error;
};

struct DiscoveredBatch {
  std::vector<core::SourceFile> succeeded;
  std::vector<ProbeFailure> failures;
};

struct ImportProgress {
  std::string request_id;
  std::string phase;  // "scanning" or "reading"
  std::uint64_t completed = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::string> current_file;
};

core::Json to_json(const ProbeFailure& failure);
core::Json to_json(const ImportProgress& progress);
std::expected<core::Json, core::JsonError> to_json(const DiscoveredBatch& batch);

// Sends one import's progress, at most one message per 100 ms within a phase (the first
// message of a phase and forced ones always go). Without a request id nothing is sent.
class ImportProgressReporter {
 public:
  using Send = std::function<void(const core::Json& message)>;

  ImportProgressReporter(std::optional<std::string> request_id, Send send);

  void update(std::string_view phase, std::uint64_t completed, std::optional<std::uint64_t> total,
              std::optional<std::string> current_file, bool forced);

 private:
  const std::optional<std::string> request_id_;
  const Send send_;
  std::optional<std::chrono::steady_clock::time_point> last_sent_;
  std::string last_phase_;
};

// The file name of a path for display: invalid UTF-8 replaced, "unknown" when it has none.
std::string display_file_name(const std::filesystem::path& path);

// Walks one input at `depth`, appending audio files to `candidates`. Folders are visited once
// (by canonical path); entries named ".lumetra…" inside folders are skipped. What the walk
// leaves out for another reason is named in `not_entered`, one failure each: a file given by
// name that is not an audio file, a folder that cannot be read (or read to its end), an entry
// that cannot be examined, and a folder whose contents lie deeper than kMaxWalkDepth.
void collect_candidate_paths(const std::filesystem::path& path, bool recursive, int depth,
                             std::set<std::filesystem::path>& visited_folders,
                             std::vector<std::filesystem::path>& candidates,
                             std::vector<ProbeFailure>& not_entered);

// The folders an import's walk does not enter: `destinations` (the folders a batch writes to)
// and every folder holding an output recorded in `database` (may be null), as canonical paths
// ready to seed collect_candidate_paths' visited set, so that a destination inside a music
// folder is never read back as music. Folders given as `inputs` themselves are left out: what
// the user names is walked. Folders that no longer exist are left out too.
std::set<std::filesystem::path> folders_not_to_walk(
    cache::LibraryDatabase* database, std::span<const std::filesystem::path> inputs,
    std::span<const std::filesystem::path> destinations = {});

// Probes a file (fingerprint, format facts) and reads its tags; the record's path is its
// display form. Tags that cannot be read leave the empty summary. `known_fingerprint`: as for
// media::probe_file.
std::expected<core::SourceFile, media::MediaIoError> probe_desktop_file(
    const std::filesystem::path& file,
    std::optional<std::string_view> known_fingerprint = std::nullopt);

// probe_desktop_file with the library cache: the fingerprint comes from the analysis row of
// the same path, size and modification time when one was written after the file's last change,
// and that row's analysis is attached when the fingerprints agree. `database` may be null.
std::expected<core::SourceFile, media::MediaIoError> probe_with_cache(
    const std::filesystem::path& file, cache::LibraryDatabase* database);

// The analysis a cached row stands for: field for field what the analyzer answered when it
// measured the file.
core::AnalysisResult analysis_from_cached_row(const cache::CachedAnalysisRecord& row);

// The import itself. `database` may be null (no cached analyses are attached then).
DiscoveredBatch discover_files_with_progress(const std::vector<std::filesystem::path>& paths,
                                             bool recursive, cache::LibraryDatabase* database,
                                             const core::CancellationFlag& cancel,
                                             ImportProgressReporter& reporter);

void register_import_commands(CommandRegistry& registry);

}  // namespace lumetra::backend
