// Rewriting a file from pieces: bytes held in memory and ranges of open files, written into a
// temporary file beside it and renamed over it. Private to media-io.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "media-io/error.hpp"

namespace lumetra::media {

// `length` bytes of the file open at `fd`, from `offset`.
struct FileRange {
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};
using SplicePiece = std::variant<std::vector<std::byte>, FileRange>;

// Writes `pieces` in order into `target` + `suffix` ("track.aiff.tags.tmp") and renames it over
// `target`; the temporary file is removed when a step fails. Ranges are streamed through a fixed
// buffer. Errors: Io (a range that ends before its length counts as one).
std::expected<void, MediaIoError> splice_file(const std::filesystem::path& target,
                                              std::string_view suffix,
                                              std::span<const SplicePiece> pieces);

}  // namespace lumetra::media
