/*
 * Compares paths first by name and then by file identity, uses that to rule out a source that is
 * its own output, and derives the container name from an output path.
 */
#include "output_paths.hpp"

#include <sys/stat.h>

#include "audio-core/text.hpp"
#include "media-io/probe.hpp"

namespace lumetra::media {
namespace {

std::filesystem::path normalised(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  // Resolves "." and ".." in the text alone, so the file need not exist; if absolute fails, the
  // path is used as given.
  return (error ? path : absolute).lexically_normal();
}

}  // namespace

bool names_same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (normalised(a) == normalised(b)) {
    return true;
  }
  struct stat first {};
  struct stat second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool source_available(const std::filesystem::path& source, const std::filesystem::path& output) {
  struct stat info {};
  return ::stat(source.c_str(), &info) == 0 && !names_same_file(source, output);
}

std::string output_extension(const std::filesystem::path& output) {
  const std::string extension = output.extension().native();
  // The extension includes its dot, so size 1 is a name ending in a bare dot.
  if (extension.size() <= 1 || !core::is_valid_utf8(extension)) {
    return "wav";
  }
  return container_of(output);
}

}  // namespace lumetra::media
