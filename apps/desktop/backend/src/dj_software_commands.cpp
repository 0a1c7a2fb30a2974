// The window's commands for DJ software: reading a collection or playlist file for the import,
// and writing an export for the processed copies.
#include "backend/dj_software_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "audio-core/json.hpp"
#include "audio-core/text.hpp"
#include "backend/dj_software.hpp"
#include "backend/paths.hpp"
#include "dj-exchange/locations.hpp"

namespace lumetra::backend {

namespace fs = std::filesystem;

// Reads one track of the export request. An absent collectionFile is accepted and makes
// export_tracks leave the track out when it gathers collections; an empty playlists list makes it
// ask for the track's whole collection.
std::optional<core::JsonError> read_json(const core::Json& json, DjExportTrack& out) {
  core::ObjectReader r(json, "struct DjExportTrack");
  r.required("source", out.source)
      .required("outputPath", out.output_path)
      .required("verification", out.verification)
      .optional("collectionFile", out.collection_file)
      .or_default("playlists", out.playlists);
  return r.error();
}

namespace {

// Turns a playlist node into JSON by calling itself on each child first, so a folder carries its
// whole subtree and siblings keep their order.
core::Json playlist_json(const dj::PlaylistNode& node) {
  core::Json children = core::Json::array();
  for (const dj::PlaylistNode& child : node.children) {
    children.push_back(playlist_json(child));
  }
  return core::Json{{"name", node.name},
                    {"folder", node.folder},
                    {"tracks", node.tracks},
                    {"children", std::move(children)}};
}

}  // namespace

// Reads the collection and lists its tracks in file order, each checked against the disk, followed
// by the playlist tree. A file that cannot be read returns the reader's message and no partial
// list.
std::expected<core::Json, std::string> describe_collection(const fs::path& file) {
  auto collection = dj::read_collection_file(file);
  if (!collection) {
    return std::unexpected(collection.error().message);
  }
  core::Json tracks = core::Json::array();
  for (const dj::CollectionTrack& track : collection->tracks) {
    const std::optional<fs::path> found = track.path ? dj::find_on_disk(*track.path) : std::nullopt;
    std::error_code error;
    // The error_code overload keeps a file system failure from throwing; a path that cannot be
    // examined counts as not existing.
    const bool exists = found && fs::is_regular_file(*found, error);
    // The path has three cases: the file found on disk, else the path as the collection gives it,
    // so a missing track can still be shown, else null when the entry has no path at all.
    tracks.push_back(core::Json{{"location", core::utf8_lossy(track.location)},
                                {"path", exists       ? core::Json(normalize_display_path(*found))
                                         : track.path ? core::Json(core::path_lossy(*track.path))
                                                      : core::Json(nullptr)},
                                {"exists", exists},
                                {"artist", core::utf8_lossy(track.artist)},
                                {"title", core::utf8_lossy(track.title)}});
  }
  // Only the root's children are sent; the root node itself serves as a container and its name is
  // dropped.
  return core::Json{{"kind", std::string(dj::kind_name(collection->kind))},
                    {"path", normalize_display_path(file)},
                    {"tracks", std::move(tracks)},
                    {"playlists", playlist_json(collection->root)["children"]}};
}

// Works in three steps: group the tracks by collection file, read each collection, then hand what
// could be read and all the copies to write_exports. A collection that fails to read becomes a
// warning; only write_exports decides whether the export as a whole fails.
std::expected<ExportOutcome, std::string> export_tracks(const ExportRequest& request,
                                                        std::span<const DjExportTrack> tracks,
                                                        const fs::path& destination,
                                                        double target_lufs,
                                                        std::span<const fs::path> music_roots) {
  // The collections the tracks came from, each with the playlists that named them.
  std::vector<std::string> files;
  // lists and whole run parallel to files: index n means the same collection in all three, so they
  // must grow together.
  std::vector<std::vector<std::string>> lists;
  // Set once any track of the collection came without a playlist name; the names gathered for that
  // collection are then not used.
  std::vector<bool> whole;
  for (const DjExportTrack& track : tracks) {
    if (!track.collection_file) {
      continue;
    }
    auto at = std::ranges::find(files, *track.collection_file);
    // Files are compared as plain strings, so two spellings of one path count as two collections.
    if (at == files.end()) {
      files.push_back(*track.collection_file);
      lists.emplace_back();
      whole.push_back(false);
      // push_back may have moved the elements, so the iterator from the search is taken anew
      // before the index is computed.
      at = files.end() - 1;
    }
    const auto n = static_cast<std::size_t>(at - files.begin());
    // The flag sticks. With one track from "Set 1" and another with no playlist, both of the same
    // file, whole[n] is true and the read below gets an empty list instead of {"Set 1"}.
    whole[n] = whole[n] || track.playlists.empty();
    for (const std::string& name : track.playlists) {
      if (std::ranges::find(lists[n], name) == lists[n].end()) {
        lists[n].push_back(name);
      }
    }
  }
  // A collection that moved, changed or lost a playlist since the import costs its tracks their
  // cues (they export as plain files, with a warning), not the whole export.
  CollectionInputs inputs;
  std::vector<std::string> warnings;
  for (std::size_t n = 0; n < files.size(); ++n) {
    const std::string file[] = {files[n]};
    // One file for each call, so that a failure can be tied to its own collection and the others
    // still go through.
    auto read = read_collection_inputs(file, whole[n] ? std::vector<std::string>{} : lists[n]);
    std::optional<std::string> trouble;
    if (!read) {
      trouble = read.error();
    } else if (read->collections.empty()) {
      // A read can succeed as a call and yet yield no collection; the first recorded failure then
      // supplies the reason, with a fixed phrase when there is none.
      trouble = read->failures.empty() ? "it cannot be read" : read->failures.front().error;
    }
    if (trouble) {
      warnings.push_back(
          fmt::format("{}: {}; its tracks are exported without their cues", files[n], *trouble));
      continue;
    }
    // The three vectors of inputs also share one index. Taking front() of each relies on
    // read_collection_inputs filling all three together; the check above proves only that
    // collections has an entry.
    inputs.collection_files.push_back(std::move(read->collection_files.front()));
    inputs.collections.push_back(std::move(read->collections.front()));
    inputs.chosen.push_back(std::move(read->chosen.front()));
  }
  std::vector<ProcessedCopy> copies;
  // Includes the tracks whose collection failed above, since the processed files are still
  // exported.
  for (const DjExportTrack& track : tracks) {
    copies.push_back({track.source, track.output_path, core::to_json(track.verification)});
  }
  ExportOutcome outcome =
      write_exports(inputs, copies, std::span(&request, 1), destination, target_lufs, music_roots);
  // The warnings about collections go ahead of those from write_exports.
  outcome.warnings.insert(outcome.warnings.begin(), warnings.begin(), warnings.end());
  return outcome;
}

// Each command reads its arguments in the outer lambda and returns an inner one that does the work
// when called.
void register_dj_software_commands(CommandRegistry& registry) {
  registry.add("read_dj_collection", CommandMode::Async, [](ArgReader& args) -> PreparedCall {
    std::string path;
    args.required("path", path);
    // path is captured by value because the local string is gone once the outer lambda returns.
    return [path](CallContext&) -> CommandResult { return describe_collection(path); };
  });
  registry.add("export_for_dj_software", CommandMode::Async, [](ArgReader& args) -> PreparedCall {
    std::string format;
    std::string destination;
    double target_lufs = 0.0;
    std::vector<std::string> music_roots;
    std::vector<DjExportTrack> tracks;
    args.required("format", format)
        .required("destination", destination)
        .required("targetLufs", target_lufs)
        .required("musicRoots", music_roots)
        .required("tracks", tracks);
    return [=](CallContext&) -> CommandResult {
      // The format name is checked only when the call runs, before anything is written, so an
      // unknown name comes back as the command's error.
      const auto kind = export_format_named(format);
      if (!kind) {
        return std::unexpected("Unknown DJ software format: " + format);
      }
      // rekordbox and Traktor take one file; M3U8 lists and Serato crates a folder of them.
      const bool one_file =
          *kind == dj::CollectionKind::Rekordbox || *kind == dj::CollectionKind::Traktor;
      const fs::path place(destination);
      const ExportRequest request{*kind, place};
      std::vector<fs::path> roots(music_roots.begin(), music_roots.end());
      // For a single file such as /out/set.xml the destination folder is /out, while the request
      // keeps the full file path; for the folder formats both are the same path.
      auto outcome = export_tracks(request, tracks, one_file ? place.parent_path() : place,
                                   target_lufs, roots);
      if (!outcome) {
        return std::unexpected(std::move(outcome.error()));
      }
      return core::Json{{"written", outcome->written}, {"warnings", outcome->warnings}};
    };
  });
}

}  // namespace lumetra::backend
