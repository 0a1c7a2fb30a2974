/*
 * Computes the SHA-256 hex digest of a regular file's content by hashing it in blocks read at
 * explicit offsets, so memory use does not grow with the file.
 */
#include <fcntl.h>

#include <vector>

#include "audio-core/digest.hpp"
#include "media-io/probe.hpp"
#include "posix_file.hpp"

namespace lumetra::media {

std::expected<std::string, std::error_code> compute_file_fingerprint(
    const std::filesystem::path& path, const core::CancellationFlag* cancel) {
  constexpr std::size_t kBlockBytes = 64 * 1024;
  auto file = posix::open_regular_file(path);
  if (!file) {
    return std::unexpected(file.error());
  }
  // Whole-file sequential reads: let the kernel read ahead generously.
  ::posix_fadvise(file->get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  std::vector<std::byte> block(kBlockBytes);
  core::Sha256 digest;
  for (std::uint64_t offset = 0;;) {
    if (core::is_cancelled(cancel)) {
      return std::unexpected(std::make_error_code(std::errc::operation_canceled));
    }
    auto count = posix::read_at(file->get(), block.data(), block.size(), offset);
    if (!count) {
      return std::unexpected(count.error());
    }
    // Only a zero-byte read means the end: a short block is hashed as it is and reading goes on
    // behind it.
    if (*count == 0) {
      return digest.finish_hex();
    }
    digest.update(std::span(block).first(*count));
    offset += *count;
  }
}

}  // namespace lumetra::media
