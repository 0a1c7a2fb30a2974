#include "media-io/mp3_gain.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "media-io/mpeg_header.hpp"
#include "posix_file.hpp"

namespace lumetra::media {
namespace {

// Bit offsets of the 8-bit `global_gain` fields from the first bit of the MPEG-1 Layer III side
// information, in (granule, channel) order. Mono: 9 bits main_data_begin, 5 private bits,
// 4 scfsi bits; stereo: 9, 3 and 2 × 4. Each granule/channel block is 59 bits long and holds
// part2_3_length (12) and big_values (9) before `global_gain`.
constexpr std::array<std::size_t, 2> kMonoGainBits = {39, 98};
constexpr std::array<std::size_t, 4> kStereoGainBits = {41, 100, 159, 218};
constexpr std::size_t kMonoSideInfoBytes = 17;
constexpr std::size_t kStereoSideInfoBytes = 32;
// A field is rewritten through the 16-bit window of the two bytes it touches.
static_assert(kMonoGainBits.back() / 8 + 1 < kMonoSideInfoBytes);
static_assert(kStereoGainBits.back() / 8 + 1 < kStereoSideInfoBytes);

constexpr std::string_view kNoFramesMessage =
    "No valid MPEG-1 Layer III audio frames found to adjust";

constexpr std::array<std::uint16_t, 256> kCrcTable = [] {
  std::array<std::uint16_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t crc = i << 8;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) != 0 ? (crc << 1) ^ 0x8005 : crc << 1;
    }
    table[i] = static_cast<std::uint16_t>(crc);
  }
  return table;
}();

std::uint16_t crc_update(std::uint16_t crc, std::span<const std::byte> bytes) {
  for (const std::byte b : bytes) {
    crc = static_cast<std::uint16_t>((crc << 8) ^
                                     kCrcTable[((crc >> 8) ^ static_cast<std::uint8_t>(b)) & 0xFF]);
  }
  return crc;
}

bool starts_with(std::span<const std::byte> bytes, std::string_view text) {
  return bytes.size() >= text.size() && std::memcmp(bytes.data(), text.data(), text.size()) == 0;
}

// Adds `gain_steps` to the 8-bit field at bit `bit` of `side_info` (most significant bit
// first), saturating to 0…255; the neighbouring bits of both bytes stay as they are.
void shift_gain_field(std::span<std::byte> side_info, std::size_t bit, int gain_steps) {
  std::byte* const at = side_info.data() + bit / 8;
  const unsigned shift = 8 - bit % 8;
  const unsigned window = (static_cast<unsigned>(at[0]) << 8) | static_cast<unsigned>(at[1]);
  const int old_value = static_cast<int>((window >> shift) & 0xFF);
  const auto new_value = static_cast<unsigned>(std::clamp(old_value + gain_steps, 0, 255));
  const unsigned updated = (window & ~(0xFFu << shift)) | (new_value << shift);
  at[0] = static_cast<std::byte>(updated >> 8);
  at[1] = static_cast<std::byte>(updated & 0xFF);
}

// Whether the frame ending at `end` is where a frame chain continues or the audio ends: the end
// of the data, a trailing tag, or the header of a frame of the same version and rate. Bytes
// that only look like a header (as in AAC or any other data) almost never pass this.
bool chain_continues(std::span<const std::byte> bytes, std::size_t end,
                     const MpegFrameHeader& header) {
  const std::span<const std::byte> rest = bytes.subspan(end);
  if (rest.empty() || starts_with(rest, "TAG") || starts_with(rest, "APETAGEX")) {
    return true;
  }
  const auto next = parse_mpeg_layer3_header(rest);
  return next && next->version == header.version && next->sample_rate == header.sample_rate;
}

// One whole MPEG-1 Layer III frame, already parsed; false when its side information does not
// fit inside it (the frame is then left alone).
bool adjust_frame(std::span<std::byte> frame, const MpegFrameHeader& header, int gain_steps) {
  const std::size_t offset = header.side_info_offset();
  const std::size_t size = header.side_info_size();
  if (offset + size > frame.size()) {
    return false;
  }
  const std::span<std::byte> side_info = frame.subspan(offset, size);
  if (header.is_single_channel()) {
    for (const std::size_t bit : kMonoGainBits) {
      shift_gain_field(side_info, bit, gain_steps);
    }
  } else {
    for (const std::size_t bit : kStereoGainBits) {
      shift_gain_field(side_info, bit, gain_steps);
    }
  }
  if (header.has_crc) {
    const std::uint16_t crc = compute_mpeg_crc(frame.subspan(2, 2), side_info);
    frame[4] = static_cast<std::byte>(crc >> 8);
    frame[5] = static_cast<std::byte>(crc & 0xFF);
  }
  return true;
}

// The identity of the source file, so that the output can be refused when it is the same file.
struct SourceFile {
  std::vector<std::byte> bytes;
  dev_t device = 0;
  ino_t inode = 0;
};

std::expected<SourceFile, MediaIoError> read_whole_file(const std::filesystem::path& path) {
  const auto file = posix::open_regular_file(path);
  if (!file) {
    return std::unexpected(MediaIoError::io(file.error()));
  }
  struct stat status {};
  if (::fstat(file->get(), &status) != 0) {
    return std::unexpected(MediaIoError::io(posix::last_error()));
  }
  SourceFile source{.bytes = {}, .device = status.st_dev, .inode = status.st_ino};
  // The size is only a hint (the file may grow while it is read): one spare byte shows the end
  // without a second pass in the usual case.
  source.bytes.resize(status.st_size > 0 ? static_cast<std::size_t>(status.st_size) + 1 : 65536);
  std::size_t filled = 0;
  for (;;) {
    const auto count = posix::read_at(file->get(), source.bytes.data() + filled,
                                      source.bytes.size() - filled, filled);
    if (!count) {
      return std::unexpected(MediaIoError::io(count.error()));
    }
    filled += *count;
    if (filled < source.bytes.size()) {
      break;
    }
    source.bytes.resize(source.bytes.size() * 2);
  }
  source.bytes.resize(filled);
  return source;
}

std::expected<void, MediaIoError> write_output(const std::filesystem::path& path,
                                               std::span<const std::byte> bytes,
                                               const SourceFile& source) {
  // Opened without O_TRUNC: should `path` be the source itself, it must stay untouched.
  auto file = posix::open_file(path, O_WRONLY | O_CREAT);
  if (!file) {
    return std::unexpected(MediaIoError::io(file.error()));
  }
  struct stat status {};
  if (::fstat(file->get(), &status) != 0) {
    return std::unexpected(MediaIoError::io(posix::last_error()));
  }
  if (status.st_dev == source.device && status.st_ino == source.inode) {
    return std::unexpected(MediaIoError::io_errno(EINVAL));
  }
  if (S_ISREG(status.st_mode) && ::ftruncate(file->get(), 0) != 0) {
    return std::unexpected(MediaIoError::io(posix::last_error()));
  }
  if (const auto error = posix::write_all(file->get(), bytes.data(), bytes.size())) {
    return std::unexpected(MediaIoError::io(error));
  }
  if (const auto error = file->close()) {
    return std::unexpected(MediaIoError::io(error));
  }
  return {};
}

}  // namespace

std::uint16_t compute_mpeg_crc(std::span<const std::byte> first,
                               std::span<const std::byte> second) {
  return crc_update(crc_update(0xFFFF, first), second);
}

std::expected<std::vector<std::byte>, MediaIoError> apply_mp3_lossless_frame_gain(
    std::span<const std::byte> bytes, std::int16_t gain_steps) {
  std::vector<std::byte> out(bytes.begin(), bytes.end());
  if (gain_steps == 0) {
    return out;
  }
  const std::size_t size = bytes.size();
  // A tag may declare more bytes than there are; then nothing is left to scan.
  std::size_t pos = static_cast<std::size_t>(std::min<std::uint64_t>(skip_id3v2_tags(bytes), size));
  std::uint64_t adjusted = 0;
  std::uint64_t chained = 0;
  // Headers are read from the input, fields written to the copy: both hold the same bytes
  // everywhere the scan still has to look.
  while (size - pos >= 4) {
    const std::span<const std::byte> rest = bytes.subspan(pos);
    if (starts_with(rest, "TAG") || starts_with(rest, "APETAGEX")) {
      break;
    }
    const auto header = parse_mpeg_layer3_header(rest);
    if (!header) {
      ++pos;
      continue;
    }
    if (header->frame_length > rest.size()) {
      break;
    }
    // MPEG-2 and MPEG-2.5 frames are stepped over whole: their main data is not searched, as a
    // sync pattern in it would otherwise pass for an MPEG-1 frame and have audio bits rewritten.
    if (header->version == MpegVersion::Mpeg1 &&
        adjust_frame(std::span(out).subspan(pos, header->frame_length), *header, gain_steps)) {
      ++adjusted;
      if (chain_continues(bytes, pos + header->frame_length, *header)) {
        ++chained;
      }
    }
    pos += header->frame_length;
  }
  // Not one frame is followed by another or by the end of the audio: what looked like frames
  // was other data, which must not be rewritten.
  if (adjusted == 0 || chained == 0) {
    return std::unexpected(MediaIoError::unsupported(std::string(kNoFramesMessage)));
  }
  return out;
}

std::expected<void, MediaIoError> process_mp3_lossless_cancellable(
    const std::filesystem::path& source, const std::filesystem::path& output,
    std::int16_t gain_steps, const core::CancellationFlag* cancel) {
  if (core::is_cancelled(cancel)) {
    return std::unexpected(MediaIoError::cancelled());
  }
  auto read = read_whole_file(source);
  if (!read) {
    return std::unexpected(std::move(read.error()));
  }
  if (core::is_cancelled(cancel)) {
    return std::unexpected(MediaIoError::cancelled());
  }
  const auto gained = apply_mp3_lossless_frame_gain(read->bytes, gain_steps);
  if (!gained) {
    return std::unexpected(gained.error());
  }
  if (core::is_cancelled(cancel)) {
    return std::unexpected(MediaIoError::cancelled());
  }
  return write_output(output, *gained, *read);
}

}  // namespace lumetra::media
