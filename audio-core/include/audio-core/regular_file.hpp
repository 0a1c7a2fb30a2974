// Opening files that hold audio, tags or pictures. Only regular files are read: a FIFO blocks a
// reader until some other program writes to it, a character device such as /dev/zero never
// ends, and a folder cannot be read at all. Such paths fail at once with a text that says what
// they are.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace lumetra::core {

// What a path that is not a regular file turned out to be.
enum class NotRegularFile {
  kFifo = 1,
  kCharacterDevice,
  kBlockDevice,
  kDirectory,
  kSocket,
  kOther,
};

// The category of NotRegularFile codes; messages read "Not a regular file: a FIFO (named pipe)"
// and so on.
const std::error_category& not_regular_file_category();
std::error_code make_error_code(NotRegularFile kind);

// Opens `path` read-only without blocking (O_NONBLOCK, so that opening a FIFO returns at once),
// checks with fstat that it is a regular file, then switches the descriptor back to blocking
// reads. Returns the descriptor, which the caller owns and closes. Errors: the operating
// system's (open, fstat, fcntl) or a NotRegularFile code.
std::expected<int, std::error_code> open_regular_file(const std::filesystem::path& path);

}  // namespace lumetra::core

template <>
struct std::is_error_code_enum<lumetra::core::NotRegularFile> : std::true_type {};
