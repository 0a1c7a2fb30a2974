// Traktor's collection file: NML with a COLLECTION of ENTRY elements and a PLAYLISTS tree of
// NODE folders and playlists naming their tracks by VOLUME + DIR + FILE.
#include <algorithm>
#include <map>
#include <pugixml.hpp>

#include "dj-exchange/collection.hpp"
#include "dj-exchange/exports.hpp"
#include "dj-exchange/locations.hpp"
#include "xml_tree.hpp"

namespace lumetra::dj {
namespace {

// Names the format in the message that xml::parse builds for malformed text.
constexpr std::string_view kKind = "Traktor NML";

// Two routes from a playlist's key to an index in collection.tracks: the key as written, and its
// comparable form as a fallback.
struct Index {
  std::map<std::string, std::size_t> by_key;
  std::map<std::string, std::size_t> by_comparable_key;
};

// Applies the comparison rules for paths to a whole key, although a key with its "/:" separators
// is not a file path.
std::string comparable_key(std::string_view key) {
  return comparable_path(std::string(key));
}

// Resolves members against a finished index that it cannot change, so a playlist adds no tracks
// here: an entry whose key matches neither map is left out, and the order of the others is kept.
PlaylistNode read_node(const pugi::xml_node& node, const Index& index) {
  const std::string type = node.attribute("TYPE").value();
  PlaylistNode out{node.attribute("NAME").value(), type == "FOLDER", {}, {}};
  if (out.folder) {
    for (const pugi::xml_node& child : node.child("SUBNODES").children("NODE")) {
      const std::string child_type = child.attribute("TYPE").value();
      // Nodes of other types are left out with everything below them. This also lets read_node
      // treat whatever is not a FOLDER as a playlist.
      if (child_type == "FOLDER" || child_type == "PLAYLIST") {
        out.children.push_back(read_node(child, index));
      }
    }
    return out;
  }
  for (const pugi::xml_node& member : node.child("PLAYLIST").children("ENTRY")) {
    const std::string key = member.child("PRIMARYKEY").attribute("KEY").value();
    // The exact key goes first, so that two entries with the same comparable key but different
    // spellings each resolve to their own track.
    auto found = index.by_key.find(key);
    if (found == index.by_key.end()) {
      found = index.by_comparable_key.find(comparable_key(key));
      if (found == index.by_comparable_key.end()) {
        continue;
      }
    }
    out.tracks.push_back(found->second);
  }
  return out;
}

// Builds the shape read_node reads: a folder's children sit inside SUBNODES, and a playlist's
// entries inside a PLAYLIST element of the node. An index outside keys makes at() throw.
void write_playlists(pugi::xml_node parent, const PlaylistNode& node,
                     const std::vector<std::string>& keys) {
  pugi::xml_node out = parent.append_child("NODE");
  out.append_attribute("TYPE").set_value(node.folder ? "FOLDER" : "PLAYLIST");
  out.append_attribute("NAME").set_value(node.name.c_str());
  if (node.folder) {
    pugi::xml_node subnodes = out.append_child("SUBNODES");
    subnodes.append_attribute("COUNT").set_value(node.children.size());
    for (const PlaylistNode& child : node.children) {
      write_playlists(subnodes, child, keys);
    }
    return;
  }
  pugi::xml_node list = out.append_child("PLAYLIST");
  list.append_attribute("ENTRIES").set_value(node.tracks.size());
  list.append_attribute("TYPE").set_value("LIST");
  for (const std::size_t track : node.tracks) {
    pugi::xml_node key = list.append_child("ENTRY").append_child("PRIMARYKEY");
    key.append_attribute("TYPE").set_value("TRACK");
    key.append_attribute("KEY").set_value(keys.at(track).c_str());
  }
}

}  // namespace

std::expected<Collection, ExchangeError> read_traktor_nml(std::string_view bytes) {
  pugi::xml_document document;
  if (auto parsed = xml::parse(document, bytes, kKind); !parsed) {
    return std::unexpected(parsed.error());
  }
  const pugi::xml_node root = document.child("NML");
  // Well-formed XML of another kind gets this far, so it needs its own message apart from the
  // parse error.
  if (!root) {
    return std::unexpected(ExchangeError{"Not a Traktor collection: the file has no NML element"});
  }
  Collection collection;
  collection.kind = CollectionKind::Traktor;
  Index index;
  for (const pugi::xml_node& entry : root.child("COLLECTION").children("ENTRY")) {
    const pugi::xml_node place = entry.child("LOCATION");
    const TraktorLocation location{place.attribute("VOLUME").value(),
                                   place.attribute("DIR").value(), place.attribute("FILE").value()};
    // Must have the form that playlists use in PRIMARYKEY: volume "C:", dir "/:Music/:" and file
    // "x.mp3" give "C:/:Music/:x.mp3".
    const std::string key = traktor_key(location);
    // Both maps are filled before the push, while size() is still the new track's index. emplace
    // keeps the first of two entries with the same key.
    index.by_key.emplace(key, collection.tracks.size());
    index.by_comparable_key.emplace(comparable_key(key), collection.tracks.size());
    collection.tracks.push_back({key, key, path_from_traktor(location),
                                 entry.attribute("ARTIST").value(),
                                 entry.attribute("TITLE").value(), xml::to_element(entry)});
  }
  // The top node is Traktor's "$ROOT" folder.
  const pugi::xml_node top = root.child("PLAYLISTS").child("NODE");
  // pugixml answers a missing child with an empty node, so a file without PLAYLISTS passes through
  // here with no playlists and no error.
  for (const pugi::xml_node& child : top.child("SUBNODES").children("NODE")) {
    const std::string type = child.attribute("TYPE").value();
    // The top node's children do not go through read_node's folder branch, so the same filter is
    // repeated here.
    if (type == "FOLDER" || type == "PLAYLIST") {
      collection.root.children.push_back(read_node(child, index));
    }
  }
  return collection;
}

std::string write_traktor_nml(std::span<const ExportTrack> tracks, const ExportPlaylists& playlists,
                              std::string_view batch_name) {
  pugi::xml_document document;
  pugi::xml_node declaration = document.append_child(pugi::node_declaration);
  declaration.append_attribute("version").set_value("1.0");
  declaration.append_attribute("encoding").set_value("UTF-8");
  declaration.append_attribute("standalone").set_value("no");
  pugi::xml_node root = document.append_child("NML");
  root.append_attribute("VERSION").set_value("19");
  pugi::xml_node head = root.append_child("HEAD");
  head.append_attribute("COMPANY").set_value("Lumetra");
  head.append_attribute("PROGRAM").set_value("Lumetra");
  pugi::xml_node collection = root.append_child("COLLECTION");
  collection.append_attribute("ENTRIES").set_value(tracks.size());

  // keys[i] is the key of tracks[i], collected while the entries are written and used by
  // write_playlists afterwards.
  std::vector<std::string> keys;
  for (const ExportTrack& track : tracks) {
    // A copy, so the erasing and shifting below leave the source collection as it was. Children
    // not touched here, such as cues and the musical key, carry over.
    Element entry = track.source ? track.source->entry : Element{"ENTRY", {}, {}};
    entry.name = "ENTRY";
    if (!track.source) {
      entry.set_attribute("TITLE", track.title);
      entry.set_attribute("ARTIST", track.artist);
    }
    // Traktor's auto-gain reads LOUDNESS: left in place it would undo the copy's new level.
    std::erase_if(entry.children, [](const Element& child) { return child.name == "LOUDNESS"; });
    const TraktorLocation location = traktor_location(track.output);
    Element place{"LOCATION",
                  {{"DIR", location.dir}, {"FILE", location.file}, {"VOLUME", location.volume}},
                  {}};
    // Replaces the LOCATION where it stands, which keeps the order of the children. The old
    // element goes as a whole, so attributes like VOLUMEID that describe the source's place do not
    // stay on the copy.
    const auto old_place = std::ranges::find(entry.children, "LOCATION", &Element::name);
    if (old_place == entry.children.end()) {
      entry.children.insert(entry.children.begin(), std::move(place));
    } else {
      *old_place = std::move(place);
    }
    // An entry from a source keeps its own INFO with genre, key and play time; a new one gets just
    // the play time, rounded to the nearest second.
    if (!track.source) {
      entry.children.push_back(
          {"INFO",
           {{"PLAYTIME", std::to_string(static_cast<long long>(track.duration_seconds + 0.5))}},
           {}});
    }
    // The shift is in seconds, while CUE_V2 holds milliseconds; shift_positions converts, so 0.025
    // moves a START of 60025 to 60050.
    if (track.shift_seconds != 0.0) {
      shift_positions(entry, track.shift_seconds);
    }
    // Made from the same location as the LOCATION element, so that the playlists written below
    // find the copy and not the source file.
    keys.push_back(traktor_key(location));
    xml::append(collection, entry);
  }

  pugi::xml_node top = root.append_child("PLAYLISTS").append_child("NODE");
  top.append_attribute("TYPE").set_value("FOLDER");
  top.append_attribute("NAME").set_value("$ROOT");
  pugi::xml_node subnodes = top.append_child("SUBNODES");
  // The batch folder is the one child written under the root, hence a fixed count.
  subnodes.append_attribute("COUNT").set_value("1");
  write_playlists(subnodes, PlaylistNode{std::string(batch_name), true, playlists.children, {}},
                  keys);
  return xml::text_of(document);
}

}  // namespace lumetra::dj
