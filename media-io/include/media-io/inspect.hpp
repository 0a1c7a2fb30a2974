// Small readers of container facts the decoding library does not give us. Each opens its own
// handle, so they may run on any number of threads at once. None of them fails: a file they
// cannot make sense of gives no result (or the fallback named below).
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

namespace lumetra::media {

// Skips up to 8 leading ID3v2 tags and leaves `file` positioned at the first byte after them;
// returns that offset (which may lie past the end of the file). Seek and read failures are
// the operating system's errors.
std::expected<std::uint64_t, std::error_code> skip_id3v2_tags(std::FILE* file);

// (bit rate in bit/s, is_vbr) of an MPEG audio Layer III stream: the first confirmed frame's
// bit rate when every counted frame has it, else the rounded mean over the counted frames
// (at most 512) with is_vbr set. Reads at most 2 MiB after the leading ID3v2 tags.
std::optional<std::pair<std::uint64_t, bool>> inspect_mp3_bitrate(
    const std::filesystem::path& path);

// The frame walk of inspect_mp3_bitrate over bytes already in memory (the stream after its
// ID3v2 tags).
std::optional<std::pair<std::uint64_t, bool>> scan_mp3_bitrate(std::span<const std::byte> bytes);

// The encoder delay and padding, in sample frames, that a LAME extension of an MP3's Xing or
// Info frame states (as LAME and FFmpeg write it): what gapless decoders trim.
struct Mp3GaplessTag {
  std::uint32_t delay = 0;
  std::uint32_t padding = 0;

  bool operator==(const Mp3GaplessTag&) const = default;
};

// The gapless tag of the first frame of an MPEG audio Layer III stream, when that frame is a
// Xing or Info frame with a LAME extension. Reads at most 64 KiB after the leading ID3v2 tags;
// none when it finds no such frame.
std::optional<Mp3GaplessTag> read_mp3_gapless_tag(const std::filesystem::path& path);

// The same over bytes already in memory (the stream after its ID3v2 tags).
std::optional<Mp3GaplessTag> scan_mp3_gapless_tag(std::span<const std::byte> bytes);

// Total payload bytes of the top-level "mdat" boxes of an MP4 file; absent when there is none
// or it holds nothing.
std::optional<std::uint64_t> read_mp4_mdat_bytes(const std::filesystem::path& path);

// Bytes of FLAC audio: the file size minus everything up to the end of the last metadata
// block (ID3v2 tags and the "fLaC" marker included). `file_size` is returned whenever the
// file is not FLAC, its block chain is broken or cannot be read.
std::uint64_t flac_audio_size(const std::filesystem::path& path, std::uint64_t file_size);

}  // namespace lumetra::media
