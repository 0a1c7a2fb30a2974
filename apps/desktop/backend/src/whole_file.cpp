#include "backend/whole_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace lumetra::backend {

namespace fs = std::filesystem;

namespace {

std::string errno_text() {
  return std::error_code(errno, std::generic_category()).message();
}

}  // namespace

// Writes `bytes` to a temporary beside `path`, then renames it over the target, so a failed write
// leaves an earlier file there untouched.
std::expected<void, std::string> write_whole_file(const fs::path& path, const std::string& bytes) {
  static std::atomic<unsigned> counter{0};
  std::error_code error;
  // A failure here is not reported by itself: without the folder, the open below fails and gives
  // the reason.
  fs::create_directories(path.parent_path(), error);
  // One name per write, so two writes into one folder at once do not share a temporary.
  const fs::path temporary =
      path.parent_path() / (".lumetra.tmp.export." + std::to_string(::getpid()) + "." +
                            std::to_string(counter.fetch_add(1)));
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return std::unexpected(errno_text());
  }
  std::size_t done = 0;
  // A write may take only part: if 4 of 10 bytes went out, the next starts at offset 4.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      // Read first, since close and unlink may overwrite errno.
      const std::string reason = errno_text();
      ::close(fd);
      ::unlink(temporary.c_str());
      return std::unexpected(reason);
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so the final name is not given to data still waiting to reach the
  // disk.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const std::string reason = errno_text();
    ::unlink(temporary.c_str());
    return std::unexpected(reason);
  }
  fs::rename(temporary, path, error);
  if (error) {
    ::unlink(temporary.c_str());
    return std::unexpected(error.message());
  }
  return {};
}

}  // namespace lumetra::backend
