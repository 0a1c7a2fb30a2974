/*
 * Decodes MPEG Layer III frame headers and measures ID3v2 tags from bytes the caller has already
 * read; it does no I/O and keeps no state. The frame parser rejects headers it cannot size and
 * fills in the fields from which the side-info size follows. Tag skipping repeats the single-tag
 * measurement to find the offset behind leading tags.
 */
#include "media-io/mpeg_header.hpp"

#include <array>

namespace lumetra::media {
namespace {

// Indexed by the 4-bit bitrate field. The parser rejects 0 and 15, so the zero entry only keeps
// the indexes aligned.
constexpr std::array<std::uint32_t, 15> kMpeg1Kbps = {0,   32,  40,  48,  56,  64,  80, 96,
                                                      112, 128, 160, 192, 224, 256, 320};
constexpr std::array<std::uint32_t, 15> kMpeg2Kbps = {0,  8,  16, 24,  32,  40,  48, 56,
                                                      64, 80, 96, 112, 128, 144, 160};
constexpr std::array<std::uint32_t, 3> kMpeg1Rates = {44100, 48000, 32000};
constexpr std::array<std::uint32_t, 3> kMpeg2Rates = {22050, 24000, 16000};
constexpr std::array<std::uint32_t, 3> kMpeg25Rates = {11025, 12000, 8000};

// The ID3v2 rule allows at most this many tags in a row.
constexpr int kMaxId3v2Tags = 8;

std::uint8_t byte_at(std::span<const std::byte> bytes, std::size_t i) {
  return static_cast<std::uint8_t>(bytes[i]);
}

}  // namespace

std::size_t MpegFrameHeader::side_info_size() const {
  if (version == MpegVersion::Mpeg1) {
    return is_single_channel() ? 17 : 32;
  }
  return is_single_channel() ? 9 : 17;
}

std::optional<MpegFrameHeader> parse_mpeg_layer3_header(std::span<const std::byte> bytes) {
  if (bytes.size() < 4) {
    return std::nullopt;
  }
  const std::uint8_t b0 = byte_at(bytes, 0);
  const std::uint8_t b1 = byte_at(bytes, 1);
  const std::uint8_t b2 = byte_at(bytes, 2);
  const std::uint8_t b3 = byte_at(bytes, 3);
  if (b0 != 0xFF || (b1 & 0xE0) != 0xE0) {
    return std::nullopt;
  }
  const std::uint8_t version_bits = (b1 >> 3) & 0x03;
  const std::uint8_t layer_bits = (b1 >> 1) & 0x03;
  const std::uint8_t bitrate_index = b2 >> 4;
  const std::uint8_t rate_index = (b2 >> 2) & 0x03;
  // Refuses the reserved version, layers other than III, free-format or invalid bitrates, and the
  // rate index that would overrun the three-entry tables.
  if (version_bits == 1 || layer_bits != 0x01 || bitrate_index == 0 || bitrate_index == 15 ||
      rate_index == 3) {
    return std::nullopt;
  }
  MpegFrameHeader header;
  // Relies on the enum's values being the raw version bits.
  header.version = static_cast<MpegVersion>(version_bits);
  // The bit is inverted: 0 means a CRC is present.
  header.has_crc = (b1 & 0x01) == 0;
  const bool mpeg1 = header.version == MpegVersion::Mpeg1;
  header.bitrate_kbps = mpeg1 ? kMpeg1Kbps[bitrate_index] : kMpeg2Kbps[bitrate_index];
  header.sample_rate = mpeg1                                  ? kMpeg1Rates[rate_index]
                       : header.version == MpegVersion::Mpeg2 ? kMpeg2Rates[rate_index]
                                                              : kMpeg25Rates[rate_index];
  header.padding = (b2 & 0x02) != 0;
  header.channel_mode = b3 >> 6;
  // Bytes per frame are samples / 8 * 1000 * kbps / rate, with 1152 samples for MPEG-1 and 576
  // otherwise. 128 kbps at 44100 Hz gives 417 after integer division, 418 with padding.
  const std::uint32_t coefficient = mpeg1 ? 144000 : 72000;
  header.frame_length =
      coefficient * header.bitrate_kbps / header.sample_rate + (header.padding ? 1 : 0);
  if (header.frame_length < 4) {
    return std::nullopt;
  }
  return header;
}

std::optional<std::uint64_t> id3v2_tag_length(std::span<const std::byte> bytes) {
  if (bytes.size() < 10 || byte_at(bytes, 0) != 'I' || byte_at(bytes, 1) != 'D' ||
      byte_at(bytes, 2) != '3') {
    return std::nullopt;
  }
  std::uint64_t size = 0;
  // Each size byte carries 7 bits: 00 00 02 01 is 2 * 128 + 1 = 257.
  for (std::size_t i = 6; i < 10; ++i) {
    size = (size << 7) | (byte_at(bytes, i) & 0x7F);
  }
  const bool has_footer = (byte_at(bytes, 5) & 0x10) != 0;
  // The stored size leaves out the 10-byte header and the optional 10-byte footer.
  return 10 + size + (has_footer ? 10 : 0);
}

std::uint64_t skip_id3v2_tags(std::span<const std::byte> bytes) {
  std::uint64_t offset = 0;
  for (int i = 0; i < kMaxId3v2Tags && offset < bytes.size(); ++i) {
    const auto length = id3v2_tag_length(bytes.subspan(offset));
    if (!length) {
      break;
    }
    offset += *length;
  }
  // May exceed the span's size when a tag continues past the bytes given.
  return offset;
}

}  // namespace lumetra::media
