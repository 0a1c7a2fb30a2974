// MPEG audio Layer III frame headers and leading ID3v2 tags, parsed from bytes in memory.
// Shared by the bit-rate inspection of the probe and the lossless MP3 frame gain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace lumetra::media {

// The two-bit version field's values; 1 is reserved and never parsed.
enum class MpegVersion : std::uint8_t { Mpeg25 = 0, Mpeg2 = 2, Mpeg1 = 3 };

inline constexpr std::uint8_t kMpegSingleChannel = 3;

// One valid Layer III frame header (four bytes, most significant bit first).
struct MpegFrameHeader {
  MpegVersion version = MpegVersion::Mpeg1;
  bool has_crc = false;  // protection bit 0: a 16-bit CRC follows the header
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t sample_rate = 0;  // Hz
  bool padding = false;
  std::uint8_t channel_mode = 0;   // 3 = single channel
  std::uint32_t frame_length = 0;  // bytes, header included; at least 4

  bool is_single_channel() const { return channel_mode == kMpegSingleChannel; }
  std::uint64_t bitrate_bps() const { return std::uint64_t{bitrate_kbps} * 1000; }
  // The side information starts after the header and the CRC, if any.
  std::size_t side_info_offset() const { return has_crc ? 6 : 4; }
  // MPEG-1: 17 bytes (single channel) or 32; MPEG-2 and MPEG-2.5: 9 or 17.
  std::size_t side_info_size() const;
  bool operator==(const MpegFrameHeader&) const = default;
};

// Parses the first four bytes. Absent when fewer are given or the header is not a valid
// Layer III header: no sync, reserved version, another layer, free-format or bad bit-rate
// index, reserved sample-rate index, or a computed frame length below 4.
std::optional<MpegFrameHeader> parse_mpeg_layer3_header(std::span<const std::byte> bytes);

// The length of the ID3v2 tag starting at the first byte (10-byte header + synchsafe size,
// + 10 for a footer); absent when fewer than 10 bytes are given or they do not begin "ID3".
std::optional<std::uint64_t> id3v2_tag_length(std::span<const std::byte> bytes);

// The offset after up to 8 consecutive leading ID3v2 tags; may lie past the end of `bytes`
// when a tag declares more than there is.
std::uint64_t skip_id3v2_tags(std::span<const std::byte> bytes);

}  // namespace lumetra::media
