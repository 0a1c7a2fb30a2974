#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "audio-core/digest.hpp"
#include "media-io/probe.hpp"

namespace lumetra::media {

std::expected<std::string, std::error_code> compute_file_fingerprint(
    const std::filesystem::path& path, const core::CancellationFlag* cancel) {
  constexpr std::size_t kBlockBytes = 64 * 1024;
  const auto os_error = [] {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return os_error();
  }
  struct CloseOnExit {
    int fd;
    ~CloseOnExit() { ::close(fd); }
  } close_on_exit{fd};
  // Whole-file sequential reads: let the kernel read ahead generously.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  std::vector<std::byte> block(kBlockBytes);
  core::Sha256 digest;
  for (;;) {
    if (core::is_cancelled(cancel)) {
      return std::unexpected(std::make_error_code(std::errc::operation_canceled));
    }
    const ssize_t count = ::read(fd, block.data(), block.size());
    if (count == 0) {
      break;
    }
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return os_error();
    }
    digest.update(std::span(block).first(static_cast<std::size_t>(count)));
  }
  return digest.finish_hex();
}

}  // namespace lumetra::media
