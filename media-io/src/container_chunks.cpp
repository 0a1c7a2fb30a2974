/*
 * Identifies a WAV or AIFF file, lists its chunks with their positions, and sorts chunk codes by
 * fate. The walk takes the container from the 12-byte file header, which settles the byte order of
 * sizes, then steps from one chunk header to the next. A chunk's fate decides whether its data is
 * hashed, and only when digests were asked for. The two functions that take a path run this walk
 * with digests on: one hands back the open descriptor with the list, the other just the list.
 */
#include "media-io/container_chunks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "audio-core/digest.hpp"
#include "chunk_walk.hpp"
#include "media-io/wav_writer.hpp"
#include "posix_file.hpp"

namespace lumetra::media {
namespace {

constexpr std::size_t kDigestBufferBytes = 64 * 1024;

bool is_one_of(std::string_view code, std::initializer_list<std::string_view> codes) {
  return std::ranges::find(codes, code) != codes.end();
}

// Sizes are little-endian in WAV and big-endian in AIFF: the bytes 10 00 00 00 (hex) give 16 in
// the first and 0x10000000 in the second.
std::uint32_t chunk_size(const unsigned char* bytes, bool big_endian) {
  std::uint32_t value = 0;
  for (int k = 0; k < 4; ++k) {
    value = (value << 8) | bytes[big_endian ? k : 3 - k];
  }
  return value;
}

// Hashes in pieces, so memory stays within the buffer limit however large the chunk is. A size of
// zero skips the loop and gives the digest of no bytes.
std::expected<std::string, std::error_code> digest_of(int fd, std::uint64_t offset,
                                                      std::uint64_t size) {
  core::Sha256 sha;
  std::vector<std::byte> buffer(
      static_cast<std::size_t>(std::min<std::uint64_t>(size, kDigestBufferBytes)));
  while (size > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer.size()));
    const auto got = posix::read_at(fd, buffer.data(), want, offset);
    if (!got) {
      return std::unexpected(got.error());
    }
    // Without this check a read of zero bytes would leave `size` unchanged and the loop would
    // never end.
    if (*got == 0) {  // the file shrank under us
      return std::unexpected(std::make_error_code(std::errc::io_error));
    }
    // A read may return less than asked, so only the bytes received are hashed and counted.
    sha.update(std::span(buffer).first(*got));
    offset += *got;
    size -= *got;
  }
  return sha.finish_hex();
}

}  // namespace

// Codes match exactly, including case and trailing spaces. The first three tests hold for both
// containers; "levl" is stale only in WAV and is carried in AIFF.
ChunkFate chunk_fate(ChunkContainer container, std::string_view code, std::uint32_t size) {
  if (is_one_of(code, {"JUNK", "junk", "PAD ", "FLLR"})) {
    return ChunkFate::WrittenAnew;
  }
  if (code == "PEAK") {
    return ChunkFate::Stale;
  }
  if (code == "ID3 " || code == "id3 ") {
    return ChunkFate::Tag;
  }
  if (container == ChunkContainer::Wav) {
    if (is_one_of(code, {"fmt ", "data", "fact", "ds64"})) {
      return ChunkFate::WrittenAnew;
    }
    if (code == "levl") {
      return ChunkFate::Stale;
    }
    // A chunk exactly at the limit is still carried. AIFF chunks have no size limit here.
    return size > kMaxPreservedWavChunkBytes ? ChunkFate::TooLarge : ChunkFate::Carried;
  }
  return is_one_of(code, {"COMM", "SSND", "FVER"}) ? ChunkFate::WrittenAnew : ChunkFate::Carried;
}

bool holds_frame_positions(std::string_view code) {
  return is_one_of(code, {"cue ", "smpl", "MARK"});
}

bool holds_cue_points(std::string_view code) {
  return is_one_of(code, {"cue ", "MARK"});
}

// Keeps printable ASCII and escapes other bytes, so "ab" followed by the bytes 0 and 0x1F becomes
// ab\x00\x1F.
std::string chunk_label(std::string_view code) {
  std::string label;
  for (const char c : code) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      label += c;
    } else {
      label += fmt::format("\\x{:02X}", byte);
    }
  }
  return label;
}

std::expected<std::optional<ContainerChunks>, std::error_code> walk_container_chunks(
    int fd, std::uint64_t length, bool digests) {
  if (length < 12) {
    return std::nullopt;
  }
  std::array<unsigned char, 12> head{};
  const auto got = posix::read_at(fd, head.data(), head.size(), 0);
  if (!got) {
    return std::unexpected(got.error());
  }
  const auto starts = [&](std::size_t at, const char* text) {
    return std::memcmp(head.data() + at, text, 4) == 0;
  };
  ContainerChunks file;
  // A short read of the header counts as neither container, not as an error.
  if (*got == head.size() && starts(0, "RIFF") && starts(8, "WAVE")) {
    file.container = ChunkContainer::Wav;
  } else if (*got == head.size() && starts(0, "FORM") && (starts(8, "AIFF") || starts(8, "AIFC"))) {
    file.container = ChunkContainer::Aiff;
  } else {
    return std::nullopt;
  }
  const bool big_endian = file.container == ChunkContainer::Aiff;
  std::uint64_t offset = 12;
  // `offset` never exceeds `length`, so this subtraction cannot wrap: it starts at 12 in a file of
  // at least 12 bytes and is clamped below.
  while (length - offset >= 8) {
    std::array<unsigned char, 8> header{};
    const auto read = posix::read_at(fd, header.data(), header.size(), offset);
    if (!read) {
      return std::unexpected(read.error());
    }
    if (*read != header.size()) {
      break;
    }
    ContainerChunk chunk;
    std::memcpy(chunk.id.data(), header.data(), 4);
    chunk.size = chunk_size(header.data() + 4, big_endian);
    chunk.data_offset = offset + 8;
    const std::uint64_t data_end = chunk.data_offset + chunk.size;
    // A chunk that claims more data than the file has ends the walk; those before it are still
    // returned.
    if (data_end > length) {
      break;
    }
    const ChunkFate fate = chunk_fate(file.container, chunk.code(), chunk.size);
    if (digests && (fate == ChunkFate::Carried || fate == ChunkFate::Stale)) {
      auto digest = digest_of(fd, chunk.data_offset, chunk.size);
      if (!digest) {
        return std::unexpected(digest.error());
      }
      chunk.digest = std::move(*digest);
    }
    // A 5-byte chunk with data at 20 ends at 25, so the next header is at 26. If the file is 25
    // bytes long, the offset stops at 25 and the loop ends.
    const std::uint32_t pad = chunk.size % 2;
    file.chunks.push_back(std::move(chunk));
    // The pad byte of an odd-sized chunk may be missing when the chunk ends the file.
    offset = std::min(data_end + pad, length);
  }
  return file;
}

// A file that is neither WAV nor AIFF still succeeds, with empty `chunks`; errors are left for
// failed opens, length queries and reads.
std::expected<ChunkedFile, MediaIoError> open_chunked_file(const std::filesystem::path& path) {
  auto fd = posix::open_regular_file(path);
  if (!fd) {
    return std::unexpected(MediaIoError::io(fd.error()));
  }
  const auto length = posix::file_length(fd->get());
  if (!length) {
    return std::unexpected(MediaIoError::io(length.error()));
  }
  auto chunks = walk_container_chunks(fd->get(), *length, true);
  if (!chunks) {
    return std::unexpected(MediaIoError::io(chunks.error()));
  }
  return ChunkedFile{.fd = std::move(*fd), .length = *length, .chunks = std::move(*chunks)};
}

std::expected<std::optional<ContainerChunks>, MediaIoError> read_container_chunks(
    const std::filesystem::path& path) {
  auto file = open_chunked_file(path);
  if (!file) {
    return std::unexpected(std::move(file.error()));
  }
  return std::move(file->chunks);
}

}  // namespace lumetra::media
