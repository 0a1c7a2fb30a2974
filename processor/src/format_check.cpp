/*
 * Compares the format a destination calls for with the one its written file turns out to have, and
 * puts the differences into words. The planned side is derived from the extension and the source's
 * encoding, the written side from opening the file again; both are reduced to the same
 * AudioFormat, so the comparison goes field by field. An empty text or an absent value means that
 * they agree.
 */
#include "format_check.hpp"

#include <fmt/format.h>

#include <cctype>
#include <vector>

#include "audio-core/text.hpp"
#include "media-io/decoder.hpp"

namespace lumetra::processor::detail {
namespace {

// Brings codec names to the spelling planned_format uses: "pcm_s24le" becomes "PCM" and "flac"
// becomes "FLAC". Any other name is returned unchanged.
std::string family_of_codec(const std::string& codec) {
  if (codec.starts_with("pcm_")) {
    return "PCM";
  }
  for (const char* known : {"flac", "alac", "aac", "mp3"}) {
    if (core::equals_ignoring_ascii_case(codec, known)) {
      std::string upper = known;
      for (char& c : upper) {
        // The cast to unsigned char is needed because std::toupper is undefined for negative
        // values, which a plain char may hold.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      return upper;
    }
  }
  return codec;
}

// Gives "24-bit", "32-bit float" or, without a depth, "unknown".
std::string depth_text(const AudioFormat& format) {
  if (!format.bit_depth) {
    return "unknown";
  }
  return fmt::format("{}-bit{}", *format.bit_depth, format.is_float ? " float" : "");
}

}  // namespace

// The extension is compared as it stands, so it must already be in lower case: "WAV" would miss
// every branch and become a codec family of its own.
AudioFormat planned_format(const std::string& extension, const media::SourceEncoding& source,
                           std::uint32_t sample_rate, std::uint16_t channels) {
  AudioFormat planned;
  planned.sample_rate = sample_rate;
  planned.channels = channels;
  // A source that states no depth, as a lossy one may, is planned as 16 bits where the output has
  // a depth at all.
  const std::uint16_t depth = source.bit_depth.value_or(16);
  if (extension == "wav" || extension == "aiff" || extension == "aif") {
    // The source's resolution, rounded up to a depth PCM is written in.
    planned.codec_family = "PCM";
    // A float source stays float and is planned at 32 bits, whatever its own depth.
    planned.is_float = source.is_float;
    planned.bit_depth = source.is_float ? 32 : depth < 24 ? 16 : depth < 32 ? 24 : 32;
  } else if (extension == "flac" ||
             (extension == "m4a" && core::equals_ignoring_ascii_case(source.codec, "alac"))) {
    // Lossless codecs take 16 or 24 bits.
    planned.codec_family = extension == "flac" ? "FLAC" : "ALAC";
    // `is_float` stays false here, so a 32-bit float source is planned as 24-bit integer. An M4A
    // output gets here only from an ALAC source; from a FLAC source it is planned as AAC below.
    planned.bit_depth = depth >= 24 || source.is_float ? 24 : 16;
  } else if (extension == "m4a" || extension == "aac") {
    // No bit depth is set for AAC or MP3, which makes format_mismatch skip the depth comparison.
    planned.codec_family = "AAC";
  } else if (extension == "mp3") {
    planned.codec_family = "MP3";
  } else {
    // For an unlisted extension the check passes only if the written codec's name equals the
    // extension.
    planned.codec_family = extension;
  }
  return planned;
}

std::optional<AudioFormat> written_format(const std::filesystem::path& path) {
  auto decoder = media::AudioStreamDecoder::open(path);
  if (!decoder) {
    return std::nullopt;
  }
  // The probe is given the decoder opened above; rate and channels then come from that decoder,
  // codec and depth from the probe.
  const media::SourceEncoding encoding = media::probe_source_encoding_with_decoder(path, *decoder);
  return AudioFormat{.codec_family = family_of_codec(encoding.codec),
                     .sample_rate = decoder->sample_rate(),
                     .channels = decoder->channels(),
                     .bit_depth = encoding.bit_depth,
                     .is_float = encoding.is_float};
}

std::string format_mismatch(const AudioFormat& planned, const AudioFormat& written) {
  std::vector<std::string> differences;
  if (written.codec_family != planned.codec_family) {
    differences.push_back(
        fmt::format("codec {}, planned {}", written.codec_family, planned.codec_family));
  }
  if (written.sample_rate != planned.sample_rate) {
    differences.push_back(
        fmt::format("sample rate {} Hz, planned {} Hz", written.sample_rate, planned.sample_rate));
  }
  if (written.channels != planned.channels) {
    differences.push_back(
        fmt::format("channels {}, planned {}", written.channels, planned.channels));
  }
  // Bit depths are promised only where the codec keeps every bit.
  if (planned.bit_depth && written.codec_family == planned.codec_family &&
      (written.bit_depth != planned.bit_depth || written.is_float != planned.is_float)) {
    // Reached only within the same codec family, since another codec is already reported above.
    // Equal depths still differ if one is float: "bit depth 32-bit, planned 32-bit float". A depth
    // the written file does not state also counts as a difference.
    differences.push_back(
        fmt::format("bit depth {}, planned {}", depth_text(written), depth_text(planned)));
  }
  std::string text;
  for (const std::string& difference : differences) {
    text += (text.empty() ? "" : "; ") + difference;
  }
  return text;
}

std::optional<std::string> output_format_failure(const std::filesystem::path& path,
                                                 const std::string& extension,
                                                 const media::SourceEncoding& source,
                                                 std::uint32_t sample_rate,
                                                 std::uint16_t channels) {
  const auto written = written_format(path);
  // A file that cannot be opened again counts as a failure, not as a check left out.
  if (!written) {
    return "Output format could not be read";
  }
  const std::string mismatch = format_mismatch(
      planned_format(core::ascii_lower(extension), source, sample_rate, channels), *written);
  if (mismatch.empty()) {
    return std::nullopt;
  }
  return "Output format does not match the plan: " + mismatch;
}

}  // namespace lumetra::processor::detail
