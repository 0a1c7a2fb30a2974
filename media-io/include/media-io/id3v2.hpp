// ID3v2 tags (2.2, 2.3, 2.4) read frame by frame, and frames removed from a tag in place. The one
// ID3 walker of the project: the Serato and ReplayGain surgery, the restoring of a source's tag in
// an encoded output and the comparison of source and output tags all read frames through it.
//
// Frame sizes are read the way tolerant readers read them: syncsafe in ID3v2.4, and when the
// syncsafe sizes do not walk the frames to the padding (or the end of the tag), the plain 32-bit
// sizes that old iTunes versions wrote. A tag neither reading walks is not read at all: the
// caller gets the reason, and surgery never writes into a tag it could not walk.
//
// All functions are stateless and may run on any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lumetra::media {

struct Id3v2Frame {
  std::string id;           // "TIT2"; three characters in an ID3v2.2 tag ("TT2")
  std::size_t offset = 0;   // of the frame header within the tag's bytes
  std::size_t length = 0;   // header and stored body
  std::uint16_t flags = 0;  // status and format flag bytes (none in ID3v2.2)
  std::uint8_t major = 0;   // of the tag it belongs to
  // The body as a reader sees it: unsynchronisation undone; compressed or encrypted bodies stay
  // as stored (`transformed`).
  std::vector<std::byte> content;
  bool transformed = false;
};

struct Id3v2Tag {
  std::uint8_t major = 0;  // 2, 3 or 4
  std::uint8_t flags = 0;
  std::size_t length = 0;      // header, extended header, frames, padding and footer
  std::size_t frames_end = 0;  // where the frames stop: padding, the footer or the tag's end
  bool plain_sizes = false;    // an ID3v2.4 tag whose frame sizes are plain 32-bit numbers
  // Offsets and lengths are positions in the stored bytes, so frames can be cut out in place.
  // False for a tag unsynchronised as a whole in ID3v2.2/2.3, whose frames are walked in the
  // decoded bytes.
  bool in_place = true;
  std::vector<Id3v2Frame> frames;
};

// The length of the tag at the start of `bytes` (header, declared size, footer) from its header
// alone; nothing when `bytes` does not start with an ID3v2 header.
std::optional<std::size_t> id3v2_header_length(std::span<const std::byte> bytes);

// The tag at the start of `bytes`, its frames in order (duplicates included). Errors name why it
// cannot be walked: not a tag, an unknown version, a tag longer than the bytes, an extended
// header that does not fit, or frame sizes that walk the frames neither as syncsafe nor as plain
// numbers.
std::expected<Id3v2Tag, std::string> read_id3v2_tag(std::span<const std::byte> bytes);

// The frame's identifying text, UTF-8: the description of TXXX, WXXX, GEOB, COMM, USLT and APIC
// (COMM and USLT with their language first, "eng/"), the owner of PRIV and UFID, the e-mail of
// POPM, the identification of RVA2; nothing for other frames or a body that cannot be read.
std::optional<std::string> id3v2_frame_description(const Id3v2Frame& frame);

// The frame's content after the bytes its format flags put in front of the body (group
// identifier, data length indicator); empty for a compressed or encrypted frame.
std::span<const std::byte> id3v2_frame_payload(const Id3v2Frame& frame);

// How a frame is named in messages: its id and, when it has one, its description in quotes
// (GEOB "Serato Markers2").
std::string id3v2_frame_name(const Id3v2Frame& frame);

// Removes, in place, every frame `doomed` picks from the tag at the start of `tag`: later frames
// move up over it and the freed bytes become zero padding at the end, so the tag keeps its length
// and every other frame stays byte-identical. A tag with a footer gives the footer's bytes to the
// padding (the footer flag is cleared and the size grows by 10, as the standard allows no padding
// before a footer). Compressed or encrypted frames are offered to `doomed` with their stored
// bodies. Returns the frames removed (none: the bytes are untouched); an error, with the bytes
// untouched, when the tag cannot be walked or is unsynchronised as a whole in ID3v2.2/2.3.
std::expected<std::vector<Id3v2Frame>, std::string> remove_id3v2_frames(
    std::span<std::byte> tag, const std::function<bool(const Id3v2Frame&)>& doomed);

}  // namespace lumetra::media
