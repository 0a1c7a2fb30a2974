// The collections and playlists of DJ programs, as read from their exchange files (rekordbox
// XML, Traktor NML, M3U/M3U8, Serato crates) and written back for the processed copies.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra::dj {

enum class CollectionKind { Rekordbox, Traktor, M3u, SeratoCrate };

// "rekordbox", "traktor", "m3u8", "serato": the names the command line and the page use.
std::string_view kind_name(CollectionKind kind);

// A file that cannot be read as the collection it claims to be. The text names the file's
// kind and, where the parser knows it, the line (XML) or the byte offset (crates).
struct ExchangeError {
  std::string message;
};

struct Attribute {
  std::string name;
  std::string value;
};

// One XML element with its attributes and children in the order the file has them: a DJ
// program's track entry is carried into an export unchanged but for the attributes that
// describe the file itself.
struct Element {
  std::string name;
  std::vector<Attribute> attributes;
  std::vector<Element> children;

  const std::string* attribute(std::string_view name) const;
  // The `nth` child of that name (from 0); nullptr when there are fewer.
  const Element* child(std::string_view name, std::size_t nth = 0) const;
  // Sets the attribute, keeping its place when it exists, else appending it.
  void set_attribute(std::string_view name, std::string value);
  void remove_attribute(std::string_view name);
};

struct CollectionTrack {
  // What the file's playlists use to name the track: rekordbox's TrackID, Traktor's
  // VOLUME + DIR + FILE, the path as written for M3U and crates.
  std::string key;
  // The location as the file writes it ("file://localhost/…", a Traktor key, a list line).
  std::string location;
  // The file on this machine, when the location is one of its paths (else the track is
  // reported missing: a Windows drive, say, or a volume that is not mounted).
  std::optional<std::filesystem::path> path;
  std::string artist;
  std::string title;
  // The entry as the DJ program wrote it (TRACK or ENTRY with every child); empty for M3U
  // and crates, which hold nothing but the path.
  Element entry;
};

struct PlaylistNode {
  std::string name;
  bool folder = false;
  std::vector<PlaylistNode> children;  // folders only
  std::vector<std::size_t> tracks;     // playlists only: indices into Collection::tracks
};

struct Collection {
  CollectionKind kind = CollectionKind::M3u;
  std::vector<CollectionTrack> tracks;
  // A folder without a name; an M3U or a crate is one playlist inside it.
  PlaylistNode root{"", true, {}, {}};
};

// Reads a collection or playlist file, choosing the reader by its extension (".xml", ".nml",
// ".m3u", ".m3u8", ".crate"). Relative list entries are taken from the list's folder; crate
// paths from the root of the volume that holds the crate.
std::expected<Collection, ExchangeError> read_collection_file(const std::filesystem::path& file);

// True for the extensions above: a dropped file of these kinds is a collection, not audio.
bool is_collection_file(const std::filesystem::path& file);

std::expected<Collection, ExchangeError> read_rekordbox_xml(std::string_view bytes);
std::expected<Collection, ExchangeError> read_traktor_nml(std::string_view bytes);
std::expected<Collection, ExchangeError> read_m3u(std::string_view bytes,
                                                  const std::filesystem::path& list_folder,
                                                  std::string playlist_name);
std::expected<Collection, ExchangeError> read_serato_crate(std::string_view bytes,
                                                           const std::filesystem::path& volume_root,
                                                           std::string playlist_name);

// The playlist (or folder) named "Folder/Sub/Playlist" below the root; nullptr when there is
// none.
const PlaylistNode* find_playlist(const PlaylistNode& root, std::string_view name);

// The tracks of a playlist or of every playlist below a folder, each once, in the order the
// playlists list them.
std::vector<std::size_t> tracks_below(const PlaylistNode& node);

}  // namespace lumetra::dj
