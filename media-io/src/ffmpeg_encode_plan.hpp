// What the external encoder asks FFmpeg to do for one output: the attempts, in order, and the
// argument list of each. Private to media-io.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media-io/probe.hpp"

namespace lumetra::media {

// Packets FFmpeg may queue from its raw input (1024 frames each) while it encodes.
inline constexpr int kEncoderInputQueuePackets = 512;

// The picture codec of an attempt that leaves the source's cover picture out.
inline constexpr std::string_view kNoPicture = "none";

// One try at an output: the AAC encoder (used by AAC outputs only) and the codec for the cover
// picture, "copy", "mjpeg" (for pictures the output container cannot take as they are) or
// kNoPicture (for a picture FFmpeg can neither copy nor convert, such as a damaged one).
struct EncodeAttempt {
  std::string aac_encoder;
  std::string picture_codec;

  bool operator==(const EncodeAttempt&) const = default;
};

// Whether `extension` (lower-cased) means AAC audio: "aac", or "m4a" unless the source is ALAC
// (which stays lossless).
bool is_aac_output(std::string_view extension, const SourceEncoding& source);

// `preferred` (detect_preferred_aac_encoder), or "aac" when it is "aac_mf" and the audio is
// outside what Media Foundation encodes (44.1 or 48 kHz, at most two channels).
std::string aac_encoder_for(std::string_view preferred, std::uint32_t sample_rate,
                            std::uint16_t channels);

// The attempts, in order: (encoder, copy); (encoder, mjpeg) and (encoder, kNoPicture) when the
// source gives a cover to convert (it is available and the output is not raw AAC, which takes no
// picture); then, for an AAC output whose encoder is not FFmpeg's own "aac", the same again with
// "aac".
std::vector<EncodeAttempt> plan_encode_attempts(std::string_view extension, bool aac_output,
                                                std::string_view aac_encoder,
                                                bool source_available);

// One output to encode.
struct EncodeTarget {
  std::filesystem::path output;                 // absolute
  std::optional<std::filesystem::path> source;  // absolute; set when tags come from it
  std::string extension;                        // lower-cased, one FFmpeg writes
  std::uint16_t channels = 2;
  std::uint32_t sample_rate = 44100;
  SourceEncoding source_encoding;
  bool neutralize_replaygain = false;
  // An MP3 output whose source has no Xing/Info frame with LAME's delay and padding gets none
  // either (its samples are shaped with shaped_for_untrimmed_decoding): a decoder that trims
  // nothing then plays both alike.
  bool untagged_mp3 = false;
};

// The FFmpeg arguments (after argv[0]) of one attempt: raw float32 input from the pipe; the
// source as a second input for tags and cover; the codec arguments of the extension; blanked
// ReplayGain tags when asked; the output. A kNoPicture attempt maps the source's tags only. Files
// are named as "file:" URLs of absolute paths, so no name can read as an option or another
// protocol, and each input and the output allow only the one protocol they need ("pipe" or "file").
std::vector<std::string> build_encode_attempt_args(const EncodeTarget& target,
                                                   const EncodeAttempt& attempt);

}  // namespace lumetra::media
