// Facts about an audio file: the SourceFile record of the library, how the file is encoded,
// and its content fingerprint. Every function opens its own handles, so any number may run
// at once on different threads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "audio-core/cancellation.hpp"
#include "audio-core/records.hpp"
#include "media-io/decoder.hpp"
#include "media-io/error.hpp"

namespace lumetra::media {

// How a file is encoded, as the writer and the encoder argument builders need it.
struct SourceEncoding {
  std::optional<std::uint64_t> bitrate_bps;
  // FFmpeg's codec name ("pcm_s24le", "flac", "mp3", "aac", …) or "unknown".
  std::string codec = "unknown";
  // Bits per sample; only for PCM-like and lossless codecs.
  std::optional<std::uint16_t> bit_depth;
  bool is_float = false;  // floating-point PCM
  bool is_vbr = false;    // MPEG audio whose frames do not all have the same bit rate

  bool operator==(const SourceEncoding&) const = default;
};

// The SourceFile record for `path`: identity, fingerprint, container, codec, duration, sample
// rate, channels, bit depth and bit rate. Tags and the cached analysis are left empty for the
// caller. Reads the whole file once (for the fingerprint), unless the caller already has the
// file's fingerprint (`known_fingerprint`, from a read of the same content). Errors: Io for
// file-system failures, otherwise the decoder's open error unchanged.
std::expected<core::SourceFile, MediaIoError> probe_file(
    const std::filesystem::path& path,
    std::optional<std::string_view> known_fingerprint = std::nullopt);

// Lower-case hexadecimal SHA-256 of the whole file (64 characters), read in 64 KiB blocks.
// Open and read failures are the operating system's errors, unchanged. `cancel` (may be null)
// is read before every block; a raised flag ends with std::errc::operation_canceled.
std::expected<std::string, std::error_code> compute_file_fingerprint(
    const std::filesystem::path& path, const core::CancellationFlag* cancel = nullptr);

// The encoding of `path`, whose decoder is already open; the extension, file size and
// duration are found here (0 when unknown). Never fails: missing facts are absent fields.
SourceEncoding probe_source_encoding_with_decoder(const std::filesystem::path& path,
                                                  const AudioStreamDecoder& decoder);

// The same with the facts the caller already has: `extension` lower-cased (or "unknown"),
// `file_size` in bytes (0 when unknown), `duration_seconds` (0 when unknown).
SourceEncoding probe_source_encoding_with_context(const std::filesystem::path& path,
                                                  const AudioStreamDecoder& decoder,
                                                  std::string_view extension,
                                                  std::uint64_t file_size, double duration_seconds);

// The lower-cased extension of `path` without its dot; "unknown" when there is none or it is
// not valid UTF-8.
std::string container_of(const std::filesystem::path& path);

}  // namespace lumetra::media
