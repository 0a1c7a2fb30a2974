// read_dj_collection and export_for_dj_software: the window's import from and export for DJ
// software.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio-core/json.hpp"
#include "audio-core/records.hpp"
#include "backend/command_registry.hpp"
#include "backend/dj_software.hpp"

namespace lumetra::backend {

// One processed track of an export, as the page knows it: where it came from (the collection
// file and the playlists that named it, when it was imported from DJ software) and its output.
struct DjExportTrack {
  core::SourceFile source;
  std::string output_path;
  core::OutputVerification verification;
  std::optional<std::string> collection_file;
  std::vector<std::string> playlists;
};
std::optional<core::JsonError> read_json(const core::Json& json, DjExportTrack& out);

// The collection's tracks ({location, path, exists, artist, title}) and its playlist tree
// ({name, folder, tracks, children}, tracks indexing the list), for the import's choice.
std::expected<core::Json, std::string> describe_collection(const std::filesystem::path& file);

// Writes one export for the tracks, their collections' playlists mirrored (only the playlists
// the tracks came from; every playlist where a track came from the whole collection).
std::expected<ExportOutcome, std::string> export_tracks(
    const ExportRequest& request, std::span<const DjExportTrack> tracks,
    const std::filesystem::path& destination, double target_lufs,
    std::span<const std::filesystem::path> music_roots);

void register_dj_software_commands(CommandRegistry& registry);

}  // namespace lumetra::backend
