/*
 * Reads DJ collection files into a list of audio files to process, and later writes playlists and
 * collections that point at the processed copies. read_collection_inputs separates plain audio
 * from collections, narrows the collections to the playlists asked for and reports tracks that
 * have no file. write_exports takes the same CollectionInputs back, links copies to the entries
 * that named their source path, and builds a track list and playlist tree for each requested
 * format. Trouble with a single file becomes a failure or warning, while an unknown playlist name
 * can stop the read as a whole.
 */
#include "backend/dj_software.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <system_error>

#include "audio-core/text.hpp"
#include "backend/cli_audit_report.hpp"
#include "backend/whole_file.hpp"
#include "dj-exchange/exports.hpp"
#include "dj-exchange/locations.hpp"
#include "media-io/probe.hpp"

namespace lumetra::backend {
namespace {

namespace fs = std::filesystem;

// "House/Deep" gives House and Deep, and a name without a slash gives one part. The result has at
// least one element even for an empty name, which choose relies on when it takes parts.front().
std::vector<std::string> split_name(std::string_view name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = name.find('/', start);
    parts.emplace_back(name.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) {
      return parts;
    }
    start = slash + 1;
  }
}

// Adds the node at `parts` below `source` to `chosen`, with the folders above it.
void choose(dj::PlaylistNode& chosen, const dj::PlaylistNode& source,
            std::span<const std::string> parts) {
  // The path must exist below source, because found is dereferenced without a test;
  // read_collection_inputs asks dj::find_playlist first.
  const auto found = std::ranges::find(source.children, parts.front(), &dj::PlaylistNode::name);
  auto into = std::ranges::find(chosen.children, parts.front(), &dj::PlaylistNode::name);
  if (parts.size() == 1) {
    // The last part is copied with everything below it. Replacing a node that is already there
    // lets "House" after "House/Deep" widen the partial folder to the full one.
    if (into == chosen.children.end()) {
      chosen.children.push_back(*found);
    } else {
      *into = *found;
    }
    return;
  }
  if (into == chosen.children.end()) {
    // A folder on the way down starts with its name alone, so choosing "House/Deep" does not bring
    // in the other playlists of House. push_back may move the children, so the iterator is taken
    // again afterwards.
    chosen.children.push_back({found->name, true, {}, {}});
    into = chosen.children.end() - 1;
  }
  choose(*into, *found, parts.subspan(1));
}

// Lists folders as well as playlists, a parent before its children, since either can be asked for
// by name.
void playlist_names(const dj::PlaylistNode& node, const std::string& prefix,
                    std::vector<std::string>& out) {
  for (const dj::PlaylistNode& child : node.children) {
    const std::string name = prefix.empty() ? child.name : prefix + "/" + child.name;
    out.push_back(name);
    playlist_names(child, name, out);
  }
}

// The playlists below `node` that name `track`, as "Folder/Playlist".
void naming(const dj::PlaylistNode& node, std::size_t track, const std::string& prefix,
            std::vector<std::string>& out) {
  for (const dj::PlaylistNode& child : node.children) {
    const std::string name = prefix.empty() ? child.name : prefix + "/" + child.name;
    if (std::ranges::find(child.tracks, track) != child.tracks.end()) {
      out.push_back(name);
    }
    naming(child, track, name, out);
  }
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    text += (text.empty() ? "\"" : ", \"") + name + "\"";
  }
  return text;
}

// The error_code overload turns a path that cannot be examined into false instead of an exception.
bool exists_as_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

}  // namespace

// The name must equal dj::kind_name exactly; anything else gives nullopt.
std::optional<dj::CollectionKind> export_format_named(std::string_view name) {
  for (const auto kind : {dj::CollectionKind::Rekordbox, dj::CollectionKind::Traktor,
                          dj::CollectionKind::M3u, dj::CollectionKind::SeratoCrate}) {
    if (dj::kind_name(kind) == name) {
      return kind;
    }
  }
  return std::nullopt;
}

// Runs in three steps: sort the inputs, pick the playlists, then resolve tracks to files. A
// collection that cannot be read is recorded as a failure and the others go on.
std::expected<CollectionInputs, std::string> read_collection_inputs(
    std::span<const std::string> inputs, std::span<const std::string> playlists) {
  CollectionInputs result;
  std::set<std::string> taken;
  for (const std::string& input : inputs) {
    if (!dj::is_collection_file(input)) {
      result.audio_paths.push_back(input);
      continue;
    }
    auto collection = dj::read_collection_file(input);
    if (!collection) {
      result.failures.push_back({input, collection.error().message});
      continue;
    }
    std::error_code error;
    // collection_files, collections and chosen grow together, so one index c addresses the same
    // collection in all three. A failed read has to add to none of them.
    result.collection_files.push_back(fs::absolute(input, error));
    result.collections.push_back(std::move(*collection));
    // With no playlist names the whole tree is chosen; otherwise an empty root is set up for
    // choose to fill.
    result.chosen.push_back(playlists.empty() ? result.collections.back().root
                                              : dj::PlaylistNode{"", true, {}, {}});
  }
  std::vector<std::string> unknown;
  for (const std::string& name : playlists) {
    bool found = false;
    // A name is looked up in every collection and chosen wherever it exists; one match is enough
    // to count it as found.
    for (std::size_t c = 0; c < result.collections.size(); ++c) {
      if (dj::find_playlist(result.collections[c].root, name) != nullptr) {
        const std::vector<std::string> parts = split_name(name);
        choose(result.chosen[c], result.collections[c].root, parts);
        found = true;
      }
    }
    if (!found) {
      unknown.push_back(name);
    }
  }
  // When no collection could be read, the recorded failures already explain the trouble, so
  // unknown names are not raised as a second error.
  if (!unknown.empty() && !result.collections.empty()) {
    std::vector<std::string> there;
    for (const dj::Collection& collection : result.collections) {
      playlist_names(collection.root, "", there);
    }
    // Keeps the message short: of 15 names the first 12 are listed, followed by an ellipsis.
    if (there.size() > 12) {
      there.resize(12);
      there.push_back("…");
    }
    return std::unexpected(
        fmt::format("no playlist {} in the collections given (they hold {})", quoted_list(unknown),
                    there.empty() ? std::string("no playlists") : quoted_list(there)));
  }

  for (std::size_t c = 0; c < result.collections.size(); ++c) {
    const dj::Collection& collection = result.collections[c];
    std::vector<std::size_t> tracks;
    // Without a choice, tracks are taken from the collection itself and not from its playlists, so
    // those that no playlist names are included.
    if (playlists.empty()) {
      for (std::size_t t = 0; t < collection.tracks.size(); ++t) {
        tracks.push_back(t);
      }
    } else {
      tracks = dj::tracks_below(result.chosen[c]);
    }
    for (const std::size_t t : tracks) {
      const dj::CollectionTrack& track = collection.tracks[t];
      const std::optional<fs::path> file =
          track.path ? dj::find_on_disk(*track.path) : std::nullopt;
      if (file && exists_as_file(*file)) {
        // Several entries or collections can name the same file; insert reports whether its
        // comparable path is new, so it is queued once.
        if (taken.insert(dj::comparable_path(*file)).second) {
          result.audio_paths.push_back(file->native());
        }
        continue;
      }
      // Only chosen playlists are searched, so the message names the lists that brought the track
      // in. A track in none of them is reported against its collection file.
      std::vector<std::string> lists;
      naming(result.chosen[c], t, "", lists);
      const std::string where =
          lists.empty() ? "in the collection " + core::path_lossy(result.collection_files[c])
                        : "in " + std::string(lists.size() == 1 ? "playlist " : "playlists ") +
                              quoted_list(lists);
      result.failures.push_back(
          {track.path ? core::path_lossy(*track.path) : track.location,
           fmt::format("{} ({})", track.path ? "Missing file" : "Not a file on this machine",
                       where)});
    }
  }
  return result;
}

namespace {

// What is known of a copy before a format is picked. It is gathered once, so several export
// requests do not probe the same file again.
struct CopyFacts {
  dj::ExportTrack base;  // without a source entry
  // Points into the ProcessedCopy passed to write_exports, so it is valid only while the caller's
  // copies are.
  const core::Json* verification = nullptr;
  fs::path source_path;
  std::string name;  // for warnings
};

// A playlist's name as a file name: no folder separators, control characters or dot names.
std::string file_name_of(std::string_view name) {
  std::string out;
  for (const char c : name) {
    // The cast matters where char is signed: bytes of a UTF-8 name would otherwise be negative,
    // fall below 0x20 and be replaced. "Deep/Dub" becomes "Deep_Dub".
    out.push_back(c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 ? '_' : c);
  }
  if (out.empty() || out == "." || out == "..") {
    out = "_" + out;
  }
  return out;
}

// The folders the tracks came from as playlists: a folder holding tracks is a playlist, one
// holding folders a folder (with its own tracks as a playlist of its name first).
void add_folder_track(dj::PlaylistNode& root, std::span<const std::string> parts,
                      std::size_t track) {
  // parts must not be empty. The track {Set} followed by the track {Set, Live} first makes a
  // playlist Set, then turns it into a folder Set that holds the playlists Set and Live.
  if (parts.size() == 1) {
    auto list = std::ranges::find_if(root.children, [&](const dj::PlaylistNode& n) {
      return n.name == parts.front() && !n.folder;
    });
    if (list == root.children.end()) {
      auto folder = std::ranges::find_if(root.children, [&](const dj::PlaylistNode& n) {
        return n.name == parts.front() && n.folder;
      });
      if (folder != root.children.end()) {
        add_folder_track(*folder, parts, track);  // its own tracks, inside it
        return;
      }
      // A folder's own tracks come first inside it.
      const auto at =
          root.folder && root.name == parts.front() ? root.children.begin() : root.children.end();
      list = root.children.insert(at, {parts.front(), false, {}, {}});
    }
    list->tracks.push_back(track);
    return;
  }
  auto folder = std::ranges::find_if(root.children, [&](const dj::PlaylistNode& n) {
    return n.name == parts.front() && n.folder;
  });
  if (folder == root.children.end()) {
    auto list = std::ranges::find_if(root.children, [&](const dj::PlaylistNode& n) {
      return n.name == parts.front() && !n.folder;
    });
    dj::PlaylistNode made{parts.front(), true, {}, {}};
    // A playlist already in the way becomes the first child of the new folder. The folder is then
    // assigned over the same element, which keeps its place among its siblings and keeps the
    // iterator valid.
    if (list != root.children.end()) {
      made.children.push_back(std::move(*list));  // the folder's own tracks
      *list = std::move(made);
      folder = list;
    } else {
      root.children.push_back(std::move(made));
      // push_back may have moved the children, so the iterator found earlier cannot be reused.
      folder = root.children.end() - 1;
    }
  }
  add_folder_track(*folder, parts.subspan(1), track);
}

// The node with its tracks renumbered by `map` (collection track -> export track); tracks
// without a copy, and playlists and folders left empty, are dropped.
std::optional<dj::PlaylistNode> mapped(const dj::PlaylistNode& node,
                                       const std::map<std::size_t, std::size_t>& map) {
  // The order of the tracks is kept: with a map of 4 to 0 and 7 to 1, the tracks 7, 5, 4 become 1,
  // 0.
  dj::PlaylistNode out{node.name, node.folder, {}, {}};
  for (const std::size_t track : node.tracks) {
    if (const auto found = map.find(track); found != map.end()) {
      out.tracks.push_back(found->second);
    }
  }
  for (const dj::PlaylistNode& child : node.children) {
    if (auto kept = mapped(child, map)) {
      out.children.push_back(std::move(*kept));
    }
  }
  // Tested after the children are handled, so a folder whose playlists all vanish is dropped too.
  // The root can also end up as nullopt, and callers have to test for that.
  if (out.tracks.empty() && out.children.empty()) {
    return std::nullopt;
  }
  return out;
}

// Visits playlists depth first. path is one shared vector that is pushed and popped along the way,
// ending with the name of the playlist visited; a visitor that wants to keep it must copy it.
void each_playlist(
    const dj::PlaylistNode& node, std::vector<std::string>& path,
    const std::function<void(const std::vector<std::string>&, const dj::PlaylistNode&)>& visit) {
  for (const dj::PlaylistNode& child : node.children) {
    path.push_back(child.name);
    if (child.folder) {
      each_playlist(child, path, visit);
    } else {
      visit(path, child);
    }
    path.pop_back();
  }
}

std::string tracks_text(std::size_t count) {
  return fmt::format("{} track{}", count, count == 1 ? "" : "s");
}

// Copies on a volume of their own get their crates on that volume: with a volume root of
// /media/usb the result is /media/usb/_Serato_/Subcrates. On the root volume it is the Music
// folder under HOME, or /Music when HOME is unset or empty.
fs::path serato_subcrates(const fs::path& copies) {
  const fs::path root = dj::volume_root(copies);
  if (root != "/") {
    return root / "_Serato_" / "Subcrates";
  }
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr && *home != '\0' ? home : "/") / "Music" / "_Serato_" /
         "Subcrates";
}

}  // namespace

// Gathers facts about the copies once, then goes through the requests one by one. Files that
// cannot be written and copies that cannot be used are reported as warnings in the outcome, and
// the remaining exports still run.
ExportOutcome write_exports(const CollectionInputs& inputs, std::span<const ProcessedCopy> copies,
                            std::span<const ExportRequest> requests, const fs::path& out,
                            double target_lufs, std::span<const fs::path> roots) {
  ExportOutcome outcome;
  // Returning here avoids probing the copies when nothing is to be exported.
  if (requests.empty()) {
    return outcome;
  }
  // Which collection entries each source path came from.
  std::map<std::string, std::vector<std::pair<std::size_t, std::size_t>>> entries;
  // Keyed by comparable path, the same form used for the lookups below. One file can have several
  // entries, stored as pairs of collection and track index in input order.
  for (std::size_t c = 0; c < inputs.collections.size(); ++c) {
    const auto& tracks = inputs.collections[c].tracks;
    for (std::size_t t = 0; t < tracks.size(); ++t) {
      if (tracks[t].path) {
        entries[dj::comparable_path(*tracks[t].path)].emplace_back(c, t);
      }
    }
  }

  std::vector<CopyFacts> facts;
  for (const ProcessedCopy& copy : copies) {
    CopyFacts fact;
    fact.verification = &copy.verification;
    fact.source_path = copy.source.path;
    fact.name = core::path_lossy(copy.source.path.filename());
    std::error_code error;
    fact.base.output = fs::absolute(copy.output, error);
    if (error) {
      fact.base.output = copy.output;
    }
    const core::MetadataSummary& tags = copy.source.metadata_summary;
    const dj::CollectionTrack* named = nullptr;
    if (const auto found = entries.find(dj::comparable_path(copy.source.path));
        found != entries.end()) {
      // A key exists only because a pair was added under it, so the list is not empty and front()
      // is valid.
      const auto& [c, t] = found->second.front();
      named = &inputs.collections[c].tracks[t];
    }
    // The file's own tag wins over the collection's text, and an empty tag counts as absent. If
    // both are empty the artist stays empty, while the title falls back to the file name without
    // its extension.
    const auto pick = [&](const std::optional<std::string>& tag, const std::string* listed) {
      return tag && !tag->empty() ? *tag : listed && !listed->empty() ? *listed : std::string();
    };
    fact.base.artist = pick(tags.artist, named ? &named->artist : nullptr);
    fact.base.title = pick(tags.title, named ? &named->title : nullptr);
    if (fact.base.title.empty()) {
      fact.base.title = core::path_lossy(copy.source.path.stem());
    }
    const auto known = copy.verification.find("outputFingerprint");
    const auto probed = media::probe_file(
        copy.output, known != copy.verification.end() && known->is_string()
                         ? std::optional<std::string_view>(known->get_ref<const std::string&>())
                         : std::nullopt);
    // A copy that cannot be probed gets no fact, so it is missing from every requested format but
    // is warned about once.
    if (!probed) {
      outcome.warnings.push_back(
          fmt::format("{}: left out of the exports: the copy cannot be read: {}", fact.name,
                      probed.error().message()));
      continue;
    }
    fact.base.duration_seconds = probed->duration_seconds;
    fact.base.size_bytes = probed->file_size_bytes;
    fact.base.sample_rate = static_cast<int>(probed->sample_rate);
    // Rounds to the nearest kbps: 320499 gives 320 and 320500 gives 321. An unknown bit rate ends
    // up as 0.
    fact.base.bit_rate_kbps = static_cast<int>((probed->bitrate_bps.value_or(0) + 500) / 1000);
    facts.push_back(std::move(fact));
  }

  const std::string batch = fmt::format("Lumetra {} LUFS", cli::script_number_text(target_lufs));
  std::set<std::string> collection_files;
  // The paths are resolved through symbolic links where possible, so that an export path reaching
  // a collection file by another route is still recognised. If that fails, the path is used as it
  // was read.
  for (const fs::path& file : inputs.collection_files) {
    std::error_code error;
    const fs::path canonical = fs::weakly_canonical(file, error);
    collection_files.insert(dj::comparable_path(error ? file : canonical));
  }
  // The exports below write through this lambda, which keeps the collection file check and the
  // reporting in one place.
  const auto write = [&](const fs::path& path, const std::string& bytes, std::string_view what) {
    std::error_code error;
    // weakly_canonical also accepts a path whose last parts do not exist yet, which is the usual
    // case for a new export.
    if (collection_files.contains(dj::comparable_path(fs::weakly_canonical(path, error)))) {
      outcome.warnings.push_back(fmt::format(
          "{} not written: {} is one of the collection files read, which Lumetra never changes",
          what, core::path_lossy(path)));
      return;
    }
    if (auto written = write_whole_file(path, bytes); !written) {
      outcome.warnings.push_back(
          fmt::format("{} not written to {}: {}", what, core::path_lossy(path), written.error()));
      return;
    }
    outcome.written.push_back(fmt::format("{}: {}", what, core::path_lossy(path)));
  };

  for (const ExportRequest& request : requests) {
    const std::string_view format = dj::kind_name(request.format);
    // Only these two formats take over the original collection entry of a track; the others get
    // the base facts alone.
    const bool carries_entries = request.format == dj::CollectionKind::Rekordbox ||
                                 request.format == dj::CollectionKind::Traktor;
    std::vector<dj::ExportTrack> tracks;
    // Track numbers are local to one request, because a format may leave tracks out. There is one
    // map per collection, from its track index to the index in tracks.
    std::vector<std::map<std::size_t, std::size_t>> maps(inputs.collections.size());
    std::vector<std::size_t> from_folders;
    for (const CopyFacts& fact : facts) {
      dj::ExportTrack track = fact.base;
      const auto found = entries.find(dj::comparable_path(fact.source_path));
      const std::vector<std::pair<std::size_t, std::size_t>> none;
      // Binding to the empty vector or to the stored one avoids a copy and lets the loops below
      // run without a special case.
      const auto& origin = found == entries.end() ? none : found->second;
      if (carries_entries) {
        for (const auto& [c, t] : origin) {
          const dj::CollectionTrack& entry = inputs.collections[c].tracks[t];
          // An entry is carried over only into its own format, and the first match wins.
          // track.source points into inputs, which therefore has to stay alive until the export is
          // written.
          if (inputs.collections[c].kind == request.format && !entry.entry.name.empty()) {
            track.source = &entry;
            break;
          }
        }
      }
      if (track.source) {
        // Positions stay valid only on a copy that starts on the source's sample.
        const core::Json& v = *fact.verification;
        const auto offset = v.find("alignmentOffsetFrames");
        if (v.value("timingAlignment", "") == "Passed") {
          // The offset is counted in frames and divided by the copy's sample rate: 441 frames at
          // 44100 Hz shift positions by 0.01 s. Requiring a positive rate rules out a division by
          // zero.
          track.shift_seconds = 0.0;
        } else if (offset != v.end() && offset->is_number() && track.sample_rate > 0) {
          track.shift_seconds = offset->get<double>() / track.sample_rate;
        } else {
          outcome.warnings.push_back(fmt::format(
              "{}: left out of the {} export: its timing was not checked, so its cue points "
              "might not line up",
              fact.name, format));
          // Leaves before an index is handed out, so no map mentions the track and mapped() drops
          // it from the playlists as well.
          continue;
        }
      }
      const std::size_t index = tracks.size();
      tracks.push_back(std::move(track));
      for (const auto& [c, t] : origin) {
        // Several entries for one file all lead to the same export track. emplace keeps an
        // existing number, so with two copies of one source the playlists refer to the first.
        maps[c].emplace(t, index);
      }
      if (origin.empty()) {
        from_folders.push_back(index);
      }
    }

    dj::PlaylistNode playlists{"", true, {}, {}};
    for (std::size_t c = 0; c < inputs.collections.size(); ++c) {
      // The root of each collection is taken off and its children are placed under one common
      // root. A collection without any copy contributes nothing.
      if (auto kept = mapped(inputs.chosen[c], maps[c])) {
        for (dj::PlaylistNode& child : kept->children) {
          playlists.children.push_back(std::move(child));
        }
      }
    }
    dj::PlaylistNode folders{"", true, {}, {}};
    for (const std::size_t index : from_folders) {
      const fs::path& source = facts[index].source_path;
      std::vector<std::string> parts;
      for (const fs::path& root : roots) {
        // The first root that contains the source names its folders: root /m/House and source
        // /m/House/Deep/a.wav give the relative path Deep/a.wav and the parts House, Deep.
        const fs::path relative = source.lexically_relative(root);
        if (relative.empty() || relative == "." || *relative.begin() == "..") {
          continue;  // not below this root (or the file given itself)
        }
        parts.push_back(core::path_lossy(root.filename()));
        for (const fs::path& part : relative.parent_path()) {
          parts.push_back(core::path_lossy(part));
        }
        break;
      }
      // Covers files given directly instead of through a folder, and guarantees add_folder_track a
      // path with at least one part.
      if (parts.empty()) {
        parts = {"Files"};
      }
      add_folder_track(folders, parts, index);
    }

    switch (request.format) {
      case dj::CollectionKind::Rekordbox:
      case dj::CollectionKind::Traktor: {
        dj::PlaylistNode all = playlists;
        for (const dj::PlaylistNode& child : folders.children) {
          all.children.push_back(child);
        }
        // Takes the highest first unused id over all collections read, and at least 1, so new
        // tracks do not reuse an id from any of them.
        std::uint64_t first_id = 1;
        for (const dj::Collection& collection : inputs.collections) {
          first_id = std::max(first_id, dj::first_unused_track_id(collection));
        }
        const bool rekordbox = request.format == dj::CollectionKind::Rekordbox;
        // For these two formats request.path names the file itself, while for playlists and crates
        // it names the folder.
        const fs::path path = request.path.value_or(
            out / (rekordbox ? "lumetra-rekordbox.xml" : "lumetra-collection.nml"));
        write(path,
              rekordbox ? dj::write_rekordbox_xml(tracks, all, batch, first_id)
                        : dj::write_traktor_nml(tracks, all, batch),
              fmt::format("{} ({})", rekordbox ? "rekordbox XML" : "Traktor NML",
                          tracks_text(tracks.size())));
        break;
      }
      case dj::CollectionKind::M3u: {
        const fs::path folder = request.path.value_or(out);
        std::set<std::string> used;
        std::vector<std::string> path;
        each_playlist(playlists, path,
                      [&](const std::vector<std::string>& names, const dj::PlaylistNode& list) {
                        std::string name = file_name_of(names.back());
                        // Playlists from different folders land in one directory, so a repeated
                        // name is numbered: a second Deep becomes "Deep (2)". Comparing in lower
                        // case keeps Deep and deep apart on file systems that ignore case.
                        for (int n = 2; !used.insert(core::ascii_lower(name)).second; ++n) {
                          name = file_name_of(names.back()) + fmt::format(" ({})", n);
                        }
                        write(folder / (name + ".m3u8"),
                              dj::write_m3u8(tracks, list.tracks, folder),
                              fmt::format("M3U8 playlist ({})", tracks_text(list.tracks.size())));
                      });
        // Tracks that came from no collection are written as one flat playlist here, without the
        // folder tree the other formats get.
        if (!from_folders.empty()) {
          write(folder / "lumetra-batch.m3u8", dj::write_m3u8(tracks, from_folders, folder),
                fmt::format("M3U8 playlist ({})", tracks_text(from_folders.size())));
        }
        break;
      }
      case dj::CollectionKind::SeratoCrate: {
        const fs::path folder = request.path.value_or(serato_subcrates(out));
        // The volume is derived from the output folder, not from the crate folder, which
        // request.path may place elsewhere.
        const fs::path volume = dj::volume_root(out);
        dj::PlaylistNode all = playlists;
        for (const dj::PlaylistNode& child : folders.children) {
          all.children.push_back(child);
        }
        std::vector<std::string> path;
        each_playlist(
            all, path, [&](const std::vector<std::string>& names, const dj::PlaylistNode& list) {
              // The file name carries the whole path, so playlists of the same name in different
              // folders stay apart: Sets and Deep give Lumetra%%Sets%%Deep.crate.
              std::string name = "Lumetra";
              for (const std::string& part : names) {
                name += "%%" + file_name_of(part);
              }
              write(folder / (name + ".crate"), dj::write_serato_crate(tracks, list.tracks, volume),
                    fmt::format("Serato crate ({})", tracks_text(list.tracks.size())));
            });
        break;
      }
    }
  }
  return outcome;
}

}  // namespace lumetra::backend
