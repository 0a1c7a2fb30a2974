// Walking the chunks of an open WAV or AIFF file (media-io/container_chunks.hpp). Private to
// media-io.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

#include "media-io/container_chunks.hpp"
#include "posix_file.hpp"

namespace lumetra::media {

// The chunks of the file open at `fd` (`length` bytes), or nothing when it is neither WAV nor
// AIFF; with `digests`, each Carried or Stale chunk's digest as well. Errors: a read fails.
std::expected<std::optional<ContainerChunks>, std::error_code> walk_container_chunks(
    int fd, std::uint64_t length, bool digests);

// The file at `path`, open for reading, with its chunks (walk_container_chunks, with digests).
struct ChunkedFile {
  posix::UniqueFd fd;
  std::uint64_t length = 0;
  std::optional<ContainerChunks> chunks;
};
std::expected<ChunkedFile, MediaIoError> open_chunked_file(const std::filesystem::path& path);

}  // namespace lumetra::media
