/*
 * Builds a file's new content under a temporary name and renames it over the target, which keeps
 * its old content until the last step. Pieces held in memory are written straight out, while file
 * ranges are copied in chunks through one shared buffer. A range may therefore read from the
 * target itself, since nothing is written to that file in place.
 */
#include "file_splice.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "posix_file.hpp"

namespace lumetra::media {
namespace {

constexpr std::size_t kCopyBufferBytes = 256 * 1024;

std::unexpected<MediaIoError> io_failure(std::error_code error) {
  return std::unexpected(MediaIoError::io(error));
}

}  // namespace

std::expected<void, MediaIoError> splice_file(const std::filesystem::path& target,
                                              std::string_view suffix,
                                              std::span<const SplicePiece> pieces) {
  std::filesystem::path temporary = target;
  temporary += std::string(suffix);
  // O_NOFOLLOW: a leftover link at the temporary name must not redirect the write.
  auto to = posix::open_file(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
  if (!to) {
    return io_failure(to.error());
  }
  // Each failure inside the lambda comes back through `written`, so a single unlink below covers
  // them all.
  const auto written = [&]() -> std::expected<void, MediaIoError> {
    std::vector<std::byte> buffer(kCopyBufferBytes);
    for (const SplicePiece& piece : pieces) {
      if (const auto* bytes = std::get_if<std::vector<std::byte>>(&piece)) {
        if (const auto error = posix::write_all(to->get(), bytes->data(), bytes->size())) {
          return io_failure(error);
        }
        continue;
      }
      const auto& range = std::get<FileRange>(piece);
      for (std::uint64_t done = 0; done < range.length;) {
        // The minimum is taken in 64 bits before narrowing. With full reads, a 600 KiB range is
        // copied as 256, 256 and 88 KiB.
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), range.length - done));
        const auto got = posix::read_at(range.fd, buffer.data(), want, range.offset + done);
        if (!got) {
          return io_failure(got.error());
        }
        if (*got == 0) {  // the file shrank under us
          return io_failure(std::make_error_code(std::errc::io_error));
        }
        if (const auto error = posix::write_all(to->get(), buffer.data(), *got)) {
          return io_failure(error);
        }
        done += *got;
      }
    }
    // Closing before the rename lets an error reported at close keep the old target in place.
    if (const auto error = to->close()) {
      return io_failure(error);
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
      return io_failure(posix::last_error());
    }
    return {};
  }();
  if (!written) {
    ::unlink(temporary.c_str());
  }
  return written;
}

}  // namespace lumetra::media
