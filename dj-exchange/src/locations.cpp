/*
 * Translates between this machine's paths and the file URLs and three-part Traktor locations that
 * DJ programs write. A path read from either form is built from text, without checking that the
 * file exists. find_on_disk makes that check, comparing names through comparable_path where the
 * exact spelling is absent. volume_root relies on the system's device numbers instead of the
 * path's text.
 */
#include "dj-exchange/locations.hpp"

#include <sys/stat.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <system_error>

#include "audio-core/text.hpp"

namespace lumetra::dj {
namespace {

namespace fs = std::filesystem;

bool is_drive(std::string_view text) {
  return text.size() >= 2 && text[1] == ':' &&
         ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
}

}  // namespace

std::optional<fs::path> path_from_file_url(std::string_view url) {
  std::string_view rest;
  for (const std::string_view prefix : {"file://localhost/", "file:///"}) {
    if (url.size() >= prefix.size() &&
        core::equals_ignoring_ascii_case(url.substr(0, prefix.size()), prefix)) {
      rest = url.substr(prefix.size() - 1);  // keeps the leading "/"
      break;
    }
  }
  // A matched prefix leaves at least the "/", so an empty rest means that neither prefix fitted.
  if (rest.empty()) {
    return std::nullopt;
  }
  const std::optional<std::string> decoded = core::percent_decode(rest);
  std::string text = decoded ? *decoded : std::string(rest);
  // Tested after decoding, so a drive written as "C%3A" is caught too; substr(1) skips the leading
  // "/".
  if (is_drive(std::string_view(text).substr(1))) {
    return std::nullopt;  // "/C:/Music/…" lives on a Windows machine
  }
  return fs::path(std::move(text));
}

std::string file_url(const fs::path& path) {
  return "file://localhost" + core::percent_encode_path(path.native());
}

std::string comparable_path(const fs::path& path) {
  const std::string& text = path.native();
  if (!core::is_valid_utf8(text)) {
    return text;
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || nfc == nullptr) {
    return text;
  }
  const icu::UnicodeString normal = nfc->normalize(icu::UnicodeString::fromUTF8(text), status);
  if (U_FAILURE(status)) {
    return text;
  }
  std::string out;
  normal.toUTF8String(out);
  return out;
}

std::optional<fs::path> find_on_disk(const fs::path& path) {
  std::error_code error;
  if (fs::exists(path, error)) {
    return path;
  }
  if (!path.is_absolute()) {
    return std::nullopt;
  }
  fs::path found = path.root_path();
  for (const fs::path& part : path.relative_path()) {
    // The exact name is tried first, so a folder is listed only for a part that is not found as
    // spelled.
    if (fs::exists(found / part, error)) {
      found /= part;
      continue;
    }
    // Both sides are normalised, so "é" as one code point matches "e" plus a combining accent. A
    // folder that cannot be listed gives no match.
    const std::string wanted = comparable_path(part);
    std::optional<fs::path> match;
    for (fs::directory_iterator entry(found, error), end; !error && entry != end;
         entry.increment(error)) {
      if (comparable_path(entry->path().filename()) == wanted) {
        match = entry->path();
        break;
      }
    }
    if (!match) {
      return std::nullopt;
    }
    found = *match;
  }
  return found;
}

std::string traktor_key(const TraktorLocation& location) {
  return location.volume + location.dir + location.file;
}

std::optional<fs::path> path_from_traktor(const TraktorLocation& location) {
  if (is_drive(location.volume) || location.file.empty()) {
    return std::nullopt;
  }
  // "/:Users/:me/:Music/:" -> "/Users/me/Music/"
  std::string dir;
  for (std::size_t i = 0; i < location.dir.size(); ++i) {
    if (location.dir[i] == '/' && i + 1 < location.dir.size() && location.dir[i + 1] == ':') {
      dir.push_back('/');
      ++i;
    } else {
      dir.push_back(location.dir[i]);
    }
  }
  if (dir.empty() || dir.front() != '/') {
    dir.insert(dir.begin(), '/');
  }
  // relative_path() drops the leading "/", since appending an absolute path would discard the
  // volume folder before it. Volume "USB", dir "/:Music/:" and file "a.mp3" give
  // "/Volumes/USB/Music/a.mp3" when mounted, else "/Music/a.mp3".
  const fs::path relative = fs::path(dir).relative_path() / location.file;
  if (!location.volume.empty()) {
    const fs::path mounted = fs::path("/Volumes") / location.volume;
    std::error_code error;
    if (fs::is_directory(mounted, error)) {
      return mounted / relative;
    }
  }
  return fs::path("/") / relative;
}

// "/Users/me/a.mp3" becomes dir "/:Users/:me/:" and file "a.mp3"; a file directly in "/" gets dir
// "/:".
TraktorLocation traktor_location(const fs::path& path) {
  TraktorLocation location;
  location.file = path.filename().native();
  for (const fs::path& part : path.parent_path().relative_path()) {
    location.dir += "/:" + part.native();
  }
  location.dir += "/:";
  return location;
}

fs::path volume_root(const fs::path& path) {
  std::error_code error;
  fs::path current = fs::absolute(path, error).lexically_normal();
  struct stat status {};
  // A path that does not exist has no device number, so its nearest existing ancestor stands in
  // for it.
  while (::stat(current.c_str(), &status) != 0 && current.has_relative_path()) {
    current = current.parent_path();
  }
  const dev_t device = status.st_dev;
  // Climbs while the parent is on the same device. From "/Volumes/USB/Music", with USB mounted
  // there, the step to "/Volumes" would change the device, so "/Volumes/USB" is returned.
  while (current.has_relative_path()) {
    const fs::path parent = current.parent_path();
    struct stat above {};
    if (::stat(parent.c_str(), &above) != 0 || above.st_dev != device) {
      break;
    }
    current = parent;
  }
  return current;
}

}  // namespace lumetra::dj
