// Putting a source's own tags back into an output that FFmpeg muxed: FFmpeg carries tags through
// its metadata dictionary, which drops the frames it does not know (GEOB, PRIV, POPM, WXXX…),
// rewrites others (COMM into TXXX) and joins multi-valued comments. After the encode the output's
// tag is replaced by the source's, byte for byte, without the tags that describe the source's
// old level (media-io/tag_items.hpp: Serato auto-gain and overview, ReplayGain when neutralising).
//
// All functions are stateless and may run on any number of threads at once.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "audio-core/cancellation.hpp"
#include "media-io/error.hpp"

namespace lumetra::media {

// For an output of `extension`:
//   "mp3", "aac": its leading ID3v2 tags are replaced by the source's ID3v2 tag, and the
//     source's ID3v1 tag is appended when the output has none;
//   "aiff", "aif": its "ID3 " chunks are replaced by one holding the source's ID3v2 tag;
//   "flac": its Vorbis comment and picture blocks are replaced by the source's.
// The source's tag is an MP3's leading tag or the ID3 chunk of an AIFF or WAV file. A source
// without such a tag leaves the output as FFmpeg wrote it, as does any other extension. A source
// tag whose frames cannot be walked is copied whole (its stale frames stay, and the comparison of
// the output's tags reports them). The output is rewritten into "<output>.tags.tmp" and renamed
// over itself. Returns whether the output now holds the source's tag (its pictures included).
// Errors: Io; Cancelled when `cancel` is raised at the start.
std::expected<bool, MediaIoError> restore_source_tags(const std::filesystem::path& source,
                                                      const std::filesystem::path& output,
                                                      std::string_view extension,
                                                      bool neutralize_replaygain,
                                                      const core::CancellationFlag* cancel);

// Removes the stale frames from the leading ID3v2 tags of the file at `path` in place
// (remove_stale_id3v2_frames: every tag keeps its length, so only bytes inside them change). A
// tag that cannot be walked is left as it was. Errors: Io.
std::expected<void, MediaIoError> remove_stale_frames_from_leading_id3v2(
    const std::filesystem::path& path, bool neutralize_replaygain);

}  // namespace lumetra::media
