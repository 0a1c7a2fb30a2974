/*
 * Puts a source file's tags into an output file made from it, and strips stale frames from leading
 * ID3v2 tags. The output's extension picks the way: a leading tag for mp3 and aac, an ID3 chunk
 * for AIFF, metadata blocks for FLAC. Each way lists pieces, either bytes in memory or ranges of
 * the still open output, and has them written to a temporary file that replaces the output. The
 * separate stripping function works in place instead and leaves the file's length alone.
 */
#include "media-io/tag_restore.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "file_splice.hpp"
#include "flac_blocks.hpp"
#include "media-io/id3v2.hpp"
#include "media-io/tag_items.hpp"
#include "posix_file.hpp"

namespace lumetra::media {
namespace {

namespace fs = std::filesystem;

// At most this many leading tags are replaced (or cut in place).
constexpr int kMaxLeadingTags = 8;
constexpr std::size_t kId3v1Bytes = 128;

std::unexpected<MediaIoError> io_failure(std::error_code error) {
  return std::unexpected(MediaIoError::io(error));
}

// Reading fewer bytes than asked is not an error to read_at, so a caller that needs them all
// reports the shortfall with this.
std::unexpected<MediaIoError> short_read() {
  return io_failure(std::make_error_code(std::errc::io_error));
}

using Piece = SplicePiece;

std::vector<std::byte> big_endian_u32(std::uint32_t value) {
  return {static_cast<std::byte>(value >> 24), static_cast<std::byte>(value >> 16),
          static_cast<std::byte>(value >> 8), static_cast<std::byte>(value)};
}

// Writes `pieces` into "<output>.tags.tmp" and renames it over `output`.
std::expected<void, MediaIoError> rewrite(const fs::path& output,
                                          const std::vector<Piece>& pieces) {
  return splice_file(output, ".tags.tmp", pieces);
}

// Turns a finished rewrite into `true`, which the restore functions return when the source's tags
// were put in; `false` means they were not.
std::expected<bool, MediaIoError> replaced(std::expected<void, MediaIoError> rewritten) {
  if (!rewritten) {
    return std::unexpected(std::move(rewritten.error()));
  }
  return true;
}

// `fd` has to stay open until the rewrite is done, because the pieces refer to the output by
// descriptor number.
struct OpenedFile {
  posix::UniqueFd fd;
  std::uint64_t length = 0;
};

std::expected<OpenedFile, MediaIoError> open_for_reading(const fs::path& output) {
  auto fd = posix::open_regular_file(output);
  if (!fd) {
    return io_failure(fd.error());
  }
  const auto length = posix::file_length(fd->get());
  if (!length) {
    return io_failure(length.error());
  }
  return OpenedFile{.fd = std::move(*fd), .length = *length};
}

// The end of the leading ID3v2 tags of the file open at `fd`.
std::expected<std::uint64_t, MediaIoError> leading_tags_end(int fd, std::uint64_t length) {
  // Steps from tag to tag: tags of 2048 and 512 bytes give 2560. Whatever follows the eighth tag
  // counts as audio.
  std::uint64_t offset = 0;
  for (int i = 0; i < kMaxLeadingTags; ++i) {
    std::array<std::byte, 10> header{};
    const auto got = posix::read_at(fd, header.data(), header.size(), offset);
    if (!got) {
      return io_failure(got.error());
    }
    // Only the bytes really read are examined; near the end of the file there may be fewer than
    // ten.
    const auto tag = id3v2_header_length(std::span(header).first(*got));
    // A tag that claims to run past the end is not counted. This also keeps `offset` at or below
    // `length`, so the subtraction cannot wrap round.
    if (!tag || *tag > length - offset) {
      break;
    }
    offset += *tag;
  }
  return offset;
}

// The ID3v1 tag at the end of the file open at `fd`, if it has one.
std::expected<std::optional<std::vector<std::byte>>, MediaIoError> trailing_id3v1(
    int fd, std::uint64_t length) {
  if (length < kId3v1Bytes) {
    return std::nullopt;
  }
  std::vector<std::byte> tag(kId3v1Bytes);
  const auto got = posix::read_at(fd, tag.data(), tag.size(), length - kId3v1Bytes);
  if (!got) {
    return io_failure(got.error());
  }
  if (*got != tag.size() || std::memcmp(tag.data(), "TAG", 3) != 0) {
    return std::nullopt;
  }
  return tag;
}

// The MP3 (or raw AAC) output with the source's leading tag in place of its own, and the
// source's ID3v1 tag at its end when it has none.
std::expected<bool, MediaIoError> restore_leading(const fs::path& source, const fs::path& output,
                                                  std::optional<std::vector<std::byte>> tag) {
  auto in = open_for_reading(source);
  if (!in) {
    return std::unexpected(in.error());
  }
  const auto source_v1 = trailing_id3v1(in->fd.get(), in->length);
  if (!source_v1) {
    return std::unexpected(source_v1.error());
  }
  auto out = open_for_reading(output);
  if (!out) {
    return std::unexpected(out.error());
  }
  const auto output_v1 = trailing_id3v1(out->fd.get(), out->length);
  if (!output_v1) {
    return std::unexpected(output_v1.error());
  }
  // Appended only when the output has no ID3v1 tag of its own, so the file never ends up with two.
  const bool append_v1 = *source_v1 && !*output_v1;
  if (!tag && !append_v1) {
    return false;
  }
  // Without a source tag this stays 0, and the output's own leading tags are copied along with its
  // audio.
  std::uint64_t audio = 0;
  if (tag) {
    const auto end = leading_tags_end(out->fd.get(), out->length);
    if (!end) {
      return std::unexpected(end.error());
    }
    audio = *end;
  }
  std::vector<Piece> pieces;
  pieces.emplace_back(tag ? std::move(*tag) : std::vector<std::byte>{});
  // This range runs to the end of the output, so an ID3v1 tag it already has is kept.
  pieces.emplace_back(FileRange{out->fd.get(), audio, out->length - audio});
  if (append_v1) {
    pieces.emplace_back(**source_v1);
  }
  if (auto rewritten = rewrite(output, pieces); !rewritten) {
    return std::unexpected(std::move(rewritten.error()));
  }
  // Moving the bytes out above left the optional engaged, so this still tells whether there was a
  // leading tag. When only the ID3v1 tag was appended, the file has been rewritten but the result
  // is false.
  return tag.has_value();
}

// Copies every chunk of the output except its ID3 ones, adds the source's tag as a new last chunk
// and then builds the FORM header, whose size depends on all of them. An output that does not
// start with FORM is left alone and gives false.
std::expected<bool, MediaIoError> restore_aiff(const fs::path& output, std::vector<std::byte> tag) {
  auto out = open_for_reading(output);
  if (!out) {
    return std::unexpected(out.error());
  }
  const int fd = out->fd.get();
  std::array<unsigned char, 12> head{};
  const auto got = posix::read_at(fd, head.data(), head.size(), 0);
  if (!got) {
    return io_failure(got.error());
  }
  if (*got < head.size() || std::memcmp(head.data(), "FORM", 4) != 0) {
    return false;
  }
  std::vector<Piece> pieces;
  pieces.emplace_back(std::vector<std::byte>{});  // the FORM header, once its size is known
  // Counts the bytes of the new file, beginning with the 12-byte FORM header that is filled in
  // last.
  std::uint64_t total = 12;
  std::uint64_t pos = 12;
  while (out->length >= 8 && pos <= out->length - 8) {
    std::array<unsigned char, 8> header{};
    const auto read = posix::read_at(fd, header.data(), header.size(), pos);
    if (!read) {
      return io_failure(read.error());
    }
    if (*read < header.size()) {
      break;
    }
    const std::uint32_t size = std::uint32_t{header[4]} << 24 | std::uint32_t{header[5]} << 16 |
                               std::uint32_t{header[6]} << 8 | std::uint32_t{header[7]};
    // The chunk with its header and pad byte, cut at the end of the file, so the copied range
    // never reaches past it even if the size field does.
    const std::uint64_t whole =
        std::min<std::uint64_t>(8 + std::uint64_t{size} + size % 2, out->length - pos);
    const bool id3 =
        std::memcmp(header.data(), "ID3 ", 4) == 0 || std::memcmp(header.data(), "id3 ", 4) == 0;
    if (!id3) {
      pieces.emplace_back(FileRange{fd, pos, whole});
      total += whole;
    }
    pos += whole;
  }
  std::vector<std::byte> chunk{std::byte{'I'}, std::byte{'D'}, std::byte{'3'}, std::byte{' '}};
  // The size field leaves out the pad byte, but `total`, and so the FORM size, counts it: a tag of
  // 101 bytes is written as 101 and takes 4 + 4 + 101 + 1 = 110 bytes.
  const auto size = big_endian_u32(static_cast<std::uint32_t>(tag.size()));
  chunk.insert(chunk.end(), size.begin(), size.end());
  chunk.insert(chunk.end(), tag.begin(), tag.end());
  if (tag.size() % 2 != 0) {
    chunk.push_back(std::byte{0});
  }
  total += chunk.size();
  pieces.emplace_back(std::move(chunk));
  // The FORM size is a 32-bit field that does not count its own first 8 bytes. A file too large
  // for it is given up here, before anything is written.
  if (total - 8 > 0xFFFFFFFFu) {
    return false;
  }
  std::vector<std::byte> form{std::byte{'F'}, std::byte{'O'}, std::byte{'R'}, std::byte{'M'}};
  const auto form_size = big_endian_u32(static_cast<std::uint32_t>(total - 8));
  form.insert(form.end(), form_size.begin(), form_size.end());
  // Bytes 8 to 11 are the form type, AIFF or AIFC, and are kept from the output.
  for (std::size_t i = 8; i < 12; ++i) {
    form.push_back(static_cast<std::byte>(head[i]));
  }
  pieces.front() = std::move(form);
  return replaced(rewrite(output, pieces));
}

// Builds a metadata block: the type byte, a 24-bit big-endian length and the body. The body must
// therefore be under 16 MiB; 300 bytes are written as 00 01 2C (hex). The last-block bit is left
// clear for restore_flac to set.
std::vector<std::byte> flac_block(std::uint8_t type, std::span<const std::byte> body) {
  std::vector<std::byte> block(4 + body.size());
  block[0] = static_cast<std::byte>(type);
  block[1] = static_cast<std::byte>(body.size() >> 16);
  block[2] = static_cast<std::byte>(body.size() >> 8);
  block[3] = static_cast<std::byte>(body.size());
  std::ranges::copy(body, block.begin() + 4);
  return block;
}

// Collects the source's comments and pictures first, then rebuilds the output's metadata around
// them and copies its audio unchanged. It returns false, with the output untouched, when the
// source has no usable comment block or the output's metadata cannot be used.
std::expected<bool, MediaIoError> restore_flac(const fs::path& source, const fs::path& output,
                                               bool neutralize_replaygain) {
  auto in = open_for_reading(source);
  if (!in) {
    return std::unexpected(in.error());
  }
  const auto source_layout = flac::read_layout(in->fd.get(), in->length);
  if (!source_layout) {
    return std::unexpected(source_layout.error());
  }
  if (!*source_layout) {
    return false;
  }
  // The source's comments, bar the stale ones, and its pictures, as they are.
  std::vector<std::vector<std::byte>> restored;
  bool has_comments = false;
  for (const flac::Block& block : (*source_layout)->blocks) {
    if (block.type != flac::kVorbisComment && block.type != flac::kPicture) {
      continue;
    }
    auto body = flac::read_body(in->fd.get(), block);
    if (!body) {
      return std::unexpected(body.error());
    }
    if (block.type == flac::kVorbisComment) {
      auto comments = flac::parse_vorbis_comments(*body);
      // A FLAC stream may hold only one Vorbis comment block, so the first that parses is taken
      // and others are skipped.
      if (!comments || has_comments) {
        continue;
      }
      has_comments = true;
      std::erase_if(comments->entries, [&](const std::vector<std::byte>& entry) {
        return leaves_output(stale_vorbis_comment(flac::field_name(entry)), neutralize_replaygain);
      });
      restored.push_back(flac_block(flac::kVorbisComment, flac::build_vorbis_comments(*comments)));
    } else {
      restored.push_back(flac_block(flac::kPicture, *body));
    }
  }
  // Without comments from the source nothing is replaced, not even the pictures: the output keeps
  // its own.
  if (!has_comments) {
    return false;
  }

  auto out = open_for_reading(output);
  if (!out) {
    return std::unexpected(out.error());
  }
  const auto layout = flac::read_layout(out->fd.get(), out->length);
  if (!layout) {
    return std::unexpected(layout.error());
  }
  // The stream information block has to come first in a FLAC file. Checking it here also means
  // `blocks` is not empty below.
  if (!*layout || (*layout)->blocks.empty() ||
      (*layout)->blocks.front().type != flac::kStreamInfo) {
    return false;
  }
  // The output's own blocks stay (stream information, seek table…), the source's tags follow,
  // the padding comes last.
  std::vector<std::vector<std::byte>> blocks;
  std::vector<std::vector<std::byte>> padding;
  for (const flac::Block& block : (*layout)->blocks) {
    // The output's own comments and pictures are left out because the source's take their place.
    if (block.type == flac::kVorbisComment || block.type == flac::kPicture) {
      continue;
    }
    auto body = flac::read_body(out->fd.get(), block);
    if (!body) {
      return std::unexpected(body.error());
    }
    (block.type == flac::kPadding ? padding : blocks).push_back(flac_block(block.type, *body));
  }
  blocks.insert(blocks.end(), std::make_move_iterator(restored.begin()),
                std::make_move_iterator(restored.end()));
  blocks.insert(blocks.end(), std::make_move_iterator(padding.begin()),
                std::make_move_iterator(padding.end()));
  std::vector<std::byte> head{std::byte{'f'}, std::byte{'L'}, std::byte{'a'}, std::byte{'C'}};
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // Only the final block may carry the last-block bit, and which one that is depends on the
    // finished order, so it is set here. A decoder takes what follows that block as audio.
    if (i + 1 == blocks.size()) {
      blocks[i][0] |= std::byte{0x80};
    }
    head.insert(head.end(), blocks[i].begin(), blocks[i].end());
  }
  // The audio is copied from where the old metadata ended, as `head` already holds the marker and
  // all blocks.
  return replaced(rewrite(output, {std::move(head), FileRange{out->fd.get(), (*layout)->audio,
                                                              out->length - (*layout)->audio}}));
}

}  // namespace

// Returns true when the source's tags were put in, false when the output's tags were kept or the
// format is not handled. `extension` is matched in lower case and without a dot. Cancellation is
// looked at once, before any work; a restore that has begun runs to its end.
std::expected<bool, MediaIoError> restore_source_tags(const fs::path& source,
                                                      const fs::path& output,
                                                      std::string_view extension,
                                                      bool neutralize_replaygain,
                                                      const core::CancellationFlag* cancel) {
  if (core::is_cancelled(cancel)) {
    return std::unexpected(MediaIoError::cancelled());
  }
  if (extension == "flac") {
    return restore_flac(source, output, neutralize_replaygain);
  }
  const bool leading = extension == "mp3" || extension == "aac";
  if (!leading && extension != "aiff" && extension != "aif") {
    return false;
  }
  // The source's container is told from its content, so the tag may come from a chunk of a WAV or
  // AIFF file as well as from the start of an MP3.
  auto tag = read_id3v2_tag_bytes(source);
  if (!tag) {
    return std::unexpected(tag.error());
  }
  if (*tag) {
    // A tag that cannot be walked is copied as it is.
    (void)remove_stale_id3v2_frames(**tag, neutralize_replaygain);
  }
  // Called even without an ID3v2 tag, since the source may still have an ID3v1 tag to append.
  if (leading) {
    return restore_leading(source, output, std::move(*tag));
  }
  if (!*tag) {
    return false;
  }
  return restore_aiff(output, std::move(**tag));
}

// Takes the stale frames out of up to kMaxLeadingTags leading tags. Each changed tag is written
// back over itself at the same length, so the audio does not move and no second file is needed.
// The tags are handled one by one: after an error, those before it may already be changed.
std::expected<void, MediaIoError> remove_stale_frames_from_leading_id3v2(
    const fs::path& path, bool neutralize_replaygain) {
  auto file = posix::open_file(path, O_RDWR);
  if (!file) {
    return io_failure(file.error());
  }
  const auto length = posix::file_length(file->get());
  if (!length) {
    return io_failure(length.error());
  }
  std::uint64_t offset = 0;
  for (int i = 0; i < kMaxLeadingTags; ++i) {
    std::array<std::byte, 10> header{};
    const auto got = posix::read_at(file->get(), header.data(), header.size(), offset);
    if (!got) {
      return io_failure(got.error());
    }
    const auto tag_length = id3v2_header_length(std::span(header).first(*got));
    if (!tag_length || *tag_length > *length - offset) {
      break;
    }
    std::vector<std::byte> tag(*tag_length);
    const auto held = posix::read_at(file->get(), tag.data(), tag.size(), offset);
    if (!held) {
      return io_failure(held.error());
    }
    // The tag was just found to fit in the file, so a short read here is a failure and not the
    // normal end.
    if (*held < tag.size()) {
      return short_read();
    }
    const auto removed = remove_stale_id3v2_frames(tag, neutralize_replaygain);
    // A tag that cannot be walked, or has nothing stale, is not written and the loop goes on to
    // the next.
    if (removed && !removed->empty()) {
      if (const auto error = posix::write_all_at(file->get(), tag.data(), tag.size(), offset)) {
        return io_failure(error);
      }
    }
    offset += *tag_length;
  }
  // Closed by hand because the destructor would drop an error that shows up only now.
  if (const auto error = file->close()) {
    return io_failure(error);
  }
  return {};
}

}  // namespace lumetra::media
