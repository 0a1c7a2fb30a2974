// Whether the written output has the format its plan promises: the codec family the
// destination's extension (and, for M4A, the source's codec) calls for, the source's sample rate
// and channel count, and for PCM and lossless outputs the bit depth that keeps the source's
// resolution. A mismatch means the encoder wrote something else than was asked for: the output
// is not committed. Private to the processor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "media-io/probe.hpp"

namespace lumetra::processor::detail {

// The format facts that are compared.
struct AudioFormat {
  std::string codec_family;  // "PCM", "FLAC", "ALAC", "AAC", "MP3" or the codec's own name
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::optional<std::uint16_t> bit_depth;  // PCM and lossless only
  bool is_float = false;
};

// What the plan promises for an output named with `extension` (lower case) from a source
// encoded as `source`.
AudioFormat planned_format(const std::string& extension, const media::SourceEncoding& source,
                           std::uint32_t sample_rate, std::uint16_t channels);

// The format of the file at `path` as its decoder reports it; absent when it cannot be opened.
std::optional<AudioFormat> written_format(const std::filesystem::path& path);

// "" when `written` is what was `planned`, else every difference, naming both values: "sample
// rate 22050 Hz, planned 96000 Hz; ...".
std::string format_mismatch(const AudioFormat& planned, const AudioFormat& written);

// The verification failure of an output at `path` whose format is not the planned one, naming
// every difference (`extension` in any letter case; "Output format does not match the plan: sample
// rate 22050 Hz, planned 96000 Hz"); nothing when it matches.
std::optional<std::string> output_format_failure(const std::filesystem::path& path,
                                                 const std::string& extension,
                                                 const media::SourceEncoding& source,
                                                 std::uint32_t sample_rate, std::uint16_t channels);

}  // namespace lumetra::processor::detail
