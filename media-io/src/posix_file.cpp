/*
 * Wraps POSIX descriptor calls so that failures come back as error codes. The open functions hand
 * out an owning UniqueFd, while the length, read and write functions borrow a plain descriptor and
 * never close it. Reads and writes resume after signals and partial transfers. The variants that
 * take an offset leave the descriptor's file position alone; write_all moves it.
 */
#include "posix_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "audio-core/regular_file.hpp"

namespace lumetra::media::posix {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test, a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    (void)close();
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  (void)close();
}

// Closing an empty object succeeds and does nothing. Call it directly when the result matters,
// since the destructor drops it.
std::error_code UniqueFd::close() {
  if (fd_ < 0) {
    return {};
  }
  // Linux releases the descriptor even when close fails, so close is never retried.
  const int result = ::close(release());
  return result == 0 ? std::error_code{} : last_error();
}

std::expected<UniqueFd, std::error_code> open_file(const std::filesystem::path& path, int flags,
                                                   mode_t mode) {
  for (;;) {
    // `mode` counts only when the flags can create a file. O_CLOEXEC keeps the descriptor out of
    // programs started later.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) {
      return UniqueFd(fd);
    }
    if (errno != EINTR) {
      return std::unexpected(last_error());
    }
  }
}

std::expected<UniqueFd, std::error_code> open_regular_file(const std::filesystem::path& path) {
  auto fd = core::open_regular_file(path);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  return UniqueFd(*fd);
}

std::expected<std::uint64_t, std::error_code> file_length(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return std::unexpected(last_error());
  }
  return static_cast<std::uint64_t>(info.st_size);
}

// A result below `size` means the file ended, not that the read failed; callers must compare the
// count.
std::expected<std::size_t, std::error_code> read_at(int fd, void* buffer, std::size_t size,
                                                    std::uint64_t offset) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(last_error());
    }
    if (got == 0) {
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  return done;
}

// On failure a leading part may already be written, and the caller is not told how much.
std::error_code write_all(int fd, const void* buffer, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  while (size > 0) {
    const ssize_t put = ::write(fd, bytes, size);
    if (put < 0) {
      if (errno == EINTR) {
        continue;
      }
      return last_error();
    }
    if (put == 0) {  // never for files and pipes; guards the loop
      return std::make_error_code(std::errc::io_error);
    }
    bytes += put;
    size -= static_cast<std::size_t>(put);
  }
  return {};
}

std::error_code write_all_at(int fd, const void* buffer, std::size_t size, std::uint64_t offset) {
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  while (size > 0) {
    const ssize_t put = ::pwrite(fd, bytes, size, static_cast<off_t>(offset));
    if (put < 0) {
      if (errno == EINTR) {
        continue;
      }
      return last_error();
    }
    if (put == 0) {  // never for files and pipes; guards the loop
      return std::make_error_code(std::errc::io_error);
    }
    bytes += put;
    size -= static_cast<std::size_t>(put);
    // Keeps offset and data in step: if 60 of 100 bytes go in at 500, the other 40 follow at 560.
    offset += static_cast<std::uint64_t>(put);
  }
  return {};
}

}  // namespace lumetra::media::posix
