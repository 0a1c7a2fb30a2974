/*
 * Turns a collection or playlist file into a Collection and looks things up in the result. The
 * extension alone picks the format; the file is then read whole and handed to the reader for that
 * kind, along with the folder, volume root or playlist name its bytes do not supply. Element
 * lookups go by name in stored order, while the playlist functions walk the PlaylistNode tree,
 * whose tracks are indices and not copies.
 */
#include "dj-exchange/collection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include "audio-core/text.hpp"
#include "dj-exchange/locations.hpp"

namespace lumetra::dj {

namespace fs = std::filesystem;

// Both .m3u and .m3u8 lists are named "m3u8"; the empty text is reached only by a value that is no
// enumerator.
std::string_view kind_name(CollectionKind kind) {
  switch (kind) {
    case CollectionKind::Rekordbox:
      return "rekordbox";
    case CollectionKind::Traktor:
      return "traktor";
    case CollectionKind::M3u:
      return "m3u8";
    case CollectionKind::SeratoCrate:
      return "serato";
  }
  return "";
}

// A null result means the attribute is absent, while an empty value still gives a pointer. It
// points into the vector, so adding or removing attributes can invalidate it.
const std::string* Element::attribute(std::string_view wanted) const {
  const auto found = std::ranges::find(attributes, wanted, &Attribute::name);
  return found == attributes.end() ? nullptr : &found->value;
}

const Element* Element::child(std::string_view wanted, std::size_t nth) const {
  for (const Element& c : children) {
    // The count drops only on a name match, because && skips nth-- for other children. With nth =
    // 1 the first match leaves 0 and the second is returned.
    if (c.name == wanted && nth-- == 0) {
      return &c;
    }
  }
  return nullptr;
}

void Element::set_attribute(std::string_view wanted, std::string value) {
  const auto found = std::ranges::find(attributes, wanted, &Attribute::name);
  if (found == attributes.end()) {
    attributes.push_back({std::string(wanted), std::move(value)});
  } else {
    found->value = std::move(value);
  }
}

void Element::remove_attribute(std::string_view wanted) {
  std::erase_if(attributes, [&](const Attribute& a) { return a.name == wanted; });
}

namespace {

std::optional<CollectionKind> kind_of(const fs::path& file) {
  const std::string extension = core::ascii_lower(file.extension().native());
  if (extension == ".xml") {
    return CollectionKind::Rekordbox;
  }
  if (extension == ".nml") {
    return CollectionKind::Traktor;
  }
  if (extension == ".m3u" || extension == ".m3u8") {
    return CollectionKind::M3u;
  }
  if (extension == ".crate") {
    return CollectionKind::SeratoCrate;
  }
  return std::nullopt;
}

// "Parent%%Child.crate" is the crate "Child" inside "Parent".
std::string crate_name(const fs::path& file) {
  std::string name = file.stem().native();
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name.compare(i, 2, "%%") == 0) {
      out.push_back('/');
      ++i;
    } else {
      out.push_back(name[i]);
    }
  }
  return out;
}

// The whole recursion shares seen, so a track keeps only its first place: playlists [3, 1] and [1,
// 2] give 3, 1, 2. A node's own tracks come before those of its children.
void collect(const PlaylistNode& node, std::set<std::size_t>& seen, std::vector<std::size_t>& out) {
  for (const std::size_t track : node.tracks) {
    if (seen.insert(track).second) {
      out.push_back(track);
    }
  }
  for (const PlaylistNode& child : node.children) {
    collect(child, seen, out);
  }
}

}  // namespace

bool is_collection_file(const fs::path& file) {
  return kind_of(file).has_value();
}

std::expected<Collection, ExchangeError> read_collection_file(const fs::path& file) {
  const std::optional<CollectionKind> kind = kind_of(file);
  if (!kind) {
    return std::unexpected(ExchangeError{
        fmt::format("Not a collection or playlist file (.xml, .nml, .m3u, .m3u8, .crate): {}",
                    core::path_lossy(file))});
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return std::unexpected(
        ExchangeError{fmt::format("Cannot read the file {}", core::path_lossy(file))});
  }
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) {
    return std::unexpected(
        ExchangeError{fmt::format("Cannot read the file {}", core::path_lossy(file))});
  }
  std::error_code error;
  // A bare name such as "list.m3u" has an empty parent path, so the file is made absolute before
  // its folder or volume is taken.
  const fs::path absolute = fs::absolute(file, error);
  switch (*kind) {
    case CollectionKind::Rekordbox:
      return read_rekordbox_xml(bytes);
    case CollectionKind::Traktor:
      return read_traktor_nml(bytes);
    case CollectionKind::M3u:
      return read_m3u(bytes, absolute.parent_path(), file.stem().native());
    case CollectionKind::SeratoCrate:
      return read_serato_crate(bytes, volume_root(absolute), crate_name(file));
  }
  return std::unexpected(ExchangeError{"Unknown collection kind"});
}

const PlaylistNode* find_playlist(const PlaylistNode& root, std::string_view name) {
  const PlaylistNode* node = &root;
  std::size_t start = 0;
  // With <= an empty last part is looked up too: "A/" asks for a child of A with an empty name,
  // and an empty name asks for such a child of the root, not the root itself.
  while (start <= name.size()) {
    const std::size_t slash = name.find('/', start);
    const std::string_view part = name.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    const auto found = std::ranges::find(node->children, part, &PlaylistNode::name);
    if (found == node->children.end()) {
      return nullptr;
    }
    node = &*found;
    if (slash == std::string_view::npos) {
      return node;
    }
    start = slash + 1;
  }
  return nullptr;
}

std::vector<std::size_t> tracks_below(const PlaylistNode& node) {
  std::set<std::size_t> seen;
  std::vector<std::size_t> out;
  collect(node, seen, out);
  return out;
}

}  // namespace lumetra::dj
