/*
 * Opens a path for reading and hands back the descriptor only if it is a regular file. The type is
 * checked with fstat on the open descriptor, so it describes the file actually opened even if the
 * path is replaced meanwhile. System failures carry the generic category and wrong file kinds
 * their own, which lets callers tell them apart. On success the caller owns the descriptor and
 * must close it.
 */
#include "audio-core/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace lumetra::core {
namespace {

class NotRegularFileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "not-regular-file"; }
  std::string message(int value) const override {
    switch (static_cast<NotRegularFile>(value)) {
      case NotRegularFile::kFifo:
        return "Not a regular file: a FIFO (named pipe)";
      case NotRegularFile::kCharacterDevice:
        return "Not a regular file: a character device";
      case NotRegularFile::kBlockDevice:
        return "Not a regular file: a block device";
      case NotRegularFile::kDirectory:
        return "Not a regular file: a folder";
      case NotRegularFile::kSocket:
        return "Not a regular file: a socket";
      case NotRegularFile::kOther:
        break;
    }
    return "Not a regular file";
  }
};

NotRegularFile kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) {
    return NotRegularFile::kFifo;
  }
  if (S_ISCHR(mode)) {
    return NotRegularFile::kCharacterDevice;
  }
  if (S_ISBLK(mode)) {
    return NotRegularFile::kBlockDevice;
  }
  if (S_ISDIR(mode)) {
    return NotRegularFile::kDirectory;
  }
  if (S_ISSOCK(mode)) {
    return NotRegularFile::kSocket;
  }
  return NotRegularFile::kOther;
}

// Must run straight after the failed call, before another one can overwrite errno.
std::error_code last_error() {
  return {errno, std::generic_category()};
}

}  // namespace

const std::error_category& not_regular_file_category() {
  // Error categories compare by address, so all codes must share this one instance.
  static const NotRegularFileCategory category;
  return category;
}

std::error_code make_error_code(NotRegularFile kind) {
  return {static_cast<int>(kind), not_regular_file_category()};
}

std::expected<int, std::error_code> open_regular_file(const std::filesystem::path& path) {
  int fd = -1;
  do {
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer. The last branch below
    // clears it again once the file proves regular.
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return std::unexpected(last_error());
  }
  struct stat status {};
  std::error_code error;
  if (::fstat(fd, &status) != 0) {
    error = last_error();
  } else if (!S_ISREG(status.st_mode)) {
    error = make_error_code(kind_of(status.st_mode));
  } else if (const int flags = ::fcntl(fd, F_GETFL);
             flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    error = last_error();
  }
  // The error was stored before this point, so close cannot replace it through errno.
  if (error) {
    ::close(fd);
    return std::unexpected(error);
  }
  return fd;
}

}  // namespace lumetra::core
