// rekordbox's collection exchange file: DJ_PLAYLISTS with a COLLECTION of TRACK entries and
// a PLAYLISTS tree of NODE folders (Type 0) and playlists (Type 1).
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <pugixml.hpp>

#include "dj-exchange/collection.hpp"
#include "dj-exchange/exports.hpp"
#include "dj-exchange/locations.hpp"
#include "xml_tree.hpp"

namespace lumetra::dj {
namespace {

constexpr std::string_view kKind = "rekordbox XML";

// Both maps give positions in collection.tracks, which stay right when the vector grows; pointers
// would not.
struct Index {
  std::map<std::string, std::size_t> by_id;
  std::map<std::string, std::size_t> by_location;  // comparable path, or the text as written
};

// Brings different spellings of one file's URL to the same key. A location with no local path,
// such as one on a Windows drive, is compared by its text.
std::string location_key(std::string_view location) {
  const auto path = path_from_file_url(location);
  return path ? comparable_path(*path) : std::string(location);
}

// Walks the tree depth first and turns member keys into track indexes. It takes the collection and
// index as mutable because a playlist keyed by location may add tracks to both.
PlaylistNode read_node(const pugi::xml_node& node, Collection& collection, Index& index) {
  // as_int gives 0 for a missing attribute, so a node without a Type is read as a folder.
  PlaylistNode out{node.attribute("Name").value(), node.attribute("Type").as_int() == 0, {}, {}};
  if (out.folder) {
    for (const pugi::xml_node& child : node.children("NODE")) {
      out.children.push_back(read_node(child, collection, index));
    }
    return out;
  }
  const bool by_location = node.attribute("KeyType").as_int() == 1;
  for (const pugi::xml_node& member : node.children("TRACK")) {
    const std::string key = member.attribute("Key").value();
    auto& map = by_location ? index.by_location : index.by_id;
    auto found = map.find(by_location ? location_key(key) : key);
    if (found == map.end()) {
      if (!by_location) {
        continue;  // names no track of the collection
      }
      // A playlist may name a file the collection lacks: it is still the DJ's track.
      collection.tracks.push_back({key, key, path_from_file_url(key), "", "", {}});
      // Recording the new track lets a later mention of the same file, in this or another
      // playlist, find it and not add it again.
      found = map.emplace(location_key(key), collection.tracks.size() - 1).first;
    }
    out.tracks.push_back(found->second);
  }
  return out;
}

bool is_zero(double seconds) {
  return seconds == 0.0;
}

}  // namespace

std::expected<Collection, ExchangeError> read_rekordbox_xml(std::string_view bytes) {
  pugi::xml_document document;
  if (auto parsed = xml::parse(document, bytes, kKind); !parsed) {
    return std::unexpected(parsed.error());
  }
  const pugi::xml_node root = document.child("DJ_PLAYLISTS");
  if (!root) {
    return std::unexpected(
        ExchangeError{"Not a rekordbox collection: the file has no DJ_PLAYLISTS element"});
  }
  Collection collection;
  collection.kind = CollectionKind::Rekordbox;
  Index index;
  for (const pugi::xml_node& track : root.child("COLLECTION").children("TRACK")) {
    const std::string location = track.attribute("Location").value();
    CollectionTrack entry{track.attribute("TrackID").value(), location,
                          path_from_file_url(location),       track.attribute("Artist").value(),
                          track.attribute("Name").value(),    xml::to_element(track)};
    // Both entries must be made before the push: size() is then the index the track is about to
    // get, and entry.key has not been moved from. emplace keeps the first track when an id or a
    // location repeats.
    index.by_id.emplace(entry.key, collection.tracks.size());
    index.by_location.emplace(location_key(location), collection.tracks.size());
    collection.tracks.push_back(std::move(entry));
  }
  const pugi::xml_node top = root.child("PLAYLISTS").child("NODE");
  if (top) {
    // The top node is rekordbox's unnamed "ROOT" folder.
    for (const pugi::xml_node& child : top.children("NODE")) {
      // Playlists are read after the whole COLLECTION, since read_node looks their members up in
      // the finished index.
      collection.root.children.push_back(read_node(child, collection, index));
    }
  }
  return collection;
}

// One more than the highest numeric key, so that new ids collide with none of those counted: keys
// 40012, 40013 and 7 give 40014. Keys that are not wholly digits, such as the file URLs read_node
// adds, are passed over, and an empty collection gives 1.
std::uint64_t first_unused_track_id(const Collection& collection) {
  std::uint64_t highest = 0;
  for (const CollectionTrack& track : collection.tracks) {
    std::uint64_t id = 0;
    const char* end = track.key.data() + track.key.size();
    if (std::from_chars(track.key.data(), end, id).ptr == end) {
      highest = std::max(highest, id);
    }
  }
  return highest + 1;
}

namespace {

std::string_view kind_of_copy(const std::filesystem::path& output) {
  std::string extension = output.extension().native();
  for (char& c : extension) {
    // tolower is undefined for negative values, which a plain char may hold for bytes above 127;
    // hence the cast to unsigned char first.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (extension == ".mp3") {
    return "MP3 File";
  }
  if (extension == ".wav") {
    return "WAV File";
  }
  if (extension == ".aif" || extension == ".aiff") {
    return "AIFF File";
  }
  if (extension == ".flac") {
    return "FLAC File";
  }
  return "M4A File";
}

// Mirrors read_node: folders recurse, playlists list their members by TrackID, which is what
// KeyType 0 means to the reader. An index outside ids makes at() throw.
void write_playlists(pugi::xml_node parent, const PlaylistNode& node,
                     const std::vector<std::string>& ids) {
  pugi::xml_node out = parent.append_child("NODE");
  out.append_attribute("Name").set_value(node.name.c_str());
  if (node.folder) {
    out.append_attribute("Type").set_value("0");
    out.append_attribute("Count").set_value(node.children.size());
    for (const PlaylistNode& child : node.children) {
      write_playlists(out, child, ids);
    }
    return;
  }
  out.append_attribute("Type").set_value("1");
  out.append_attribute("KeyType").set_value("0");
  out.append_attribute("Entries").set_value(node.tracks.size());
  for (const std::size_t track : node.tracks) {
    out.append_child("TRACK").append_attribute("Key").set_value(ids.at(track).c_str());
  }
}

}  // namespace

std::string write_rekordbox_xml(std::span<const ExportTrack> tracks,
                                const ExportPlaylists& playlists, std::string_view batch_name,
                                std::uint64_t first_track_id) {
  pugi::xml_document document;
  pugi::xml_node declaration = document.append_child(pugi::node_declaration);
  declaration.append_attribute("version").set_value("1.0");
  declaration.append_attribute("encoding").set_value("UTF-8");
  pugi::xml_node root = document.append_child("DJ_PLAYLISTS");
  root.append_attribute("Version").set_value("1.0.0");
  pugi::xml_node product = root.append_child("PRODUCT");
  product.append_attribute("Name").set_value("Lumetra");
  product.append_attribute("Company").set_value("Lumetra");
  pugi::xml_node collection = root.append_child("COLLECTION");
  collection.append_attribute("Entries").set_value(tracks.size());

  // ids[i] is the TrackID of tracks[i]; it has to be complete before write_playlists turns indexes
  // into keys. From 40014, the second track gets 40015.
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const ExportTrack& track = tracks[i];
    // Works on a copy of the source's entry, so cues, grid and attributes not set below carry over
    // while the source collection stays unchanged.
    Element entry = track.source ? track.source->entry : Element{"TRACK", {}, {}};
    entry.name = "TRACK";
    ids.push_back(std::to_string(first_track_id + i));
    entry.set_attribute("TrackID", ids.back());
    // A track with a source keeps the names its own entry already has.
    if (!track.source) {
      entry.set_attribute("Name", track.title);
      entry.set_attribute("Artist", track.artist);
    }
    entry.set_attribute("Kind", std::string(kind_of_copy(track.output)));
    entry.set_attribute("Size", std::to_string(track.size_bytes));
    // Adding a half before the cast rounds to the nearest second: 371.6 becomes 372.1 and is cut
    // to 372.
    entry.set_attribute("TotalTime",
                        std::to_string(static_cast<long long>(track.duration_seconds + 0.5)));
    entry.set_attribute("SampleRate", std::to_string(track.sample_rate));
    entry.set_attribute("BitRate", std::to_string(track.bit_rate_kbps));
    entry.set_attribute("Location", file_url(track.output));
    if (!is_zero(track.shift_seconds)) {
      shift_positions(entry, track.shift_seconds);
    }
    xml::append(collection, entry);
  }

  pugi::xml_node top = root.append_child("PLAYLISTS").append_child("NODE");
  top.append_attribute("Type").set_value("0");
  top.append_attribute("Name").set_value("ROOT");
  top.append_attribute("Count").set_value("1");
  // Takes just the children of `playlists`; its own name is replaced by the batch's. Their track
  // indexes must refer to `tracks`, not to the source collection.
  PlaylistNode batch{std::string(batch_name), true, playlists.children, {}};
  write_playlists(top, batch, ids);
  return xml::text_of(document);
}

}  // namespace lumetra::dj
