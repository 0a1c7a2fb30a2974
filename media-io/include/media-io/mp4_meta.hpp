// Keeps the custom tags of an M4A source in an M4A output that FFmpeg has just written.
//
// FFmpeg copies the common iTunes-style items but drops freeform ("----") items, unusual
// four-character items and QuickTime "mdta" metadata. preserve_m4a_custom_metadata_tags copies
// those from the source's "moov" box into the output's, rewrites the output with the new moov
// and moves every chunk offset that the size change shifts. Items FFmpeg wrote are never
// changed, except that ReplayGain items can be removed. The audio bytes are never touched.
//
// Every parser here reads outside bytes: all reads are bounds-checked and a malformed box ends
// the call with an Unsupported error, never a read outside the given bytes.
//
// Box layout (all integers big-endian): 4-byte size (0 = to the end of the parent, 1 = a
// 64-bit size follows the type), 4-byte type, optional 8-byte size, payload. "Full boxes"
// ("meta", "keys", "mean", "name", "hdlr", "stco", "co64") begin their payload with 1 byte
// version and 3 bytes flags.
//
// All functions are stateless and may run on any number of threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio-core/cancellation.hpp"
#include "media-io/error.hpp"

namespace lumetra::media {

// A four-character box type as its big-endian number ("moov" → 0x6D6F6F76).
using Mp4FourCc = std::uint32_t;

consteval Mp4FourCc mp4_fourcc(const char (&code)[5]) {
  return (Mp4FourCc{static_cast<unsigned char>(code[0])} << 24) |
         (Mp4FourCc{static_cast<unsigned char>(code[1])} << 16) |
         (Mp4FourCc{static_cast<unsigned char>(code[2])} << 8) |
         Mp4FourCc{static_cast<unsigned char>(code[3])};
}

// Moov boxes larger than this are refused, so a hostile file cannot make us hold gigabytes.
inline constexpr std::uint64_t kMp4MoovSizeLimit = 64ull * 1024 * 1024;

// A byte range [start, end) of a buffer.
struct Mp4Range {
  std::size_t start = 0;
  std::size_t end = 0;

  bool operator==(const Mp4Range&) const = default;
};

// One box found by parse_slice_box; offsets index the buffer that was parsed.
struct Mp4Box {
  std::size_t start = 0;          // first byte of the size field
  std::size_t header_length = 8;  // 8, or 16 with a 64-bit size
  std::size_t end = 0;            // one past the last byte
  Mp4FourCc type = 0;
  bool runs_to_end = false;  // size field 0: the box ends where its parent ends

  std::size_t payload_start() const { return start + header_length; }
  Mp4Range payload() const { return {payload_start(), end}; }
  // An 8-byte header with a real size: the only kind whose size we rewrite.
  bool has_plain_header() const { return header_length == 8 && !runs_to_end; }

  bool operator==(const Mp4Box&) const = default;
};

// The box that starts at `parent.start` and must end by `parent.end`. Errors: "Truncated MP4 box
// header", "Invalid MP4 box size (2..8)", "Truncated 64-bit MP4 box header", "Invalid 64-bit MP4
// box size (< 16)", "MP4 box extends beyond parent bounds", "64-bit MP4 box extends beyond
// parent bounds". A `parent` outside `bytes` is refused as extending beyond parent bounds.
std::expected<Mp4Box, MediaIoError> parse_slice_box(std::span<const std::byte> bytes,
                                                    Mp4Range parent);

// The first child of `type` among the boxes that tile `parent`; the walk stops after a child
// that runs to the end. Errors: those of parse_slice_box for any child before the match.
std::expected<std::optional<Mp4Box>, MediaIoError> find_slice_child_box(
    std::span<const std::byte> bytes, Mp4Range parent, Mp4FourCc type);

// The top-level "moov" box of a file, read whole.
struct Mp4MoovInfo {
  std::uint64_t offset = 0;  // file offset of the box
  std::uint64_t header_length = 8;
  std::uint64_t size = 0;  // whole box, header included
  Mp4FourCc type = mp4_fourcc("moov");
  bool runs_to_end = false;
  std::vector<std::byte> bytes;  // the whole box; bytes.size() == size
};

// Finds and reads the first top-level "moov" box of `path`.
//
// `required` false (a source): a file of 7 bytes or less, one whose first box is not "ftyp",
// "moov", "mdat", "free", "skip" or "wide", one whose top-level boxes are damaged, or one
// without a moov gives no moov. `required` true (an output): damaged top-level boxes are
// errors ("Overflow in 64-bit MP4 box header offset", "Truncated 64-bit top-level MP4 box
// header", "Invalid 64-bit MP4 box size (< 16)", "Invalid MP4 box size (< 8)", "MP4 box extends
// past EOF", "MP4 box end offset overflowed u64") and a missing moov is "Destination M4A
// missing top-level moov box".
//
// Either way a moov with a 64-bit or open-ended size is "Unsupported 64-bit or open-ended MP4
// moov box", and one larger than kMp4MoovSizeLimit is "MP4 moov box (<size> bytes) exceeds 64
// MiB safety limit". Open and read failures are Io.
std::expected<std::optional<Mp4MoovInfo>, MediaIoError> read_moov_from_file(
    const std::filesystem::path& path, bool required);

// The output moov with the source's custom iTunes items added to its moov/udta/meta/ilst.
//
// Output items stay as they are and in their order, except that freeform items whose mean or
// name contains "replaygain" (ASCII case ignored) are removed when `neutralize_replaygain` is
// set, and Serato's stale auto-gain and overview items ("----:com.serato.dj:autgain",
// "…:overview"; media-io/tag_items.hpp) always. Then come the source's items, byte for byte and
// in their order, except those same items, "covr" and the
// encoding-tool item (0xA9 "too"); freeform items whose (mean, name) the output already has;
// other items whose type the output already has; ReplayGain freeform items when neutralising.
// A source whose udta/meta has the "mdta" handler contributes nothing here (see
// extract_mdta_user_meta_box). Missing udta, meta or ilst boxes are created (a new meta gets
// build_mdir_hdlr_box). Sizes of ilst, meta, udta and moov are rewritten as 32-bit fields.
//
// Returns the output moov unchanged when nothing was copied or removed. Both moovs are whole
// boxes; the output moov must have a plain 8-byte header ("Unsupported 64-bit or open-ended MP4
// moov box") and only its first `size` bytes count.
std::expected<std::vector<std::byte>, MediaIoError> merge_udta_ilst_into_moov(
    std::span<const std::byte> source_moov, std::span<const std::byte> output_moov,
    bool neutralize_replaygain);

// The source's QuickTime "mdta" metadata as one complete "meta" box, ready to append to a moov
// that has no moov-level meta of its own: the first moov-level meta with the "mdta" handler,
// else the first such meta in the first udta. None when there is no such meta or all of its
// keys are "encoder", "com.apple.quicktime.encoder" or (when neutralising) ReplayGain names.
// When neutralising removes keys, the meta is rebuilt with the remaining keys renumbered from 1
// and the items of the removed keys dropped; otherwise it is the source's box unchanged.
std::expected<std::optional<std::vector<std::byte>>, MediaIoError> extract_mdta_user_meta_box(
    std::span<const std::byte> source_moov, bool neutralize_replaygain);

// Adds `delta` to every chunk offset of at least `threshold` in the "stco" and "co64" boxes of
// moov/trak/mdia/minf/stbl, editing `moov` in place. `range` is the span of the moov's children
// ({8, moov.size()} for a moov with an 8-byte header). After a moov rewrite, `threshold` is the
// old moov's end offset in the file and `delta` the new size minus the old, so only data
// stored after the moov moves. On error `moov` may be partly edited.
std::expected<void, MediaIoError> shift_mp4_chunk_offsets_after(std::span<std::byte> moov,
                                                                Mp4Range range,
                                                                std::uint64_t threshold,
                                                                std::int64_t delta);

// Copies the custom tags of the M4A `source` into the M4A `output` in place (through a
// temporary file ".mp4meta.tmp.XXXXXX.m4a" beside the output that is renamed over it and
// removed on every error and on cancellation). Does nothing when the source's metadata cannot
// be read, when both paths name the same file, when the source has no moov (a WAV file, say)
// or when there is nothing to copy or remove: the output is then not rewritten at all.
//
// `cancel` (may be null) is read before each whole-file step and once per 64 KiB streamed; a
// raised flag ends the call with Cancelled. Any error or cancellation leaves the output exactly
// as it was. Runs on the caller's thread.
std::expected<void, MediaIoError> preserve_m4a_custom_metadata_tags(
    const std::filesystem::path& source, const std::filesystem::path& output,
    bool neutralize_replaygain, const core::CancellationFlag* cancel);

// --- Gapless information -----------------------------------------------------------------

// The timeline of an MP4's audio track in sample frames: the encoder's priming before the audio,
// the audio's length and the padding after it, up to the end of the last coded frame.
struct Mp4AudioTimeline {
  std::uint64_t priming = 0;
  std::uint64_t frames = 0;
  std::uint64_t padding = 0;

  bool operator==(const Mp4AudioTimeline&) const = default;
};

// The timeline of the first sound track ("soun" handler) of `moov`, from its edit list (the first
// edit that plays media: its media time is the priming, its duration the length), its media and
// movie time scales and its sample table (coded frames × the first frame's duration). None when
// the track has no such edit or its time scales are 0. Errors: those of the box walk,
// "Truncated MP4 timeline box" for an mvhd, mdhd, elst or stts too short for its fields.
std::expected<std::optional<Mp4AudioTimeline>, MediaIoError> read_mp4_audio_timeline(
    std::span<const std::byte> moov);

// iTunes' text for `timeline`: " 00000000 PRIMING PADDING LENGTH" (8, 8 and 16 upper-case hex
// digits) and eight more fields of zeros.
std::string itunes_gapless_text(const Mp4AudioTimeline& timeline);

// `output_moov` with `text` as its "----:com.apple.iTunes:iTunSMPB" item, replacing any it had;
// its other items stay as they are.
std::expected<std::vector<std::byte>, MediaIoError> set_itunes_gapless_item(
    std::span<const std::byte> output_moov, std::string_view text);

// Writes the iTunSMPB item of the M4A `output`'s audio timeline (read_mp4_audio_timeline) into it
// in place, as preserve_m4a_custom_metadata_tags rewrites a file; does nothing when the track
// states no timeline. `cancel` as there.
std::expected<void, MediaIoError> write_m4a_gapless_item(const std::filesystem::path& output,
                                                         const core::CancellationFlag* cancel);

// --- Support functions -------------------------------------------------------------------

// A box with an 8-byte header around `payload`. Error: "MP4 box exceeds 4 GiB 32-bit size
// limit".
std::expected<std::vector<std::byte>, MediaIoError> wrap_box32(Mp4FourCc type,
                                                               std::span<const std::byte> payload);

// Writes `new_size` into the 32-bit size field at `position` (position + 4 must lie within
// `bytes`). Error: "Updated MP4 container box exceeds u32 size limit".
std::expected<void, MediaIoError> write_box32_size(std::span<std::byte> bytes, std::size_t position,
                                                   std::uint64_t new_size);

// An "ilst" box holding `items` (complete boxes) in order. Error: "MP4 ilst box exceeds 4 GiB
// limit".
std::expected<std::vector<std::byte>, MediaIoError> build_ilst_box(
    std::span<const std::span<const std::byte>> items);

// The 33-byte "hdlr" box with handler type "mdir" and an empty name, as a new iTunes meta needs.
std::array<std::byte, 33> build_mdir_hdlr_box();

// The handler type of `meta` (a box within `bytes`): the 4 bytes at offset 8 of the payload of
// its first "hdlr" child; none without such an hdlr. Errors: "Truncated MP4 meta fullbox" when
// the meta's payload lacks its 4 full-box bytes, "MP4 meta header overflow", and those of the
// child walk.
std::expected<std::optional<Mp4FourCc>, MediaIoError> meta_handler_type(
    std::span<const std::byte> bytes, const Mp4Box& meta);

// The key of a freeform ("----") item: namespace and tag name (e.g. "com.apple.iTunes",
// "INITIALKEY").
struct Mp4FreeformKey {
  std::string mean;
  std::string name;

  bool operator==(const Mp4FreeformKey&) const = default;
};

// The key of the freeform `item` (a box within `bytes`) from its "mean" and "name" children;
// a missing one gives empty text, a repeated one the last. Errors: those of the child walk.
std::expected<Mp4FreeformKey, MediaIoError> parse_freeform_mean_and_name(
    std::span<const std::byte> bytes, const Mp4Box& item);

// The text of a full box's payload after its 4 version/flag bytes, as UTF-8 with invalid bytes
// replaced; empty when the payload is shorter than 4 bytes.
std::string parse_fullbox_text(std::span<const std::byte> payload);

// True when `text`, with ASCII letters lower-cased, contains "replaygain".
bool is_replaygain_text(std::string_view text);

// Copies exactly `length` bytes from the current position of `in` to `out` in pieces of at
// most 64 KiB, reading `cancel` before each piece (Cancelled). Errors: Io with "Unexpected EOF
// while streaming MP4 file" when `in` ends early, Io with the system's error otherwise.
std::expected<void, MediaIoError> copy_exact_stream_range(std::FILE* in, std::FILE* out,
                                                          std::uint64_t length,
                                                          const core::CancellationFlag* cancel);

}  // namespace lumetra::media
