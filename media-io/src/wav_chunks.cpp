// preserve_wav_metadata_chunks: RIFF chunk surgery on a freshly written WAV output.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "chunk_walk.hpp"
#include "media-io/container_chunks.hpp"
#include "media-io/tag_items.hpp"
#include "media-io/wav_writer.hpp"
#include "output_paths.hpp"
#include "posix_file.hpp"

namespace lumetra::media {
namespace {

using posix::UniqueFd;

// The largest file whose RIFF size (length − 8) still fits in 32 bits.
constexpr std::uint64_t kMaxRiffFileBytes = 0x100000007ull;
constexpr std::size_t kCopyBufferBytes = 256 * 1024;

std::uint32_t get_u32(const unsigned char* in) {
  return std::uint32_t{in[0]} | std::uint32_t{in[1]} << 8 | std::uint32_t{in[2]} << 16 |
         std::uint32_t{in[3]} << 24;
}

void put_u32(unsigned char* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<unsigned char>(value >> (8 * i));
  }
}

// A chunk to copy, located in the source; its data is streamed when the result is written,
// so memory stays bounded however many chunks the source holds.
using SourceChunk = ContainerChunk;

// One chunk header found by the walk.
struct ChunkHeader {
  std::array<unsigned char, 4> id;
  std::uint32_t size;
  std::uint64_t offset;  // of the header
  bool is(std::string_view code) const { return std::memcmp(id.data(), code.data(), 4) == 0; }
};

// A RIFF/WAVE file opened for the walk, or nothing when the file is not one.
struct RiffFile {
  UniqueFd fd;
  std::uint64_t length = 0;
};

std::expected<std::optional<RiffFile>, std::error_code> open_riff_wave(
    const std::filesystem::path& path) {
  auto fd = posix::open_regular_file(path);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  const auto length = posix::file_length(fd->get());
  if (!length) {
    return std::unexpected(length.error());
  }
  if (*length <= 11) {
    return std::nullopt;
  }
  std::array<unsigned char, 12> head{};
  const auto got = posix::read_at(fd->get(), head.data(), head.size(), 0);
  if (!got) {
    return std::unexpected(got.error());
  }
  if (*got != head.size() || std::memcmp(head.data(), "RIFF", 4) != 0 ||
      std::memcmp(head.data() + 8, "WAVE", 4) != 0) {
    return std::nullopt;
  }
  return RiffFile{std::move(*fd), *length};
}

// The chunk header at `offset`, or nothing when fewer than 8 bytes remain or it cannot be
// read.
std::optional<ChunkHeader> read_chunk_header(const RiffFile& file, std::uint64_t offset) {
  if (file.length - offset < 8) {
    return std::nullopt;
  }
  std::array<unsigned char, 8> bytes{};
  const auto got = posix::read_at(file.fd.get(), bytes.data(), bytes.size(), offset);
  if (!got || *got != bytes.size()) {
    return std::nullopt;
  }
  ChunkHeader header{{}, get_u32(bytes.data() + 4), offset};
  std::memcpy(header.id.data(), bytes.data(), 4);
  return header;
}

bool is_id3_chunk(const SourceChunk& chunk) {
  return std::memcmp(chunk.id.data(), "id3 ", 4) == 0 ||
         std::memcmp(chunk.id.data(), "ID3 ", 4) == 0;
}

// The source's chunks to copy (container_chunks.hpp: Carried, and the ID3 tag), in file order.
// Stops at the first chunk whose data would run past the end of the file.
std::expected<std::vector<SourceChunk>, std::error_code> find_preserved_chunks(
    const RiffFile& source) {
  auto walked = walk_container_chunks(source.fd.get(), source.length, false);
  if (!walked) {
    return std::unexpected(walked.error());
  }
  std::vector<SourceChunk> chunks;
  if (!*walked) {
    return chunks;
  }
  for (ContainerChunk& chunk : (*walked)->chunks) {
    const ChunkFate fate = chunk_fate(ChunkContainer::Wav, chunk.code(), chunk.size);
    if (fate == ChunkFate::Carried || fate == ChunkFate::Tag) {
      chunks.push_back(std::move(chunk));
    }
  }
  return chunks;
}

// Offset of the output's "data" chunk header, or nothing when the walk does not reach one.
std::optional<std::uint64_t> find_data_chunk(const RiffFile& output) {
  std::uint64_t offset = 12;
  while (const auto header = read_chunk_header(output, offset)) {
    if (header->is("data")) {
      return offset;
    }
    const std::uint64_t data_end = offset + 8 + header->size;
    if (data_end > output.length) {
      break;
    }
    offset = std::min(data_end + header->size % 2, output.length);
  }
  return std::nullopt;
}

// Appends `size` bytes of `from` at `offset` to `to` through `buffer`.
std::error_code copy_range(int from, std::uint64_t offset, std::uint64_t size, int to,
                           std::vector<unsigned char>& buffer) {
  while (size > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer.size()));
    const auto got = posix::read_at(from, buffer.data(), want, offset);
    if (!got) {
      return got.error();
    }
    if (*got == 0) {  // the file shrank under us
      return std::make_error_code(std::errc::io_error);
    }
    if (const auto error = posix::write_all(to, buffer.data(), *got)) {
      return error;
    }
    offset += *got;
    size -= *got;
  }
  return {};
}

// Removes the temporary file unless the rename took it over.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!path_.empty()) {
      ::unlink(path_.c_str());
    }
  }
  const std::filesystem::path& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

// The chunks of `source` to copy, with their headers and pad bytes, in memory when they come to
// at most `max_bytes` in all; `held` false (and no bytes) when they come to more.
std::expected<WavMetadataChunks, std::error_code> read_chunks(
    const RiffFile& source, const std::vector<SourceChunk>& chunks, std::size_t max_bytes,
    bool neutralize_replaygain) {
  std::uint64_t total = 0;
  for (const SourceChunk& chunk : chunks) {
    total += 8 + std::uint64_t{chunk.size} + chunk.size % 2;
  }
  if (total > max_bytes) {
    return WavMetadataChunks{.bytes = {}, .held = false};
  }
  std::vector<unsigned char> bytes(static_cast<std::size_t>(total), 0);
  unsigned char* at = bytes.data();
  for (const SourceChunk& chunk : chunks) {
    std::memcpy(at, chunk.id.data(), 4);
    put_u32(at + 4, chunk.size);
    at += 8;
    const auto got = posix::read_at(source.fd.get(), at, chunk.size, chunk.data_offset);
    if (!got) {
      return std::unexpected(got.error());
    }
    if (*got != chunk.size) {  // the file shrank under us
      return std::unexpected(std::make_error_code(std::errc::io_error));
    }
    if (is_id3_chunk(chunk)) {
      // Without the frames that describe the old level; the tag keeps its size.
      (void)remove_stale_id3v2_frames(std::span(reinterpret_cast<std::byte*>(at), chunk.size),
                                      neutralize_replaygain);
    }
    at += chunk.size + chunk.size % 2;  // the pad byte stays 0
  }
  return WavMetadataChunks{.bytes = std::move(bytes), .held = true};
}

}  // namespace

std::expected<WavMetadataChunks, std::error_code> read_wav_metadata_chunks(
    const std::filesystem::path& source, const std::filesystem::path& output, std::size_t max_bytes,
    bool neutralize_replaygain) {
  struct stat source_info {};
  if (::stat(source.c_str(), &source_info) != 0) {
    return std::unexpected(posix::last_error());
  }
  if (names_same_file(source, output)) {
    return WavMetadataChunks{};
  }
  auto source_file = open_riff_wave(source);
  if (!source_file) {
    return std::unexpected(source_file.error());
  }
  if (!*source_file) {
    return WavMetadataChunks{};
  }
  const auto chunks = find_preserved_chunks(**source_file);
  if (!chunks) {
    return std::unexpected(chunks.error());
  }
  return read_chunks(**source_file, *chunks, max_bytes, neutralize_replaygain);
}

std::expected<void, std::error_code> preserve_wav_metadata_chunks(
    const std::filesystem::path& source, const std::filesystem::path& output,
    bool neutralize_replaygain) {
  struct stat source_info {};
  if (::stat(source.c_str(), &source_info) != 0) {
    return std::unexpected(posix::last_error());
  }
  if (names_same_file(source, output)) {
    return {};
  }

  auto source_file = open_riff_wave(source);
  if (!source_file) {
    return std::unexpected(source_file.error());
  }
  if (!*source_file) {
    return {};
  }
  const auto found = find_preserved_chunks(**source_file);
  if (!found) {
    return std::unexpected(found.error());
  }
  const std::vector<SourceChunk>& chunks = *found;
  if (chunks.empty()) {
    return {};
  }

  auto output_file = open_riff_wave(output);
  if (!output_file) {
    return std::unexpected(output_file.error());
  }
  if (!*output_file) {
    return {};
  }
  const RiffFile& out = **output_file;
  const std::optional<std::uint64_t> data_header = find_data_chunk(out);
  if (!data_header) {
    return {};
  }
  std::uint64_t new_length = out.length;
  for (const SourceChunk& chunk : chunks) {
    new_length += 8 + std::uint64_t{chunk.size} + chunk.size % 2;
  }
  if (new_length > kMaxRiffFileBytes) {
    return {};
  }

  std::filesystem::path temporary_path = output;
  temporary_path.replace_extension("wav.meta.tmp");
  // O_NOFOLLOW: a leftover link at the temporary name must not redirect the write.
  auto temporary_fd = posix::open_file(temporary_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
  if (!temporary_fd) {
    return std::unexpected(temporary_fd.error());
  }
  TemporaryFile temporary(std::move(temporary_path));
  const int to = temporary_fd->get();
  std::vector<unsigned char> buffer(kCopyBufferBytes);

  if (const auto error = copy_range(out.fd.get(), 0, *data_header, to, buffer)) {
    return std::unexpected(error);
  }
  const int from = (*source_file)->fd.get();
  for (const SourceChunk& chunk : chunks) {
    std::array<unsigned char, 8> header{};
    std::memcpy(header.data(), chunk.id.data(), 4);
    put_u32(header.data() + 4, chunk.size);
    if (const auto error = posix::write_all(to, header.data(), header.size())) {
      return std::unexpected(error);
    }
    if (is_id3_chunk(chunk)) {
      // The ID3 chunk goes through memory to lose the frames that describe the old level.
      std::vector<std::byte> tag(chunk.size);
      const auto got = posix::read_at(from, tag.data(), tag.size(), chunk.data_offset);
      if (!got) {
        return std::unexpected(got.error());
      }
      if (*got != tag.size()) {
        return std::unexpected(std::make_error_code(std::errc::io_error));
      }
      (void)remove_stale_id3v2_frames(tag, neutralize_replaygain);
      if (const auto error = posix::write_all(to, tag.data(), tag.size())) {
        return std::unexpected(error);
      }
    } else if (const auto error = copy_range(from, chunk.data_offset, chunk.size, to, buffer)) {
      return std::unexpected(error);
    }
    if (chunk.size % 2 != 0) {
      const unsigned char pad = 0;
      if (const auto error = posix::write_all(to, &pad, 1)) {
        return std::unexpected(error);
      }
    }
  }
  if (const auto error =
          copy_range(out.fd.get(), *data_header, out.length - *data_header, to, buffer)) {
    return std::unexpected(error);
  }

  std::array<unsigned char, 4> riff_size{};
  put_u32(riff_size.data(),
          static_cast<std::uint32_t>(std::min<std::uint64_t>(new_length - 8, 0xFFFFFFFFu)));
  if (const auto error = posix::write_all_at(to, riff_size.data(), riff_size.size(), 4)) {
    return std::unexpected(error);
  }
  if (const auto error = temporary_fd->close()) {
    return std::unexpected(error);
  }
  if (::rename(temporary.path().c_str(), output.c_str()) != 0) {
    return std::unexpected(posix::last_error());
  }
  temporary.release();
  return {};
}

}  // namespace lumetra::media
