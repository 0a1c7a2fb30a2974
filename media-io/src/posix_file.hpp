// Small POSIX file helpers for the byte-level writers of media-io (WAV writing, RIFF chunk
// surgery). Private to media-io. All errors are the operating system's, as std::error_code.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

namespace lumetra::media::posix {

// Owns one file descriptor; closes it on destruction (errors ignored there: call close() to
// see them).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports the result (a delayed write error can show up here).
  std::error_code close();

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added; EINTR is retried.
std::expected<UniqueFd, std::error_code> open_file(const std::filesystem::path& path, int flags,
                                                   mode_t mode = 0666);

// Opens `path` for reading only when it is a regular file (core::open_regular_file): a FIFO,
// device or folder fails at once with a NotRegularFile code instead of blocking or never ending.
std::expected<UniqueFd, std::error_code> open_regular_file(const std::filesystem::path& path);

// File length in bytes (fstat).
std::expected<std::uint64_t, std::error_code> file_length(int fd);

// Reads up to `size` bytes at `offset`; fewer only at the end of the file.
std::expected<std::size_t, std::error_code> read_at(int fd, void* buffer, std::size_t size,
                                                    std::uint64_t offset);

// Writes all `size` bytes at the current position / at `offset`.
std::error_code write_all(int fd, const void* buffer, std::size_t size);
std::error_code write_all_at(int fd, const void* buffer, std::size_t size, std::uint64_t offset);

inline std::error_code last_error() {
  return {errno, std::generic_category()};
}

}  // namespace lumetra::media::posix
