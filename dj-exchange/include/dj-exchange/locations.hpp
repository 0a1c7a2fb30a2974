// How DJ programs write a track's place, and this machine's paths in those forms.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumetra::dj {

// "file://localhost/Users/me/a%20b.mp3" (or "file:///…") as a path of this machine. Escapes
// are decoded where they are valid and left as written where they are not (programs are not
// consistent in what they encode). Nothing for a Windows drive ("file://localhost/C:/…"),
// another host, or a text that is not a file address.
std::optional<std::filesystem::path> path_from_file_url(std::string_view url);

// "file://localhost" + the percent-encoded UTF-8 path (absolute).
std::string file_url(const std::filesystem::path& path);

// The path's text in Unicode NFC, for comparing locations that different programs wrote
// (macOS writes decomposed accents). Bytes that are not UTF-8 are compared as they are.
std::string comparable_path(const std::filesystem::path& path);

// The existing file at `path`, or the one whose folder and file names differ from it only in
// Unicode normalisation (a location written on macOS for a file copied elsewhere); nothing
// when there is none.
std::optional<std::filesystem::path> find_on_disk(const std::filesystem::path& path);

// Traktor's three-part location: DIR with "/:" before every folder name and after the last.
struct TraktorLocation {
  std::string volume;
  std::string dir;
  std::string file;
};

// VOLUME + DIR + FILE: how Traktor's playlists name a track.
std::string traktor_key(const TraktorLocation& location);

// The path of this machine for a Traktor location: "/Volumes/VOLUME" + DIR when such a
// volume is mounted there, else DIR from the root (VOLUME empty, or the system volume);
// nothing for a Windows drive ("C:").
std::optional<std::filesystem::path> path_from_traktor(const TraktorLocation& location);

// This machine's path as a Traktor location (VOLUME empty: the path is from the root).
TraktorLocation traktor_location(const std::filesystem::path& path);

// The folder the file system holding `path` is mounted on ("/" for the system drive).
std::filesystem::path volume_root(const std::filesystem::path& path);

}  // namespace lumetra::dj
