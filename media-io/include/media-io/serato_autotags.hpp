// Serato's "Serato Autotags" object: the BPM, auto-gain and gain (dB) Serato stores inside a
// track. Once Lumetra has changed the level the stored auto-gain is stale (Serato would apply
// it to the new file), so no output keeps the object; Serato writes it again when it analyses
// the file.
//
// Where it lives: an ID3v2 GEOB frame described "Serato Autotags" (MP3, and the ID3 chunk of
// AIFF and WAV); the Vorbis comment SERATO_AUTOGAIN (FLAC) and the MP4 freeform item
// "----:com.serato.dj:autgain", both holding the Base64 (without padding) of
// "application/octet-stream" NUL NUL "Serato Autotags" NUL followed by the body. The body is
// the bytes 0x01 0x01, then three NUL-terminated ASCII decimals: BPM, auto-gain, gain in dB.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace lumetra::media {

inline constexpr std::string_view kSeratoAutotagsDescription = "Serato Autotags";
inline constexpr std::string_view kSeratoAutogainVorbisKey = "SERATO_AUTOGAIN";

struct SeratoAutotags {
  double bpm = 0.0;
  double auto_gain_db = 0.0;
  double gain_db = 0.0;
};

// The three numbers of an object body; nothing when it is not one.
std::optional<SeratoAutotags> parse_serato_autotags_body(std::span<const std::byte> body);

// The bytes of Base64 text with or without padding; white space (Serato breaks long payloads
// into lines) is skipped. Nothing for any other character or a dangling single character.
std::optional<std::vector<std::byte>> decode_base64(std::string_view text);

// The body inside the decoded Base64 payload of the FLAC and MP4 forms; nothing when the
// payload does not carry a "Serato Autotags" object.
std::optional<std::span<const std::byte>> serato_autotags_payload_body(
    std::span<const std::byte> payload);

// The auto-gain of the first "Serato Autotags" GEOB frame of the ID3v2 tag at the start of
// `tag`, if any.
std::optional<SeratoAutotags> find_serato_autotags_in_id3v2(std::span<const std::byte> tag);

// Removes every GEOB frame described "Serato Autotags" from the ID3v2 tag at the start of `tag`,
// in place (remove_id3v2_frames, media-io/id3v2.hpp): the frames after it move up and the freed
// bytes become padding at the end, so the tag keeps its size and every other frame stays
// byte-identical. A tag that cannot be walked or is unsynchronised as a whole is left alone, as
// are compressed or encrypted frames. Returns how many frames were removed.
std::size_t remove_serato_autotags_from_id3v2(std::span<std::byte> tag);

}  // namespace lumetra::media
