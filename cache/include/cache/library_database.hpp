// The program's own persistent store, "library.db": cached analyses, written outputs, the saved
// library view and waveform overviews. It is a cache: losing the file costs time, never audio.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "cache/error.hpp"
#include "cache/records.hpp"

namespace lumetra::cache {

// One SQLite connection shared by the whole program through std::shared_ptr; it is closed when
// the last handle goes away. Every operation may be called from any thread: one mutex serialises
// them, each held for the whole operation, and no operation calls back into the caller.
// Text arguments need only live for the duration of the call.
class LibraryDatabase {
 public:
  // Creates the missing parent folders (failure: General with the file system's text), opens or
  // creates the file, applies WAL journaling, a 5 s busy timeout and synchronous=NORMAL, and
  // brings the schema to the current version (`PRAGMA user_version`), keeping every row of an
  // older file. A file in which SQLite finds no database is moved aside to
  // "<name>.corrupt-<UTC time>" and a new database created in its place (see moved_aside()).
  // A file of a newer schema version than this program knows is an error.
  static std::expected<std::shared_ptr<LibraryDatabase>, CacheError> open(
      const std::filesystem::path& path);

  // Where open() moved a damaged file before creating this database; empty otherwise.
  const std::optional<std::filesystem::path>& moved_aside() const { return moved_aside_; }

  ~LibraryDatabase();
  LibraryDatabase(const LibraryDatabase&) = delete;
  LibraryDatabase& operator=(const LibraryDatabase&) = delete;

  // The newest analysis of the file at `normalized_path` made by `analyzer_version` if its
  // modification time (seconds) and size (bytes) are unchanged.
  std::expected<std::optional<CachedAnalysisRecord>, CacheError> get_analysis(
      std::string_view normalized_path, std::int64_t mtime, std::int64_t file_size,
      std::string_view analyzer_version);
  // The newest analysis made by `analyzer_version` whose source path or display path is `path`.
  std::expected<std::optional<CachedAnalysisRecord>, CacheError> get_analysis_by_path(
      std::string_view path, std::string_view analyzer_version);
  // Replaces any analysis with the same `source_path`.
  std::expected<void, CacheError> insert_analysis(const CachedAnalysisRecord& record);

  std::expected<std::optional<CachedWaveformRecord>, CacheError> get_waveform(
      std::string_view fingerprint, std::uint32_t schema_version);
  // Replaces any overview with the same fingerprint and schema version.
  std::expected<void, CacheError> insert_waveform(const CachedWaveformRecord& record);

  // Replaces any record with the same `output_path`.
  std::expected<void, CacheError> insert_converted_output(const ConvertedOutputRecord& record);
  // The newest output made from `source_fingerprint` whose source path or its display form is
  // `source_path`.
  std::expected<std::optional<ConvertedOutputRecord>, CacheError> find_converted_by_source(
      std::string_view source_path, std::string_view source_fingerprint);
  // The record of the output written at `output_path` (or its display form), if any.
  std::expected<std::optional<ConvertedOutputRecord>, CacheError> find_converted_by_output(
      std::string_view output_path);
  // The folders that hold a recorded output (the display form of each output's parent), each
  // once, in no particular order.
  std::expected<std::vector<std::string>, CacheError> converted_output_folders();

  // The saved library view, by ascending `sort_order`.
  std::expected<std::vector<ActiveSessionTrackRecord>, CacheError> get_active_session();
  // Replaces the whole saved view in one transaction, inserting in the given order; on failure
  // the previous view is kept and the error returned.
  std::expected<void, CacheError> save_active_session(
      std::span<const ActiveSessionTrackRecord> records);
  std::expected<void, CacheError> clear_active_session();
  // Succeeds, changing nothing, when no track has this id.
  std::expected<void, CacheError> remove_session_track(std::string_view track_id);

 private:
  struct State;
  explicit LibraryDatabase(std::unique_ptr<State> state);

  const std::unique_ptr<State> state_;
  std::optional<std::filesystem::path> moved_aside_;
};

}  // namespace lumetra::cache
