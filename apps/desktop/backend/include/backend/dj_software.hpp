// Batches with DJ software, for the window and lumetra-cli alike: collection and playlist files
// as inputs (rekordbox XML, Traktor NML, M3U/M3U8, Serato crates, narrowed to playlists), and
// exports that point each DJ program at the processed copies with their source entries' cues,
// loops and grids.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio-core/json.hpp"
#include "audio-core/records.hpp"
#include "dj-exchange/collection.hpp"

namespace lumetra::backend {

// What to write for one DJ program: the default place (in the destination folder, or the
// Serato volume's crates folder) unless `path` says otherwise (the file for rekordbox and
// Traktor, the folder for M3U8 lists and Serato crates).
struct ExportRequest {
  dj::CollectionKind format;
  std::optional<std::filesystem::path> path;
};

// "rekordbox", "traktor", "m3u8" or "serato".
std::optional<dj::CollectionKind> export_format_named(std::string_view name);

// An input that gave no track: an unreadable collection, a missing file of a playlist.
struct CollectionFailure {
  std::string path;
  std::string error;
};

// The inputs with every collection file replaced by the audio files it names.
struct CollectionInputs {
  std::vector<std::string> audio_paths;  // the other inputs, then each chosen track once
  std::vector<CollectionFailure> failures;
  std::vector<std::filesystem::path> collection_files;
  std::vector<dj::Collection> collections;
  // Per collection: the playlists chosen (and the folders above them), indexing its tracks.
  std::vector<dj::PlaylistNode> chosen;
};

// Reads the collection files among `inputs`. With `playlists` ("Folder/Sub/Playlist"), only
// those playlists' tracks; without, every track of each collection. A name no collection
// holds is an error listing the ones there are.
std::expected<CollectionInputs, std::string> read_collection_inputs(
    std::span<const std::string> inputs, std::span<const std::string> playlists);

// One source track that ended with an output, as the batch reports it.
struct ProcessedCopy {
  core::SourceFile source;
  std::filesystem::path output;
  core::Json verification;  // an OutputVerification in its JSON form
};

// Writes each requested export for the copies (defaults in `out`; Serato crates under the
// copies' volume) and returns one line per file written, then one per warning (tracks left
// out, files that could not be written). `roots` are the folders given, whose structure
// becomes the playlists of tracks that came from folders.
struct ExportOutcome {
  std::vector<std::string> written;
  std::vector<std::string> warnings;
};
ExportOutcome write_exports(const CollectionInputs& inputs, std::span<const ProcessedCopy> copies,
                            std::span<const ExportRequest> requests,
                            const std::filesystem::path& out, double target_lufs,
                            std::span<const std::filesystem::path> roots);

}  // namespace lumetra::backend
