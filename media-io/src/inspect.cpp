/*
 * Measures audio files by reading their structure directly: MP3 bitrate and gapless delay, the
 * payload of MP4 media data, and the size of FLAC audio without its metadata. The path-based
 * functions open the file themselves and read bounded pieces of it; the MP3 ones then pass a
 * buffer to a scan that works on bytes alone. MP3 and FLAC reading first calls skip_id3v2_tags,
 * which leaves the stream just after the leading tags, and the next read relies on that position.
 * Failures come back as an empty result or, for FLAC, as a fallback size.
 */
#include "media-io/inspect.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "audio-core/regular_file.hpp"
#include "media-io/mpeg_header.hpp"

namespace lumetra::media {
namespace {

constexpr std::size_t kMp3InspectBytes = 2 * 1024 * 1024;
constexpr std::uint64_t kMp3MaxCountedFrames = 512;
constexpr int kFlacMaxMetadataBlocks = 128;

struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, CloseFile>;

// fdopen hands the descriptor to the stream, which then closes it; only when fdopen fails does it
// have to be closed here.
FilePtr open_for_reading(const std::filesystem::path& path) {
  const auto fd = core::open_regular_file(path);
  if (!fd) {
    return nullptr;
  }
  FilePtr file(::fdopen(*fd, "rb"));
  if (!file) {
    ::close(*fd);
  }
  return file;
}

// Must be called right after the failing call, before anything else can change errno.
std::error_code last_error() {
  return {errno, std::generic_category()};
}

std::optional<std::uint64_t> file_length(std::FILE* file) {
  struct stat status {};
  if (::fstat(fileno(file), &status) != 0 || status.st_size < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(status.st_size);
}

// An offset that off_t cannot hold would turn negative in the cast. errno is set by hand so that
// last_error() has a reason to report.
bool seek_to(std::FILE* file, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    errno = EOVERFLOW;
    return false;
  }
  return ::fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

// Reads up to out.size() bytes; the count read, or an error when the stream failed.
std::expected<std::size_t, std::error_code> read_some(std::FILE* file, std::span<std::byte> out) {
  // A short count alone is no error, as the end of the file gives one too; callers compare the
  // count with what they need.
  const std::size_t count = std::fread(out.data(), 1, out.size(), file);
  if (count < out.size() && std::ferror(file)) {
    return std::unexpected(last_error());
  }
  return count;
}

bool starts_with(std::span<const std::byte> bytes, std::string_view text) {
  return bytes.size() >= text.size() && std::memcmp(bytes.data(), text.data(), text.size()) == 0;
}

std::uint32_t read_be32(const std::byte* bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
  }
  return value;
}

std::uint64_t read_be64(const std::byte* bytes) {
  return (std::uint64_t{read_be32(bytes)} << 32) | read_be32(bytes + 4);
}

// Stops at the maximum instead of wrapping, so a huge declared size cannot turn into a small
// offset.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

bool is_tag_trailer(std::span<const std::byte> rest) {
  return starts_with(rest, "TAG") || (rest.size() >= 8 && starts_with(rest, "APETAGEX"));
}

}  // namespace

// Follows at most eight tags in a row. The returned offset comes from declared lengths and is not
// compared with the file's size, so callers have to expect a short read there.
std::expected<std::uint64_t, std::error_code> skip_id3v2_tags(std::FILE* file) {
  std::uint64_t offset = 0;
  for (int i = 0; i < 8; ++i) {
    if (!seek_to(file, offset)) {
      return std::unexpected(last_error());
    }
    std::array<std::byte, 10> header{};
    const auto count = read_some(file, header);
    if (!count) {
      return std::unexpected(count.error());
    }
    const auto length = id3v2_tag_length(std::span(header).first(*count));
    if (!length) {
      break;
    }
    offset = saturating_add(offset, *length);
  }
  // The last header read moved the stream past bytes that belong to the audio, so it is put back
  // for the caller's next read.
  if (!seek_to(file, offset)) {
    return std::unexpected(last_error());
  }
  return offset;
}

// Returns the bitrate and whether it varies, from at most kMp3MaxCountedFrames frames. Once a
// frame has been counted, later ones must share its version and sample rate, which filters out
// sync patterns that occur by chance in other data.
std::optional<std::pair<std::uint64_t, bool>> scan_mp3_bitrate(std::span<const std::byte> bytes) {
  const std::size_t size = bytes.size();
  std::uint64_t counted = 0;
  std::uint64_t first_bps = 0;
  std::uint64_t sum_bps = 0;
  bool vbr = false;
  MpegVersion last_version{};
  std::uint32_t last_rate = 0;
  // True when `pos` is exactly where the previous counted frame ended.
  bool contiguous = false;

  const auto matches = [](const MpegFrameHeader& a, MpegVersion version, std::uint32_t rate) {
    return a.version == version && a.sample_rate == rate;
  };

  std::size_t pos = 0;
  // `pos` never passes `size`: it advances by one while four bytes are left, or by a frame already
  // known to fit. The subtraction therefore cannot wrap.
  while (size - pos >= 4) {
    const auto rest = bytes.subspan(pos);
    if (is_tag_trailer(rest)) {
      break;
    }
    const auto header = parse_mpeg_layer3_header(rest);
    if (!header) {
      ++pos;
      contiguous = false;
      continue;
    }
    if (header->frame_length > rest.size()) {
      // Right after a counted frame, this is a real frame cut off by the end of the buffer, and
      // searching inside it would only find chance matches. Anywhere else the header itself is
      // doubtful, so the search goes on a byte later.
      if (contiguous) {
        break;
      }
      ++pos;
      continue;
    }
    if (counted > 0 && !matches(*header, last_version, last_rate)) {
      ++pos;
      contiguous = false;
      continue;
    }
    // A frame counts only once the bytes after it confirm it: a header of the same stream
    // or, right after a confirmed frame, the end of the data or a trailing tag.
    const auto after = rest.subspan(header->frame_length);
    const auto next = parse_mpeg_layer3_header(after);
    const bool next_matches = next && matches(*next, header->version, header->sample_rate);
    const bool accepted = next_matches || (contiguous && (after.empty() || is_tag_trailer(after)));
    if (!accepted) {
      ++pos;
      contiguous = false;
      continue;
    }
    const std::uint64_t bps = header->bitrate_bps();
    ++counted;
    sum_bps += bps;
    if (counted == 1) {
      first_bps = bps;
    } else if (bps != first_bps) {
      vbr = true;
    }
    last_version = header->version;
    last_rate = header->sample_rate;
    pos += header->frame_length;
    contiguous = true;
    if (counted == kMp3MaxCountedFrames) {
      break;
    }
  }
  if (counted == 0) {
    return std::nullopt;
  }
  if (!vbr) {
    return std::pair{first_bps, false};
  }
  // Frames of one version and sample rate last equally long, so the plain mean is the average over
  // time. Half the count is added to round to nearest: 128000, 128000 and 160000 give 416001 / 3 =
  // 138667.
  return std::pair{(sum_bps + counted / 2) / counted, true};
}

// Only the first confirmed frame is examined. If it carries no usable tag the answer is nothing,
// and later frames are not tried.
std::optional<Mp3GaplessTag> scan_mp3_gapless_tag(std::span<const std::byte> bytes) {
  // The first frame: the first header that the next one confirms.
  for (std::size_t pos = 0; bytes.size() - pos >= 4; ++pos) {
    const auto rest = bytes.subspan(pos);
    const auto header = parse_mpeg_layer3_header(rest);
    if (!header || header->frame_length > rest.size()) {
      continue;
    }
    const auto next = parse_mpeg_layer3_header(rest.subspan(header->frame_length));
    if (!next || next->version != header->version || next->sample_rate != header->sample_rate) {
      continue;
    }
    const auto frame = rest.first(header->frame_length);
    // The tag sits where the frame's main data would begin, directly after the side information.
    // The 8 bytes checked next are its 4-byte name and its flags.
    const std::size_t tag = header->side_info_offset() + header->side_info_size();
    if (frame.size() < tag + 8) {
      return std::nullopt;
    }
    const auto xing = frame.subspan(tag);
    if (!starts_with(xing, "Xing") && !starts_with(xing, "Info")) {
      return std::nullopt;
    }
    // Flags: frame count, byte count, table of contents, quality; each present field comes
    // before the encoder's extension.
    const std::uint32_t flags = read_be32(xing.data() + 4);
    // With all four flags set the extension starts at 8 + 4 + 4 + 100 + 4 = 120.
    const std::size_t extension = 8 + ((flags & 1) != 0 ? 4 : 0) + ((flags & 2) != 0 ? 4 : 0) +
                                  ((flags & 4) != 0 ? 100 : 0) + ((flags & 8) != 0 ? 4 : 0);
    // The extension: 9 bytes of encoder version, 12 of other facts, then delay and padding as
    // two 12-bit numbers.
    if (xing.size() < extension + 24) {
      return std::nullopt;
    }
    const auto encoder = xing.subspan(extension);
    if (!starts_with(encoder, "LAME") && !starts_with(encoder, "Lavf") &&
        !starts_with(encoder, "Lavc")) {
      return std::nullopt;
    }
    // Reads bytes 20 to 23 and masks off the first, which is not part of the pair. Bytes 24 04 50
    // give a delay of 0x240 = 576 and a padding of 0x450 = 1104.
    const std::uint32_t both = read_be32(encoder.data() + 20) & 0xFFFFFF;
    return Mp3GaplessTag{.delay = both >> 12, .padding = both & 0xFFF};
  }
  return std::nullopt;
}

// Looks at the first 64 KiB after the leading tags. An unreadable file and a missing tag both give
// nothing.
std::optional<Mp3GaplessTag> read_mp3_gapless_tag(const std::filesystem::path& path) {
  constexpr std::size_t kHeadBytes = 64 * 1024;
  const FilePtr file = open_for_reading(path);
  if (!file || !skip_id3v2_tags(file.get())) {
    return std::nullopt;
  }
  std::vector<std::byte> head(kHeadBytes);
  const auto count = read_some(file.get(), head);
  if (!count) {
    return std::nullopt;
  }
  return scan_mp3_gapless_tag(std::span(head).first(*count));
}

// Reads one block from where skip_id3v2_tags left the stream, so the result describes the start of
// the audio and not necessarily the whole file.
std::optional<std::pair<std::uint64_t, bool>> inspect_mp3_bitrate(
    const std::filesystem::path& path) {
  const FilePtr file = open_for_reading(path);
  if (!file || !skip_id3v2_tags(file.get())) {
    return std::nullopt;
  }
  std::vector<std::byte> buffer(kMp3InspectBytes);
  const auto count = read_some(file.get(), buffer);
  if (!count || *count < 4) {
    return std::nullopt;
  }
  return scan_mp3_bitrate(std::span(buffer).first(*count));
}

// Adds up the payloads of the top-level "mdat" boxes, without their headers, by hopping from box
// to box; the media data itself is not read. A malformed or cut-off box header ends the walk but
// keeps the sum so far, while a failed seek gives nothing.
std::optional<std::uint64_t> read_mp4_mdat_bytes(const std::filesystem::path& path) {
  const FilePtr file = open_for_reading(path);
  if (!file) {
    return std::nullopt;
  }
  const auto size = file_length(file.get());
  if (!size) {
    return std::nullopt;
  }
  std::uint64_t total = 0;
  bool seen_mdat = false;
  std::uint64_t pos = 0;
  while (*size - pos >= 8) {
    if (!seek_to(file.get(), pos)) {
      return std::nullopt;
    }
    std::array<std::byte, 16> header{};
    const auto count = read_some(file.get(), std::span(header).first(8));
    if (!count || *count < 8) {
      break;
    }
    const std::uint32_t size32 = read_be32(header.data());
    std::uint64_t header_size = 8;
    std::uint64_t end = 0;
    bool to_end_of_file = false;
    // A size of 0 means that the box runs to the end of the file, so no box can follow it.
    if (size32 == 0) {
      end = *size;
      to_end_of_file = true;
    } else if (size32 == 1) {
      if (*size - pos < 16) {
        break;
      }
      // The stream already stands at byte 8 of the box, where the 64-bit size is stored, so no
      // seek is needed. That size counts the 16 header bytes, hence the lower bound below.
      const auto large = read_some(file.get(), std::span(header).subspan(8, 8));
      if (!large || *large < 8) {
        break;
      }
      const std::uint64_t size64 = read_be64(header.data() + 8);
      if (size64 < 16) {
        break;
      }
      header_size = 16;
      end = saturating_add(pos, size64);
    } else if (size32 < 8) {
      break;
    } else {
      end = pos + size32;
    }
    // A box may declare more than the file holds. Clamping counts only bytes that exist and keeps
    // `pos` within the size, which the loop's subtraction depends on.
    end = std::min(end, *size);
    if (starts_with(std::span(header).subspan(4, 4), "mdat")) {
      seen_mdat = true;
      // A box at 100 with a 32-bit size of 1008 ends at 1108 and adds 1008 - 8 = 1000.
      const std::uint64_t box = end - pos;
      total = saturating_add(total, box > header_size ? box - header_size : 0);
    }
    if (to_end_of_file || end <= pos) {
      break;
    }
    pos = end;
  }
  if (!seen_mdat || total == 0) {
    return std::nullopt;
  }
  return total;
}

// Returns the bytes after the last metadata block. The caller's `file_size` comes back only when
// the file cannot be opened, measured or searched for tags; when the FLAC structure does not hold
// up, the result is the file's whole length.
std::uint64_t flac_audio_size(const std::filesystem::path& path, std::uint64_t file_size) {
  const FilePtr file = open_for_reading(path);
  if (!file) {
    return file_size;
  }
  // Bounds come from the open file itself: `file_size` may be 0 when the caller has none.
  const auto length = file_length(file.get());
  const auto start = skip_id3v2_tags(file.get());
  if (!length || !start) {
    return file_size;
  }
  std::array<std::byte, 4> bytes{};
  const auto marker = read_some(file.get(), bytes);
  if (!marker || *marker < 4 || !starts_with(bytes, "fLaC")) {
    return *length;
  }
  std::uint64_t pos = *start + 4;
  for (int block = 0; block < kFlacMaxMetadataBlocks; ++block) {
    // The first comparison guards the subtraction in the second from wrapping.
    if (pos > *length || *length - pos < 4) {
      return *length;
    }
    const auto header = read_some(file.get(), bytes);
    if (!header || *header < 4) {
      return *length;
    }
    // The first byte holds the last-block flag and the type, the other three the body's length in
    // big-endian order.
    const std::uint64_t block_length = (std::uint64_t{static_cast<std::uint8_t>(bytes[1])} << 16) |
                                       (std::uint64_t{static_cast<std::uint8_t>(bytes[2])} << 8) |
                                       static_cast<std::uint8_t>(bytes[3]);
    const std::uint64_t end = pos + 4 + block_length;
    if (end > *length) {
      return *length;
    }
    // The top bit marks the last block, with audio right behind it. In a 1000-byte file without
    // tags whose only block has a 34-byte body, `end` is 4 + 4 + 34 = 42 and the result is 958.
    if ((static_cast<std::uint8_t>(bytes[0]) & 0x80) != 0) {
      return *length - end;
    }
    pos = end;
    if (!seek_to(file.get(), pos)) {
      return *length;
    }
  }
  return *length;
}

}  // namespace lumetra::media
