#include "wav_file_writer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "audio-core/text.hpp"

namespace lumetra::media {
namespace {

constexpr std::uint64_t kMaxRiffSize = 0xFFFFFFFFu;

// Little-endian stores; the compiler turns each into one plain store on x86 and ARM.
inline void put_u16(unsigned char* out, std::uint32_t value) {
  out[0] = static_cast<unsigned char>(value);
  out[1] = static_cast<unsigned char>(value >> 8);
}
inline void put_u24(unsigned char* out, std::uint32_t value) {
  out[0] = static_cast<unsigned char>(value);
  out[1] = static_cast<unsigned char>(value >> 8);
  out[2] = static_cast<unsigned char>(value >> 16);
}
inline void put_u32(unsigned char* out, std::uint32_t value) {
  put_u16(out, value);
  put_u16(out + 2, value >> 16);
}

// Clamps to [−1, 1]; NaN becomes 0 (both comparisons are false for it).
template <class T>
inline T clamp_unit(T x) {
  return x >= T(-1) ? (x <= T(1) ? x : T(1)) : (x < T(-1) ? T(-1) : T(0));
}

// Rounds half away from zero for |v| < 2^23 (float) or 2^52 (double): adding the largest
// value below one half and truncating gives exactly std::round's result, and it vectorises
// where std::round does not.
inline std::int32_t round_half_away(float v) {
  return static_cast<std::int32_t>(v + std::copysign(0.49999997f, v));
}
inline std::int32_t round_half_away(double v) {
  return static_cast<std::int32_t>(v + std::copysign(0.49999999999999994, v));
}

// The conversions below write in.size() samples of their width to `out`. Results stay within
// the integer range because the input is clamped first.
void convert_s16(std::span<const float> in, unsigned char* out) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    const std::int32_t v = round_half_away(clamp_unit(in[i]) * 32767.0f);
    put_u16(out + 2 * i, static_cast<std::uint32_t>(v));
  }
}

void convert_s24(std::span<const float> in, unsigned char* out) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    const std::int32_t v = round_half_away(clamp_unit(in[i]) * 8388607.0f);
    put_u24(out + 3 * i, static_cast<std::uint32_t>(v));
  }
}

void convert_s32(std::span<const float> in, unsigned char* out) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    const std::int32_t v = round_half_away(clamp_unit(static_cast<double>(in[i])) * 2147483647.0);
    put_u32(out + 4 * i, static_cast<std::uint32_t>(v));
  }
}

void convert_f32(std::span<const float> in, unsigned char* out) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    std::uint32_t bits = std::bit_cast<std::uint32_t>(in[i]);
    if ((bits & 0x7F800000u) == 0x7F800000u) {  // NaN or ±infinity
      bits = 0;
    }
    put_u32(out + 4 * i, bits);
  }
}

// The usual speaker positions for a channel count (WAVE_FORMAT_EXTENSIBLE dwChannelMask):
// mono centre, stereo, 3.0, quad, 5.0, 5.1, 6.1, 7.1; 0 ("no positions") beyond eight.
std::uint32_t channel_mask(std::uint16_t channels) {
  constexpr std::array<std::uint32_t, 9> kMasks = {0,    0x4,  0x3,   0x7,  0x33,
                                                   0x37, 0x3F, 0x13F, 0x63F};
  return channels < kMasks.size() ? kMasks[channels] : 0;
}

// KSDATAFORMAT_SUBTYPE_PCM / _IEEE_FLOAT: the format code followed by the fixed GUID tail.
constexpr std::array<unsigned char, 14> kSubFormatTail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                          0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

std::array<unsigned char, 68> build_header(const WavLayout& layout, std::uint32_t data_bytes,
                                           std::uint32_t riff_size) {
  std::array<unsigned char, 68> h{};
  unsigned char* p = h.data();
  std::memcpy(p, "RIFF", 4);
  put_u32(p + 4, riff_size);
  std::memcpy(p + 8, "WAVEfmt ", 8);
  const bool extensible = layout.extensible();
  put_u32(p + 16, extensible ? 40 : 16);
  put_u16(p + 20, extensible ? 0xFFFE : 1);
  put_u16(p + 22, layout.channels);
  put_u32(p + 24, layout.sample_rate);
  put_u32(p + 28, layout.sample_rate * layout.block_align());
  put_u16(p + 32, layout.block_align());
  put_u16(p + 34, layout.bits_per_sample);
  unsigned char* data = p + 36;
  if (extensible) {
    put_u16(p + 36, 22);                      // extension size
    put_u16(p + 38, layout.bits_per_sample);  // valid bits
    put_u32(p + 40, channel_mask(layout.channels));
    put_u16(p + 44, layout.is_float ? 3 : 1);
    std::memcpy(p + 46, kSubFormatTail.data(), kSubFormatTail.size());
    data = p + 60;
  }
  std::memcpy(data, "data", 4);
  put_u32(data + 4, data_bytes);
  return h;
}

// Whether a "data" chunk of `data_bytes` (plus its pad byte), after `chunk_bytes` of other
// chunks, keeps the RIFF size in 32 bits.
bool fits_riff(const WavLayout& layout, std::uint64_t data_bytes, std::uint64_t chunk_bytes = 0) {
  return layout.header_bytes() - 8 + chunk_bytes + data_bytes + data_bytes % 2 <= kMaxRiffSize;
}

// Writes the header `h` of `layout` at the start of `fd` with the "data" chunk's header moved
// behind `chunk_bytes` of other chunks (which are written too when given).
std::error_code write_header(int fd, const WavLayout& layout,
                             const std::array<unsigned char, 68>& h, std::uint64_t chunk_bytes,
                             std::span<const unsigned char> chunks) {
  const std::uint64_t fmt_end = layout.header_bytes() - 8;
  if (const auto error = posix::write_all_at(fd, h.data(), fmt_end, 0)) {
    return error;
  }
  if (!chunks.empty()) {
    if (const auto error = posix::write_all_at(fd, chunks.data(), chunks.size(), fmt_end)) {
      return error;
    }
  }
  return posix::write_all_at(fd, h.data() + fmt_end, 8, fmt_end + chunk_bytes);
}

MediaIoError file_error(const char* action, const std::filesystem::path& path,
                        std::error_code error) {
  return MediaIoError::wav(
      fmt::format("cannot {} {}: {}", action, core::path_lossy(path), error.message()));
}

}  // namespace

bool is_direct_wav_format(std::uint16_t bits_per_sample, bool is_float) {
  return is_float ? bits_per_sample == 32
                  : (bits_per_sample == 16 || bits_per_sample == 24 || bits_per_sample == 32);
}

std::string wav_layout_problem(const WavLayout& layout, std::uint64_t samples) {
  if (layout.channels == 0) {
    return "a WAV file needs at least one channel";
  }
  if (layout.sample_rate == 0) {
    return "sample rate 0 Hz is not valid";
  }
  if (layout.block_align() > 0xFFFFu) {
    return fmt::format("{} channels of {}-bit samples do not fit the WAV block alignment field",
                       layout.channels, layout.bits_per_sample);
  }
  if (std::uint64_t{layout.sample_rate} * layout.block_align() > kMaxRiffSize) {
    return fmt::format("{} Hz with {} channels of {}-bit samples does not fit the WAV byte rate",
                       layout.sample_rate, layout.channels, layout.bits_per_sample);
  }
  if (samples % layout.channels != 0) {
    return fmt::format("{} samples are not whole frames of {} channels", samples, layout.channels);
  }
  if (!fits_riff(layout, samples * layout.bytes_per_sample())) {
    return fmt::format(
        "{} samples of {}-bit audio are too large for a WAV file (its 32-bit RIFF "
        "size would overflow)",
        samples, layout.bits_per_sample);
  }
  return {};
}

std::expected<WavFileWriter, MediaIoError> WavFileWriter::create(
    const std::filesystem::path& path, const WavLayout& layout,
    std::span<const unsigned char> chunks) {
  auto file = posix::open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!file) {
    return std::unexpected(file_error("create", path, file.error()));
  }
  const auto header = build_header(
      layout, 0, static_cast<std::uint32_t>(layout.header_bytes() - 8 + chunks.size()));
  if (const auto error = write_header(file->get(), layout, header, chunks.size(), chunks)) {
    return std::unexpected(file_error("write", path, error));
  }
  // Samples follow the header.
  if (::lseek(file->get(), static_cast<off_t>(layout.header_bytes() + chunks.size()), SEEK_SET) <
      0) {
    return std::unexpected(file_error("write", path, posix::last_error()));
  }
  return WavFileWriter(std::move(*file), path, layout, chunks.size());
}

WavFileWriter::WavFileWriter(posix::UniqueFd file, std::filesystem::path path,
                             const WavLayout& layout, std::uint64_t chunk_bytes)
    : file_(std::move(file)),
      path_(std::move(path)),
      layout_(layout),
      block_(kWavWriteBlockSamples * layout.bytes_per_sample()),
      chunk_bytes_(chunk_bytes) {}

bool WavFileWriter::has_room_for(std::size_t samples) const {
  return fits_riff(layout_, data_bytes_ + std::uint64_t{samples} * layout_.bytes_per_sample(),
                   chunk_bytes_);
}

WavFileWriter::~WavFileWriter() {
  if (file_) {
    (void)finish();
  }
}

std::expected<void, MediaIoError> WavFileWriter::write(std::span<const float> samples) {
  const std::uint32_t width = layout_.bytes_per_sample();
  if (!has_room_for(samples.size())) {
    return std::unexpected(MediaIoError::wav(
        fmt::format("{} more samples would make {} too large for a WAV file (its 32-bit RIFF size "
                    "would overflow)",
                    samples.size(), core::path_lossy(path_))));
  }
  while (!samples.empty()) {
    const std::span<const float> part =
        samples.first(std::min(samples.size(), kWavWriteBlockSamples));
    samples = samples.subspan(part.size());
    unsigned char* out = block_.data();
    if (layout_.is_float) {
      convert_f32(part, out);
    } else if (layout_.bits_per_sample == 16) {
      convert_s16(part, out);
    } else if (layout_.bits_per_sample == 24) {
      convert_s24(part, out);
    } else {
      convert_s32(part, out);
    }
    const std::size_t bytes = part.size() * width;
    if (const auto error = posix::write_all(file_.get(), out, bytes)) {
      tail_unknown_ = true;  // part of the block may have reached the file
      return std::unexpected(file_error("write", path_, error));
    }
    data_bytes_ += bytes;
  }
  return {};
}

std::expected<void, MediaIoError> WavFileWriter::finish() {
  const int fd = file_.get();
  // Everything before the samples: the header and the chunks inside it.
  const std::uint64_t header_bytes = layout_.header_bytes() + chunk_bytes_;
  // Whole frames only: a cancelled or failed write may end inside a frame.
  const std::uint64_t data_bytes = data_bytes_ - data_bytes_ % layout_.block_align();
  const std::uint64_t pad = data_bytes % 2;
  std::error_code error;
  if (data_bytes != data_bytes_ || tail_unknown_) {
    if (::ftruncate(fd, static_cast<off_t>(header_bytes + data_bytes)) != 0) {
      error = posix::last_error();
    }
  }
  if (!error && pad != 0) {
    const unsigned char zero = 0;
    error = posix::write_all_at(fd, &zero, 1, header_bytes + data_bytes);
  }
  if (!error) {
    const auto header =
        build_header(layout_, static_cast<std::uint32_t>(data_bytes),
                     static_cast<std::uint32_t>(header_bytes - 8 + data_bytes + pad));
    error = write_header(fd, layout_, header, chunk_bytes_, {});
  }
  const std::error_code close_error = file_.close();
  if (!error) {
    error = close_error;
  }
  if (error) {
    return std::unexpected(file_error("finish", path_, error));
  }
  return {};
}

}  // namespace lumetra::media
