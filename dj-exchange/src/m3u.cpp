// M3U and M3U8 playlists: one path per line, "#EXTINF:seconds,Artist - Title" before it.
#include <fmt/format.h>

#include <cmath>
#include <map>

#include "audio-core/text.hpp"
#include "dj-exchange/collection.hpp"
#include "dj-exchange/exports.hpp"
#include "dj-exchange/locations.hpp"

namespace lumetra::dj {
namespace {

namespace fs = std::filesystem;

// Tries the forms in order: a file URL, a drive letter, then a plain path. Order matters, because
// a URL joined to the list's folder would come out as a wrong relative path. A relative
// "Sets/a.mp3" in a list from "/lists" gives "/lists/Sets/a.mp3".
std::optional<fs::path> path_of_line(std::string_view line, const fs::path& list_folder) {
  if (line.starts_with("file:")) {
    return path_from_file_url(line);
  }
  if (line.size() >= 2 && line[1] == ':') {
    return std::nullopt;  // "C:\Music\…": a Windows path
  }
  std::string text(line);
  // A backslash is a legal character in a POSIX file name, so a line that also holds a slash stays
  // as it is; "Sets\a.mp3" becomes "Sets/a.mp3".
  if (text.find('\\') != std::string::npos && text.find('/') == std::string::npos) {
    for (char& c : text) {
      c = c == '\\' ? '/' : c;  // a relative list written on Windows
    }
  }
  const fs::path path(text);
  return (path.is_absolute() ? path : list_folder / path).lexically_normal();
}

// "Artist - Title" from an EXTINF line's text after the comma.
void read_extinf(std::string_view info, std::string& artist, std::string& title) {
  const std::size_t comma = info.find(',');
  const std::string_view name = comma == std::string_view::npos ? "" : info.substr(comma + 1);
  // The first " - " splits the name, so "A - B - C" gives the artist "A" and the title "B - C".
  const std::size_t dash = name.find(" - ");
  if (dash == std::string_view::npos) {
    title = std::string(name);
  } else {
    artist = std::string(name.substr(0, dash));
    title = std::string(name.substr(dash + 3));
  }
}

}  // namespace

std::expected<Collection, ExchangeError> read_m3u(std::string_view bytes,
                                                  const fs::path& list_folder,
                                                  std::string playlist_name) {
  // Left in place, the byte order mark would hide the "#" of the first line, and the header would
  // be read as a path.
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
  }
  if (bytes.find('\0') != std::string_view::npos) {
    return std::unexpected(ExchangeError{fmt::format(
        "Not a valid M3U playlist: byte {}: a text list holds no NUL bytes", bytes.find('\0'))});
  }
  Collection collection;
  collection.kind = CollectionKind::M3u;
  PlaylistNode playlist{std::move(playlist_name), false, {}, {}};
  // Comparable path to index in collection.tracks, so a file listed twice is one track with two
  // playlist entries.
  std::map<std::string, std::size_t> seen;
  std::string artist;
  std::string title;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) {
      end = bytes.size();
    }
    const std::string_view line = core::trim_ascii_space(bytes.substr(start, end - start));
    // After a last line without a line break this is size + 1, which still ends the loop.
    start = end + 1;
    if (line.starts_with("#EXTINF:")) {
      read_extinf(line.substr(8), artist, title);
      continue;
    }
    if (line.empty() || line.starts_with("#")) {
      continue;
    }
    std::optional<fs::path> path = path_of_line(line, list_folder);
    // A line without a local path is its own key, so repeated Windows paths also share one track.
    const std::string key = path ? comparable_path(*path) : std::string(line);
    auto found = seen.find(key);
    if (found == seen.end()) {
      found = seen.emplace(key, collection.tracks.size()).first;
      collection.tracks.push_back(
          {std::string(line), std::string(line), std::move(path), artist, title, {}});
    }
    playlist.tracks.push_back(found->second);
    // Without this, a path that has no EXTINF line would take the tags of the entry before it.
    artist.clear();
    title.clear();
  }
  collection.root.children.push_back(std::move(playlist));
  return collection;
}

std::string write_m3u8(std::span<const ExportTrack> tracks, std::span<const std::size_t> members,
                       const fs::path& list_folder) {
  std::string out = "#EXTM3U\n";
  for (const std::size_t index : members) {
    const ExportTrack& track = tracks[index];
    const std::string name =
        track.artist.empty() ? track.title : track.artist + " - " + track.title;
    fs::path relative = track.output.lexically_relative(list_folder);
    // lexically_relative gives an empty path when none can be formed, for example between an
    // absolute and a relative path; the output is then written as it stands.
    if (relative.empty()) {
      relative = track.output;
    }
    // A line break in a name would end the entry early.
    std::string line = fmt::format("#EXTINF:{},{}\n", std::lround(track.duration_seconds), name);
    // Starts after the 8 characters of "#EXTINF:" and stops short of the line's own final break.
    for (std::size_t i = 8; i + 1 < line.size(); ++i) {
      if (line[i] == '\n' || line[i] == '\r') {
        line[i] = ' ';
      }
    }
    out += line + core::path_lossy(relative) + "\n";
  }
  return out;
}

}  // namespace lumetra::dj
