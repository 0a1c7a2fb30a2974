// preserve_aiff_chunks: FORM chunk surgery on an AIFF output that FFmpeg muxed.
#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "chunk_walk.hpp"
#include "file_splice.hpp"
#include "media-io/container_chunks.hpp"
#include "output_paths.hpp"
#include "posix_file.hpp"

namespace lumetra::media {
namespace {

namespace fs = std::filesystem;

std::unexpected<MediaIoError> io_failure(std::error_code error) {
  return std::unexpected(MediaIoError::io(error));
}

// Takes the highest byte first, and each cast keeps only the low 8 bits of the shifted value:
// 0x00000112 is appended as 00 00 01 12.
void put_big_endian_u32(std::vector<std::byte>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::byte>(value >> shift));
  }
}

// The file with its chunks (and their digests), or nothing when it is no AIFF.
std::expected<std::optional<ChunkedFile>, MediaIoError> open_aiff(const fs::path& path) {
  auto file = open_chunked_file(path);
  if (!file) {
    return std::unexpected(std::move(file.error()));
  }
  // Not being an AIFF is an empty result rather than an error, so the caller can leave the output
  // alone and still report success.
  if (!file->chunks || file->chunks->container != ChunkContainer::Aiff) {
    return std::nullopt;
  }
  return std::move(*file);
}

// The chunks of `code`, in file order.
std::vector<const ContainerChunk*> chunks_of(const ContainerChunks& file, std::string_view code) {
  // The pointers refer into `file.chunks`, so `file` must outlive the result.
  std::vector<const ContainerChunk*> found;
  for (const ContainerChunk& chunk : file.chunks) {
    if (chunk.code() == code) {
      found.push_back(&chunk);
    }
  }
  return found;
}

// Compares pairwise in file order, so a different count or order makes the lists differ, while two
// empty lists are equal.
bool same_chunks(const std::vector<const ContainerChunk*>& a,
                 const std::vector<const ContainerChunk*>& b) {
  return std::ranges::equal(a, b, [](const ContainerChunk* x, const ContainerChunk* y) {
    return x->size == y->size && x->digest == y->digest;
  });
}

}  // namespace

std::expected<void, MediaIoError> preserve_aiff_chunks(const fs::path& source,
                                                       const fs::path& output,
                                                       const core::CancellationFlag* cancel) {
  if (core::is_cancelled(cancel)) {
    return std::unexpected(MediaIoError::cancelled());
  }
  if (names_same_file(source, output)) {
    return {};
  }
  auto in = open_aiff(source);
  if (!in) {
    return std::unexpected(std::move(in.error()));
  }
  if (!*in) {
    return {};
  }
  auto out = open_aiff(output);
  if (!out) {
    return std::unexpected(std::move(out.error()));
  }
  if (!*out) {
    return {};
  }
  const ContainerChunks& from = *(*in)->chunks;
  const ContainerChunks& to = *(*out)->chunks;
  // The first SSND chunk is the insertion point for the source's chunks; without one the output
  // stays unchanged.
  const auto sound = std::ranges::find_if(
      to.chunks, [](const ContainerChunk& chunk) { return chunk.code() == "SSND"; });
  if (sound == to.chunks.end()) {
    return {};
  }

  // The codes whose chunks the output gets from the source: every carried code whose chunks the
  // output does not already hold as they are.
  std::vector<std::string_view> replaced;
  for (const ContainerChunk& chunk : from.chunks) {
    const std::string_view code = chunk.code();
    if (chunk_fate(ChunkContainer::Aiff, code, chunk.size) != ChunkFate::Carried ||
        std::ranges::find(replaced, code) != replaced.end()) {
      continue;
    }
    // A code is replaced as a group: if the source has two chunks of it and the output only one of
    // them, that one is dropped and both are copied.
    if (!same_chunks(chunks_of(from, code), chunks_of(to, code))) {
      replaced.push_back(code);
    }
  }
  if (replaced.empty()) {
    return {};
  }
  const auto is_replaced = [&](const ContainerChunk& chunk) {
    return std::ranges::find(replaced, chunk.code()) != replaced.end();
  };

  std::vector<SplicePiece> pieces;
  pieces.emplace_back(std::vector<std::byte>{});  // the FORM header, once its size is known
  // Counts every byte of the new file, starting with the 12 of the FORM id, size and form type.
  std::uint64_t total = 12;
  const int out_fd = (*out)->fd.get();
  const std::uint64_t out_length = (*out)->length;
  std::uint64_t walked = 12;
  for (const ContainerChunk& chunk : to.chunks) {
    const std::uint64_t header = chunk.data_offset - 8;
    // Chunks are padded to even length: data at 20 with size 5 gives header 12 and end 26. The
    // minimum keeps the range inside a file that lacks the final pad byte.
    const std::uint64_t end = std::min(chunk.data_offset + chunk.size + chunk.size % 2, out_length);
    // Must precede the `continue` below, or a dropped last chunk would be copied back as trailing
    // bytes.
    walked = end;
    // Comparing addresses makes the insertion happen once, even if a second SSND chunk follows.
    if (&chunk == &*sound) {
      for (const ContainerChunk& carried : from.chunks) {
        if (!is_replaced(carried)) {
          continue;
        }
        std::vector<std::byte> head(carried.id.size());
        std::memcpy(head.data(), carried.id.data(), carried.id.size());
        // The size field excludes the pad byte, though `total` includes it: a 5-byte chunk adds 8
        // + 5 + 1 = 14.
        put_big_endian_u32(head, carried.size);
        pieces.emplace_back(std::move(head));
        // The range borrows the descriptor, so `in` has to stay open until the splice is done.
        pieces.emplace_back(FileRange{(*in)->fd.get(), carried.data_offset, carried.size});
        total += 8 + std::uint64_t{carried.size};
        if (carried.size % 2 != 0) {
          pieces.emplace_back(std::vector<std::byte>{std::byte{0}});
          ++total;
        }
      }
    } else if (is_replaced(chunk)) {
      continue;
    }
    pieces.emplace_back(FileRange{out_fd, header, end - header});
    total += end - header;
  }
  if (walked < out_length) {  // whatever follows the last whole chunk stays as it is
    pieces.emplace_back(FileRange{out_fd, walked, out_length - walked});
    total += out_length - walked;
  }
  // The FORM size has 32 bits and leaves out its own 8-byte id and size, so the largest total that
  // fits is 4294967303. Beyond that the output is kept as it was, without an error.
  if (total - 8 > 0xFFFFFFFFu) {
    return {};
  }
  std::array<std::byte, 12> head{};
  const auto got = posix::read_at(out_fd, head.data(), head.size(), 0);
  if (!got) {
    return io_failure(got.error());
  }
  std::vector<std::byte> form{std::byte{'F'}, std::byte{'O'}, std::byte{'R'}, std::byte{'M'}};
  put_big_endian_u32(form, static_cast<std::uint32_t>(total - 8));
  // Bytes 8 to 11 are the form type, taken over from the output.
  form.insert(form.end(), head.begin() + 8, head.end());
  pieces.front() = std::move(form);
  return splice_file(output, ".chunks.tmp", pieces);
}

}  // namespace lumetra::media
