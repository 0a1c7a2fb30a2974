#include "media-io/mp3_gain.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "media-io/mpeg_header.hpp"
#include "media-io/serato_autotags.hpp"
#include "posix_file.hpp"

namespace lumetra::media {
namespace {

// Bit offsets of the 8-bit `global_gain` fields from the first bit of the Layer III side
// information, in (granule, channel) order. Each granule/channel block begins with
// part2_3_length (12) and big_values (9), then `global_gain`.
// MPEG-1, two granules of 59 bits per channel: mono 9 bits main_data_begin, 5 private bits and
// 4 scfsi bits; stereo 9, 3 and 2 × 4.
constexpr std::array<std::size_t, 2> kMpeg1MonoGainBits = {39, 98};
constexpr std::array<std::size_t, 4> kMpeg1StereoGainBits = {41, 100, 159, 218};
// MPEG-2 and MPEG-2.5, one granule of 63 bits per channel (no scfsi): mono 8 bits
// main_data_begin and 1 private bit; stereo 8 and 2.
constexpr std::array<std::size_t, 1> kLsfMonoGainBits = {30};
constexpr std::array<std::size_t, 2> kLsfStereoGainBits = {31, 94};
// A field is rewritten through the 16-bit window of the two bytes it touches.
static_assert(kMpeg1MonoGainBits.back() / 8 + 1 < 17);
static_assert(kMpeg1StereoGainBits.back() / 8 + 1 < 32);
static_assert(kLsfMonoGainBits.back() / 8 + 1 < 9);
static_assert(kLsfStereoGainBits.back() / 8 + 1 < 17);

std::span<const std::size_t> gain_field_bits(const MpegFrameHeader& header) {
  if (header.version == MpegVersion::Mpeg1) {
    return header.is_single_channel() ? std::span<const std::size_t>(kMpeg1MonoGainBits)
                                      : std::span<const std::size_t>(kMpeg1StereoGainBits);
  }
  return header.is_single_channel() ? std::span<const std::size_t>(kLsfMonoGainBits)
                                    : std::span<const std::size_t>(kLsfStereoGainBits);
}

constexpr std::string_view kNoFramesMessage =
    "No valid MPEG Layer III audio frames found to adjust";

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

// Whether `frame` is the metadata frame an encoder writes first: a Xing or Info tag right
// after the side information (some encoders count the CRC in, some do not), or a VBRI tag 32
// bytes after the header. Decoders recognise it by its side information being all zero, so its
// gain fields must stay as they are.
bool is_vbr_header_frame(std::span<const std::byte> frame, const MpegFrameHeader& header) {
  const auto tag_at = [&](std::size_t offset, std::string_view tag) {
    return offset <= frame.size() && starts_with(frame.subspan(offset), tag);
  };
  for (const std::size_t offset :
       {header.side_info_offset() + header.side_info_size(), 4 + header.side_info_size()}) {
    if (tag_at(offset, "Xing") || tag_at(offset, "Info")) {
      return true;
    }
  }
  return tag_at(4 + 32, "VBRI");
}

// The frames one scan adjusts: those of MPEG-1, or those of MPEG-2 and MPEG-2.5 (one granule
// per frame, a shorter side information). A stream is of one kind; frames of the other kind are
// stepped over whole.
enum class FrameFamily : std::uint8_t { Mpeg1, LowSamplingFrequency };

// Whether a scan for `family` adjusts the whole frame `frame`: an audio frame of that family
// whose side information lies inside it.
bool takes_gain(std::span<const std::byte> frame, const MpegFrameHeader& header,
                FrameFamily family) {
  return (header.version == MpegVersion::Mpeg1) == (family == FrameFamily::Mpeg1) &&
         header.side_info_offset() + header.side_info_size() <= header.frame_length &&
         !is_vbr_header_frame(frame, header);
}

// One whole Layer III frame, already parsed, whose side information fits in it.
void adjust_frame(std::span<std::byte> frame, const MpegFrameHeader& header, int gain_steps) {
  const std::span<std::byte> side_info =
      frame.subspan(header.side_info_offset(), header.side_info_size());
  for (const std::size_t bit : gain_field_bits(header)) {
    shift_gain_field(side_info, bit, gain_steps);
  }
  if (header.has_crc) {
    const std::uint16_t crc = compute_mpeg_crc(frame.subspan(2, 2), side_info);
    frame[4] = static_cast<std::byte>(crc >> 8);
    frame[5] = static_cast<std::byte>(crc & 0xFF);
  }
}

constexpr std::size_t kReadBlockBytes = 1 << 20;

// Reads up to `size` bytes at `offset`, fewer only at the end of the file.
std::expected<std::size_t, MediaIoError> read_fully_at(int fd, std::byte* buffer, std::size_t size,
                                                       std::uint64_t offset) {
  std::size_t filled = 0;
  while (filled < size) {
    const auto count = posix::read_at(fd, buffer + filled, size - filled, offset + filled);
    if (!count) {
      return std::unexpected(MediaIoError::io(count.error()));
    }
    if (*count == 0) {
      break;
    }
    filled += *count;
  }
  return filled;
}

// Copies the source to the output through a window of the source's bytes, in which frames
// are adjusted in place as the scan passes them; bytes behind the scan are final and written
// out when the window moves on. The output is opened only when the first frame has been
// adjusted (or at once for a plain copy), so a file without MPEG audio leaves no output; the
// bytes before that frame are then read again from the source.
class GainedCopy {
 public:
  static std::expected<GainedCopy, MediaIoError> open(const std::filesystem::path& source,
                                                      const std::filesystem::path& output,
                                                      const core::CancellationFlag* cancel) {
    auto file = posix::open_regular_file(source);
    if (!file) {
      return std::unexpected(MediaIoError::io(file.error()));
    }
    struct stat status {};
    if (::fstat(file->get(), &status) != 0) {
      return std::unexpected(MediaIoError::io(posix::last_error()));
    }
    ::posix_fadvise(file->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return GainedCopy(std::move(*file), status, output, cancel);
  }

  // Bytes of the source from `position` (at or after the window's start) that the window
  // holds after making room for `wanted` of them: fewer only at the end of the file.
  std::expected<std::size_t, MediaIoError> need(std::uint64_t position, std::size_t wanted) {
    const std::uint64_t end = base_ + filled_;
    if (position <= end && (position + wanted <= end || eof_)) {
      return static_cast<std::size_t>(end - position);
    }
    if (position > end && eof_) {
      return 0;
    }
    if (core::is_cancelled(cancel_)) {
      return std::unexpected(MediaIoError::cancelled());
    }
    if (auto written = write_until(std::min(position, end)); !written) {
      return std::unexpected(std::move(written.error()));
    }
    // A position past the window (only after a leading tag, before the output is open) starts
    // an empty one there.
    const auto keep = static_cast<std::size_t>(position < end ? end - position : 0);
    if (keep > 0) {
      std::memmove(window_.data(), window_.data() + (position - base_), keep);
    }
    base_ = position;
    filled_ = keep;
    window_.resize(std::max(window_.size(), std::max(wanted, kReadBlockBytes)));
    const auto got = read_fully_at(source_.get(), window_.data() + filled_,
                                   window_.size() - filled_, base_ + filled_);
    if (!got) {
      return std::unexpected(std::move(got.error()));
    }
    filled_ += *got;
    eof_ = filled_ < window_.size();
    return static_cast<std::size_t>(base_ + filled_ - position);
  }

  // The window's bytes from `position` (held by need()).
  std::span<std::byte> at(std::uint64_t position, std::size_t count) {
    return std::span(window_).subspan(static_cast<std::size_t>(position - base_), count);
  }

  // Opens the output and writes the source's bytes before the window into it.
  std::expected<void, MediaIoError> open_output() {
    if (output_) {
      return {};
    }
    // Opened without O_TRUNC: should the output be the source itself, it must stay untouched.
    auto file = posix::open_file(output_path_, O_WRONLY | O_CREAT);
    if (!file) {
      return std::unexpected(MediaIoError::io(file.error()));
    }
    struct stat status {};
    if (::fstat(file->get(), &status) != 0) {
      return std::unexpected(MediaIoError::io(posix::last_error()));
    }
    if (status.st_dev == device_ && status.st_ino == inode_) {
      return std::unexpected(MediaIoError::io_errno(EINVAL));
    }
    if (S_ISREG(status.st_mode) && ::ftruncate(file->get(), 0) != 0) {
      return std::unexpected(MediaIoError::io(posix::last_error()));
    }
    output_ = std::move(*file);
    return copy_source_until(base_);
  }

  // Writes everything that is left: the window, then the rest of the source.
  std::expected<void, MediaIoError> finish() {
    if (auto written = write_until(base_ + filled_); !written) {
      return written;
    }
    if (auto copied = copy_source_until(std::numeric_limits<std::uint64_t>::max()); !copied) {
      return copied;
    }
    if (const auto error = output_->close()) {
      return std::unexpected(MediaIoError::io(error));
    }
    return {};
  }

 private:
  GainedCopy(posix::UniqueFd source, const struct stat& status, std::filesystem::path output,
             const core::CancellationFlag* cancel)
      : source_(std::move(source)),
        device_(status.st_dev),
        inode_(status.st_ino),
        output_path_(std::move(output)),
        cancel_(cancel) {}

  // Writes the window's bytes before `position` that are not written yet (none before the
  // output is open).
  std::expected<void, MediaIoError> write_until(std::uint64_t position) {
    if (!output_ || position <= written_) {
      return {};
    }
    const std::span<const std::byte> bytes = std::span(window_).subspan(
        static_cast<std::size_t>(written_ - base_), static_cast<std::size_t>(position - written_));
    if (const auto error = posix::write_all(output_->get(), bytes.data(), bytes.size())) {
      return std::unexpected(MediaIoError::io(error));
    }
    written_ = position;
    return {};
  }

  // Copies the source's bytes from what is written up to `end` (or its end) into the output.
  std::expected<void, MediaIoError> copy_source_until(std::uint64_t end) {
    std::vector<std::byte> block(kReadBlockBytes);
    while (written_ < end) {
      if (core::is_cancelled(cancel_)) {
        return std::unexpected(MediaIoError::cancelled());
      }
      const auto wanted =
          static_cast<std::size_t>(std::min<std::uint64_t>(end - written_, block.size()));
      const auto got = read_fully_at(source_.get(), block.data(), wanted, written_);
      if (!got) {
        return std::unexpected(std::move(got.error()));
      }
      if (const auto error = posix::write_all(output_->get(), block.data(), *got)) {
        return std::unexpected(MediaIoError::io(error));
      }
      written_ += *got;
      if (*got < wanted) {
        break;
      }
    }
    return {};
  }

  posix::UniqueFd source_;
  dev_t device_;
  ino_t inode_;
  std::filesystem::path output_path_;
  const core::CancellationFlag* cancel_;
  std::optional<posix::UniqueFd> output_;
  std::vector<std::byte> window_;
  std::uint64_t base_ = 0;     // source offset of window_[0]
  std::size_t filled_ = 0;     // bytes of the window read
  bool eof_ = false;           // the window reaches the end of the source
  std::uint64_t written_ = 0;  // bytes of the output written
};

// The offset after up to 8 consecutive leading ID3v2 tags of the file, as skip_id3v2_tags
// finds it in the whole file's bytes.
std::expected<std::uint64_t, MediaIoError> skip_leading_id3v2_tags(GainedCopy& copy) {
  std::uint64_t offset = 0;
  for (int i = 0; i < 8; ++i) {
    const auto held = copy.need(offset, 10);
    if (!held) {
      return std::unexpected(std::move(held.error()));
    }
    if (*held == 0) {
      break;
    }
    const auto length = id3v2_tag_length(copy.at(offset, std::min<std::size_t>(*held, 10)));
    if (!length) {
      break;
    }
    offset += *length;
  }
  return offset;
}

// Removes Serato's stale auto-gain object from the leading ID3v2 tags of the written file at
// `path`, in place: the tags keep their sizes, so only bytes inside them change.
std::expected<void, MediaIoError> remove_serato_autotags_from_written_tags(
    const std::filesystem::path& path) {
  auto file = posix::open_file(path, O_RDWR);
  if (!file) {
    return std::unexpected(MediaIoError::io(file.error()));
  }
  std::uint64_t offset = 0;
  std::vector<std::byte> tag;
  for (int i = 0; i < 8; ++i) {
    std::array<std::byte, 10> header{};
    const auto got = read_fully_at(file->get(), header.data(), header.size(), offset);
    if (!got) {
      return std::unexpected(std::move(got.error()));
    }
    const auto length = id3v2_tag_length(std::span(header).first(*got));
    if (!length) {
      break;
    }
    tag.resize(static_cast<std::size_t>(*length));
    const auto held = read_fully_at(file->get(), tag.data(), tag.size(), offset);
    if (!held) {
      return std::unexpected(std::move(held.error()));
    }
    if (*held < tag.size()) {
      break;
    }
    if (remove_serato_autotags_from_id3v2(tag) > 0) {
      if (const auto error = posix::write_all_at(file->get(), tag.data(), tag.size(), offset)) {
        return std::unexpected(MediaIoError::io(error));
      }
    }
    offset += *length;
  }
  if (const auto error = file->close()) {
    return std::unexpected(MediaIoError::io(error));
  }
  return {};
}

// The whole file in memory, seen the way GainedCopy shows its window: the scan reads and adjusts
// the bytes in place.
class InMemoryWindow {
 public:
  explicit InMemoryWindow(std::span<std::byte> bytes) : bytes_(bytes) {}
  std::expected<std::size_t, MediaIoError> need(std::uint64_t position, std::size_t) const {
    return position < bytes_.size() ? static_cast<std::size_t>(bytes_.size() - position) : 0;
  }
  std::span<std::byte> at(std::uint64_t position, std::size_t count) const {
    return bytes_.subspan(static_cast<std::size_t>(position), count);
  }
  std::expected<void, MediaIoError> open_output() const { return {}; }

 private:
  std::span<std::byte> bytes_;
};

// One scan for the frames of `family` from `start` (after the leading tags), through a
// GainedCopy or an InMemoryWindow; the window's output is opened for the first frame that gets
// adjusted. False when not one adjusted frame is followed by another or by the end of the audio:
// what looked like frames was other data, which must not be rewritten.
template <class Window>
std::expected<bool, MediaIoError> gain_frames(Window& window, std::uint64_t start, int gain_steps,
                                              FrameFamily family) {
  std::uint64_t pos = start;
  std::uint64_t adjusted = 0;
  std::uint64_t chained = 0;
  for (;;) {
    const auto held = window.need(pos, 8);
    if (!held) {
      return std::unexpected(std::move(held.error()));
    }
    if (*held < 4) {
      break;
    }
    const std::span<const std::byte> rest = window.at(pos, *held);
    if (starts_with(rest, "TAG") || starts_with(rest, "APETAGEX")) {
      break;
    }
    const auto header = parse_mpeg_layer3_header(rest);
    if (!header) {
      ++pos;
      continue;
    }
    // The frame and the start of what follows it, to see whether the chain continues.
    const auto whole = window.need(pos, header->frame_length + 8);
    if (!whole) {
      return std::unexpected(std::move(whole.error()));
    }
    if (header->frame_length > *whole) {
      break;
    }
    // Frames of the other family are stepped over whole: their main data is not searched, as a
    // sync pattern in it would otherwise pass for a frame and have audio bits rewritten.
    if (takes_gain(window.at(pos, header->frame_length), *header, family)) {
      if (auto opened = window.open_output(); !opened) {
        return std::unexpected(std::move(opened.error()));
      }
      adjust_frame(window.at(pos, header->frame_length), *header, gain_steps);
      ++adjusted;
      if (chain_continues(window.at(pos, *whole), header->frame_length, *header)) {
        ++chained;
      }
    }
    pos += header->frame_length;
  }
  return adjusted > 0 && chained > 0;
}

std::expected<void, MediaIoError> finish_without_serato_autotags(
    GainedCopy& copy, const std::filesystem::path& output) {
  if (auto finished = copy.finish(); !finished) {
    return finished;
  }
  return remove_serato_autotags_from_written_tags(output);
}

}  // namespace

void remove_serato_autotags_from_leading_tags(std::span<std::byte> bytes) {
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const auto length = id3v2_tag_length(bytes.subspan(offset));
    if (!length || *length > bytes.size() - offset) {
      return;
    }
    remove_serato_autotags_from_id3v2(bytes.subspan(offset, static_cast<std::size_t>(*length)));
    offset += static_cast<std::size_t>(*length);
  }
}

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
  // A tag may declare more bytes than there are; then nothing is left to scan.
  const std::uint64_t start = std::min<std::uint64_t>(skip_id3v2_tags(bytes), bytes.size());
  InMemoryWindow window(out);
  // The window never fails.
  if (*gain_frames(window, start, gain_steps, FrameFamily::Mpeg1)) {
    return out;
  }
  // No MPEG-1 stream: an MPEG-2 or MPEG-2.5 one, or none. The first scan may have rewritten
  // what looked like MPEG-1 frames.
  std::copy(bytes.begin(), bytes.end(), out.begin());
  if (*gain_frames(window, start, gain_steps, FrameFamily::LowSamplingFrequency)) {
    return out;
  }
  return std::unexpected(MediaIoError::unsupported(std::string(kNoFramesMessage)));
}

std::expected<void, MediaIoError> process_mp3_lossless_cancellable(
    const std::filesystem::path& source, const std::filesystem::path& output,
    std::int16_t gain_steps, const core::CancellationFlag* cancel) {
  if (core::is_cancelled(cancel)) {
    return std::unexpected(MediaIoError::cancelled());
  }
  auto copy = GainedCopy::open(source, output, cancel);
  if (!copy) {
    return std::unexpected(std::move(copy.error()));
  }
  if (gain_steps == 0) {
    // Nothing to adjust: the bytes as they are, whatever they hold.
    if (auto opened = copy->open_output(); !opened) {
      return opened;
    }
    return finish_without_serato_autotags(*copy, output);
  }
  const auto scan = [&](FrameFamily family) -> std::expected<bool, MediaIoError> {
    auto start = skip_leading_id3v2_tags(*copy);
    if (!start) {
      return std::unexpected(std::move(start.error()));
    }
    return gain_frames(*copy, *start, gain_steps, family);
  };
  auto gained = scan(FrameFamily::Mpeg1);
  if (gained && !*gained) {
    // No MPEG-1 stream: an MPEG-2 or MPEG-2.5 one, or none. An output the first scan opened for
    // what looked like MPEG-1 frames is truncated when the second one opens it again.
    copy = GainedCopy::open(source, output, cancel);
    if (!copy) {
      return std::unexpected(std::move(copy.error()));
    }
    gained = scan(FrameFamily::LowSamplingFrequency);
  }
  if (!gained) {
    return std::unexpected(std::move(gained.error()));
  }
  if (!*gained) {
    return std::unexpected(MediaIoError::unsupported(std::string(kNoFramesMessage)));
  }
  return finish_without_serato_autotags(*copy, output);
}

}  // namespace lumetra::media
