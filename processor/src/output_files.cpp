#include "output_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <random>
#include <string>

namespace lumetra::processor::detail {
namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

// Fresh names drawn before giving up; a clash of 6 random characters is already rare.
constexpr int kNameAttempts = 16;

std::string random_alphanumeric(std::random_device& random, std::size_t count) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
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
    const std::string prefix = ".lumetra.tmp." + std::string(fingerprint.substr(0, 8)) + ".";
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      const std::filesystem::path path =
          folder / (prefix + random_alphanumeric(random, 6) + "." + std::string(extension));
      int fd;
      do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0) {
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
  if (errno == EINVAL || errno == ENOSYS) {
    return link_then_unlink(from, to);
  }
  return last_error();
}

std::error_code link_then_unlink(const std::filesystem::path& from,
                                 const std::filesystem::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) {
    return last_error();
  }
  ::unlink(from.c_str());
  return {};
}

}  // namespace lumetra::processor::detail
