// The metadata blocks of a FLAC file and the Vorbis comment block's layout. Private to media-io.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "media-io/error.hpp"

namespace lumetra::media::flac {

inline constexpr std::uint8_t kStreamInfo = 0;
inline constexpr std::uint8_t kPadding = 1;
inline constexpr std::uint8_t kVorbisComment = 4;
inline constexpr std::uint8_t kPicture = 6;

struct Block {
  std::uint8_t type = 0;
  std::uint64_t offset = 0;  // of its 4-byte header
  std::uint32_t length = 0;  // of its body
};

struct Layout {
  std::uint64_t marker = 0;  // offset of "fLaC" (after a leading ID3v2 tag, if any)
  std::vector<Block> blocks;
  std::uint64_t audio = 0;  // offset of the first audio frame
};

// The blocks of the FLAC file open at `fd`, `length` bytes long; nothing when it is not a FLAC
// file or its blocks run past its end. Errors: Io.
std::expected<std::optional<Layout>, MediaIoError> read_layout(int fd, std::uint64_t length);

// A block's body, read whole. Errors: Io.
std::expected<std::vector<std::byte>, MediaIoError> read_body(int fd, const Block& block);

struct VorbisComments {
  std::vector<std::byte> vendor;
  std::vector<std::vector<std::byte>> entries;  // "NAME=value", as stored
};

// Nothing when the body does not hold a whole comment block.
std::optional<VorbisComments> parse_vorbis_comments(std::span<const std::byte> body);
std::vector<std::byte> build_vorbis_comments(const VorbisComments& comments);

// The field name of an entry: the bytes before its "=" (all of it when there is none).
std::string_view field_name(std::span<const std::byte> entry);

}  // namespace lumetra::media::flac
