/*
 * Claims a hidden temporary file, moves a finished one to a free name, tests whether a name is
 * taken, and keeps a track's gains in a file without a name. Temporaries are claimed by exclusive
 * creation and published by a rename that refuses an existing name, with a hard link as the
 * fallback. GainFile uses one buffer in both directions: append() and finish_writing() send it to
 * the offset counted by written_, then rewind() and read() refill it from the offset counted by
 * read_. Calls have to come in that order.
 */
#include "output_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <random>
#include <string>
#include <utility>

namespace lumetra::processor::detail {
namespace {

// Must run straight after the failed call, before another call can overwrite errno.
std::error_code last_error() {
  return {errno, std::generic_category()};
}

// Fresh names drawn before giving up; a clash of 6 random characters is already rare.
constexpr int kNameAttempts = 16;

std::string random_alphanumeric(std::random_device& random, std::size_t count) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Both bounds are inclusive, so the 62 characters are picked by index 0 to 61.
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string text(count, ' ');
  for (char& c : text) {
    c = kAlphabet[pick(random)];
  }
  return text;
}

}  // namespace

std::expected<std::filesystem::path, std::error_code> create_temporary_output(
    const std::filesystem::path& folder, std::string_view fingerprint, std::string_view extension) {
  try {
    std::random_device random;
    // A fingerprint shorter than 8 characters is used whole: "gains" gives the prefix
    // ".lumetra.tmp.gains.".
    const std::string prefix = ".lumetra.tmp." + std::string(fingerprint.substr(0, 8)) + ".";
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      const std::filesystem::path path =
          folder / (prefix + random_alphanumeric(random, 6) + "." + std::string(extension));
      int fd;
      do {
        // O_EXCL makes the test for an existing name and the creation one step, so two processes
        // cannot claim the same file.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0) {
        // Only a name clash is worth another draw; other errors, such as a missing folder, are
        // returned at once.
        if (errno == EEXIST) {
          continue;
        }
        return std::unexpected(last_error());
      }
      // Nothing was written, so a failing close loses nothing; the writers reopen the path.
      ::close(fd);
      return path;
    }
    return std::unexpected(std::make_error_code(std::errc::file_exists));
  } catch (const std::exception&) {
    // std::random_device found no entropy source.
    return std::unexpected(std::make_error_code(std::errc::function_not_supported));
  }
}

std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  // EEXIST must not reach the fallback: commit() turns it into its destination-exists error.
  if (errno == EINVAL || errno == ENOSYS) {
    return link_then_unlink(from, to);
  }
  return last_error();
}

std::error_code link_then_unlink(const std::filesystem::path& from,
                                 const std::filesystem::path& to) {
  // The file has both names for a moment, so its data stays reachable throughout. If the link
  // fails, `from` is left untouched.
  if (::link(from.c_str(), to.c_str()) != 0) {
    return last_error();
  }
  ::unlink(from.c_str());
  return {};
}

std::expected<bool, std::error_code> entry_exists(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
  // Tested before the error code, which a missing entry can set too: absence is an answer here,
  // not a failure.
  if (status.type() == std::filesystem::file_type::not_found) {
    return false;
  }
  if (error) {
    return std::unexpected(error);
  }
  return true;
}

std::expected<GainFile, std::error_code> GainFile::create(const std::filesystem::path& folder) {
  auto path = create_temporary_output(folder, "gains", "f32");
  if (!path) {
    return std::unexpected(path.error());
  }
  int fd;
  do {
    fd = ::open(path->c_str(), O_RDWR | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // The result of open is saved before unlink can change errno. The unlink then runs even after a
  // failed open, so that the temporary name does not stay behind.
  const std::error_code opened = fd < 0 ? last_error() : std::error_code();
  // The open descriptor keeps the file; it needs no name any more.
  if (::unlink(path->c_str()) != 0 && !opened) {
    const std::error_code error = last_error();
    ::close(fd);
    return std::unexpected(error);
  }
  if (opened) {
    return std::unexpected(opened);
  }
  return GainFile(fd);
}

// The source is left with descriptor -1, so just one of the two objects closes the file.
GainFile::GainFile(GainFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      buffered_(other.buffered_),
      consumed_(other.consumed_),
      written_(other.written_),
      read_(other.read_) {}

// Closes the descriptor held so far before taking the other. Without the self-test, moving an
// object onto itself would close its own file.
GainFile& GainFile::operator=(GainFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    buffered_ = other.buffered_;
    consumed_ = other.consumed_;
    written_ = other.written_;
    read_ = other.read_;
  }
  return *this;
}

GainFile::~GainFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

// Flushes as soon as the buffer is full, so there is room at the start of each round. From an
// empty buffer, 20000 gains write out 16384 and leave 3616 for finish_writing().
std::error_code GainFile::append(std::span<const float> gains) {
  while (!gains.empty()) {
    const std::size_t count = std::min(gains.size(), kBufferGains - buffered_);
    std::memcpy(buffer_.data() + buffered_, gains.data(), count * sizeof(float));
    buffered_ += count;
    gains = gains.subspan(count);
    if (buffered_ == kBufferGains) {
      if (const std::error_code error = finish_writing()) {
        return error;
      }
    }
  }
  return {};
}

std::error_code GainFile::finish_writing() {
  const char* bytes = reinterpret_cast<const char*>(buffer_.data());
  std::size_t left = buffered_ * sizeof(float);
  // The offset counts the gains already flushed: after one full buffer, 16384 gains of 4 bytes,
  // writing goes on at byte 65536.
  const off_t at = static_cast<off_t>(written_ * sizeof(float));
  std::size_t done = 0;
  while (done < left) {
    const ssize_t n = ::pwrite(fd_, bytes + done, left - done, at + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return last_error();
    }
    done += static_cast<std::size_t>(n);
  }
  written_ += buffered_;
  buffered_ = 0;
  return {};
}

// Emptying the buffer makes the next read() refill it from offset 0. Gains not yet passed through
// finish_writing() would be dropped; written_ stays, as it marks the end for reading.
void GainFile::rewind() {
  buffered_ = 0;
  consumed_ = 0;
  read_ = 0;
}

std::error_code GainFile::read(std::span<float> gains) {
  while (!gains.empty()) {
    if (consumed_ == buffered_) {
      // The last refill is cut to what was written: of 20000 gains the second one asks for 3616.
      // Zero means that the caller wants more gains than exist.
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(kBufferGains, written_ - read_));
      if (want == 0) {
        return std::make_error_code(std::errc::io_error);
      }
      char* bytes = reinterpret_cast<char*>(buffer_.data());
      const off_t at = static_cast<off_t>(read_ * sizeof(float));
      std::size_t done = 0;
      while (done < want * sizeof(float)) {
        const ssize_t n =
            ::pread(fd_, bytes + done, want * sizeof(float) - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
          continue;
        }
        if (n < 0) {
          return last_error();
        }
        // The file ended before the length that written_ records.
        if (n == 0) {
          return std::make_error_code(std::errc::io_error);
        }
        done += static_cast<std::size_t>(n);
      }
      read_ += want;
      buffered_ = want;
      consumed_ = 0;
    }
    // A request may use up the buffer and go on after a refill, so callers need not match its
    // size.
    const std::size_t count = std::min(gains.size(), buffered_ - consumed_);
    std::memcpy(gains.data(), buffer_.data() + consumed_, count * sizeof(float));
    consumed_ += count;
    gains = gains.subspan(count);
  }
  return {};
}

}  // namespace lumetra::processor::detail
