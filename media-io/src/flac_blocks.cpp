/*
 * Finds the metadata blocks of a FLAC stream and converts Vorbis comment bodies to and from their
 * byte form. `read_layout` walks the block headers without loading the bodies, `read_body` then
 * fetches one chosen block, and `parse_vorbis_comments` and `build_vorbis_comments` work purely in
 * memory. Failed reads are reported as errors, whereas data that doesn't have the expected
 * structure gives an empty optional.
 */
#include "flac_blocks.hpp"

#include <array>
#include <cstring>
#include <string_view>

#include "media-io/id3v2.hpp"
#include "posix_file.hpp"

namespace lumetra::media::flac {
namespace {

// The caller must make sure that four bytes exist at `at`. Bytes 01 02 00 00 give 1 + 2 * 256 =
// 513.
std::uint32_t little_endian(std::span<const std::byte> bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    value |= std::to_integer<std::uint32_t>(bytes[at + k]) << (8 * k);
  }
  return value;
}

void put_little_endian(std::vector<std::byte>& out, std::uint32_t value) {
  for (int k = 0; k < 4; ++k) {
    out.push_back(static_cast<std::byte>(value >> (8 * k)));
  }
}

// False means the file ended early, which lets each caller decide whether that is an error or just
// a different format.
std::expected<bool, MediaIoError> read_exactly(int fd, void* buffer, std::size_t size,
                                               std::uint64_t offset) {
  const auto got = posix::read_at(fd, buffer, size, offset);
  if (!got) {
    return std::unexpected(MediaIoError::io(got.error()));
  }
  return *got == size;
}

}  // namespace

std::expected<std::optional<Layout>, MediaIoError> read_layout(int fd, std::uint64_t length) {
  Layout layout;
  std::array<std::byte, 10> head{};
  auto held = read_exactly(fd, head.data(), head.size(), 0);
  if (!held) {
    return std::unexpected(held.error());
  }
  if (!*held) {
    return std::nullopt;
  }
  // An ID3v2 tag may precede the stream, so the marker is looked for right after it, or at offset
  // 0 without one.
  if (const auto tag = id3v2_header_length(head)) {
    layout.marker = *tag;
  }
  std::array<std::byte, 4> marker{};
  held = read_exactly(fd, marker.data(), marker.size(), layout.marker);
  if (!held) {
    return std::unexpected(held.error());
  }
  if (!*held || std::memcmp(marker.data(), "fLaC", 4) != 0) {
    return std::nullopt;
  }
  std::uint64_t pos = layout.marker + 4;
  for (;;) {
    std::array<std::byte, 4> header{};
    held = read_exactly(fd, header.data(), header.size(), pos);
    if (!held) {
      return std::unexpected(held.error());
    }
    if (!*held) {
      return std::nullopt;
    }
    const auto first = std::to_integer<std::uint8_t>(header[0]);
    const Block block{.type = static_cast<std::uint8_t>(first & 0x7F),
                      .offset = pos,
                      .length = std::to_integer<std::uint32_t>(header[1]) << 16 |
                                std::to_integer<std::uint32_t>(header[2]) << 8 |
                                std::to_integer<std::uint32_t>(header[3])};
    // Header bytes 84 00 01 02 mean type 4, last block, length 258, so `pos` moves on by 262.
    // Widening first keeps the sum in 64 bits.
    pos += 4 + std::uint64_t{block.length};
    if (pos > length) {
      return std::nullopt;
    }
    layout.blocks.push_back(block);
    // The top bit of the first byte flags the last metadata block, and audio starts right behind
    // it.
    if ((first & 0x80) != 0) {
      break;
    }
  }
  layout.audio = pos;
  return layout;
}

std::expected<std::vector<std::byte>, MediaIoError> read_body(int fd, const Block& block) {
  std::vector<std::byte> body(block.length);
  const auto held = read_exactly(fd, body.data(), body.size(), block.offset + 4);
  if (!held) {
    return std::unexpected(held.error());
  }
  // The layout walk has already checked the block against the file length it was given, so a short
  // read here is an I/O error.
  if (!*held) {
    return std::unexpected(MediaIoError::io(std::make_error_code(std::errc::io_error)));
  }
  return body;
}

std::optional<VorbisComments> parse_vorbis_comments(std::span<const std::byte> body) {
  VorbisComments comments;
  std::size_t pos = 0;
  const auto take = [&](std::vector<std::byte>& to) {
    // `pos` never passes the end of the body, so this subtraction can't wrap. Comparing the
    // remainder also avoids overflow from a huge stored size.
    if (body.size() - pos < 4) {
      return false;
    }
    const std::uint32_t size = little_endian(body, pos);
    pos += 4;
    if (body.size() - pos < size) {
      return false;
    }
    to.assign(body.begin() + static_cast<std::ptrdiff_t>(pos),
              body.begin() + static_cast<std::ptrdiff_t>(pos + size));
    pos += size;
    return true;
  };
  if (!take(comments.vendor) || body.size() - pos < 4) {
    return std::nullopt;
  }
  const std::uint32_t count = little_endian(body, pos);
  pos += 4;
  // The count is not used to reserve memory: an inflated one fails at the first entry the body
  // can't supply. Bytes after the last entry are ignored.
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!take(comments.entries.emplace_back())) {
      return std::nullopt;
    }
  }
  return comments;
}

std::vector<std::byte> build_vorbis_comments(const VorbisComments& comments) {
  std::vector<std::byte> body;
  put_little_endian(body, static_cast<std::uint32_t>(comments.vendor.size()));
  body.insert(body.end(), comments.vendor.begin(), comments.vendor.end());
  put_little_endian(body, static_cast<std::uint32_t>(comments.entries.size()));
  for (const auto& entry : comments.entries) {
    put_little_endian(body, static_cast<std::uint32_t>(entry.size()));
    body.insert(body.end(), entry.begin(), entry.end());
  }
  return body;
}

// The view points into `entry` and must not outlive it. "TITLE=Song" gives "TITLE", and an entry
// without '=' is returned whole.
std::string_view field_name(std::span<const std::byte> entry) {
  const std::string_view text(reinterpret_cast<const char*>(entry.data()), entry.size());
  return text.substr(0, text.find('='));
}

}  // namespace lumetra::media::flac
