// A file's tags as the items a DJ program stores: every ID3v2 frame (MP3 and raw AAC files, the
// "ID3 " chunk of AIFF and the "id3 " chunk of WAV) and an MP3's ID3v1 tag (one item named
// "ID3v1"), every FLAC Vorbis comment and picture block,
// and every MP4 iTunes item, each with the bytes that must survive processing unchanged. Also
// which of them describe the source's old level and so leave every output on purpose.
//
// All functions are stateless and may run on any number of threads at once.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media-io/error.hpp"
#include "media-io/id3v2.hpp"

namespace lumetra::media {

enum class TagFamily { Id3v2, VorbisComment, Mp4Item };

// Tags that no output keeps: they describe the source's level, which processing changed.
enum class StaleTag {
  None,
  SeratoAutotags,  // Serato's stored auto-gain
  SeratoOverview,  // Serato's amplitude picture of the track
  ReplayGain,      // removed only when the plan neutralises ReplayGain
};

StaleTag stale_id3v2_frame(const Id3v2Frame& frame);
// `field` is the comment's name, before its "=".
StaleTag stale_vorbis_comment(std::string_view field);
StaleTag stale_mp4_freeform(std::string_view mean, std::string_view name);

// Whether a tag of `kind` leaves the output.
bool leaves_output(StaleTag kind, bool neutralize_replaygain);

// Removes from the ID3v2 tag at the start of `tag`, in place, the frames that leave the output
// (remove_id3v2_frames: the tag keeps its length). Returns the frames removed, or why the tag
// was left as it was.
std::expected<std::vector<Id3v2Frame>, std::string> remove_stale_id3v2_frames(
    std::span<std::byte> tag, bool neutralize_replaygain);

struct TagItem {
  TagFamily family = TagFamily::Id3v2;
  // How the item names itself: GEOB "Serato Markers2", COMMENT, ----:com.serato.dj:markersv2.
  std::string name;
  // What must reach the output unchanged: the frame's content, the whole comment
  // ("NAME=value"), the picture block, the item's data (type and value of each data box).
  std::vector<std::byte> bytes;
  StaleTag stale = StaleTag::None;
  // An embedded picture (APIC, a FLAC picture block, covr).
  bool picture = false;
};

struct TagItems {
  std::vector<TagItem> items;
  // The families the file's container can carry (an MP3 file carries ID3v2, a FLAC file Vorbis
  // comments, an M4A file MP4 items).
  std::vector<TagFamily> carried;
  // Tags present but not readable item by item, with the reason ("ID3v2 tag: ...").
  std::vector<std::string> unreadable;
};

// The tag items of the file at `path`. Errors: Io when it cannot be read; a file of no known
// container gives no items and carries nothing.
std::expected<TagItems, MediaIoError> read_tag_items(const std::filesystem::path& path);

// Where a file keeps its ID3v2 tag: the leading tag of an MP3 or AAC file, the first "ID3 " or
// "id3 " chunk of an AIFF or WAV file.
enum class Id3Container { Leading, AiffChunk, WavChunk };

struct Id3v2Location {
  Id3Container container = Id3Container::Leading;
  std::uint64_t offset = 0;  // of the tag (in a chunk: of the chunk's data)
  std::uint64_t length = 0;  // the tag's bytes (in a chunk: the chunk's data size)
};

// The file's ID3v2 tag, if it has one. Errors: Io.
std::expected<std::optional<Id3v2Location>, MediaIoError> locate_id3v2_tag(
    const std::filesystem::path& path);

// The bytes of the file's ID3v2 tag, if it has one (at most 64 MiB). Errors: Io.
std::expected<std::optional<std::vector<std::byte>>, MediaIoError> read_id3v2_tag_bytes(
    const std::filesystem::path& path);

}  // namespace lumetra::media
