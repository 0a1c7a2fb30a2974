// Tag reading, embedded cover pictures and the comparison of a processed output's tags with its
// source's. Files are only ever opened for reading. Every function is stateless: each call opens
// its own file, so any number may run at once on any threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "audio-core/records.hpp"

namespace lumetra::metadata {

struct MetadataError {
  // The file could not be opened or read.
  struct Io {
    std::error_code code;
  };
  // The file's content is not a container the tag reader understands, or it is damaged.
  struct Parse {
    std::string text;
  };
  std::variant<Io, Parse> kind;

  // "I/O error: " + the operating system's text, or "Metadata parse error: " + the cause.
  std::string message() const;
};

// The tags of the file at `path` as a summary. A file without tags gives the empty summary.
// `artworkHash` lists the SHA-256 (lower-case hex) of every embedded picture's exact bytes,
// joined by ";".
std::expected<core::MetadataSummary, MetadataError> read_metadata(
    const std::filesystem::path& path);

// The auto-gain (dB) of the file's Serato "Serato Autotags" object (an ID3v2 GEOB frame, the
// FLAC comment SERATO_AUTOGAIN or the MP4 item "----:com.serato.dj:autgain"), if it has one.
std::expected<std::optional<double>, MetadataError> read_serato_auto_gain(
    const std::filesystem::path& path);

// An embedded picture ready to show: `mime_type` is "image/png", "image/jpeg" or "image/webp",
// taken from the bytes themselves, never from what the file declares.
struct CoverArt {
  std::string mime_type;
  std::vector<std::byte> bytes;

  bool operator==(const CoverArt&) const = default;
};

// Largest picture `read_cover_art` hands out, in bytes; bigger ones are passed over.
inline constexpr std::size_t kMaxCoverArtBytes = 8 * 1024 * 1024;

// The preferred embedded picture: the first PNG, JPEG or WebP picture of at most
// kMaxCoverArtBytes, unless a later one is marked as the front cover and that one is not.
// None when the file has no such picture.
std::expected<std::optional<CoverArt>, MetadataError> read_cover_art(
    const std::filesystem::path& path);

// Whether the output kept the source's tags: Failed when the title, artist or album was lost or
// changed, PassedWithWarnings when any other tag the source has was lost or changed, else
// Passed. Only fields the source has take part. With `neutralize_replaygain` the loss of the
// source's ReplayGain tags is expected and not counted.
core::CheckStatus compare_metadata(const core::MetadataSummary& source,
                                   const core::MetadataSummary& output, bool neutralize_replaygain);

// The worse of two check results: Failed over PassedWithWarnings over Passed.
core::CheckStatus worse_check_status(core::CheckStatus a, core::CheckStatus b);

// What became of the source's tag items in the output (every ID3v2 frame, FLAC Vorbis comment
// and picture, MP4 item; media-io/tag_items.hpp) of each family the output's container carries.
struct TagSetCheck {
  // Failed when an item is missing or changed (byte for byte) or the output's tag cannot be
  // read item by item; PassedWithWarnings when a stale item was left in the output or the
  // source's tag cannot be read item by item; else Passed.
  core::CheckStatus status = core::CheckStatus::Passed;
  // Each naming its item: "Tag missing from the output: GEOB \"Serato Markers2\"".
  std::vector<std::string> warnings;
  // The stale items removed on purpose (Serato's overview, ReplayGain when neutralising);
  // Serato's auto-gain has a note of its own (read_serato_auto_gain).
  std::vector<std::string> notes;
};

// Items that leave every output on purpose (Serato's auto-gain and overview, ReplayGain when
// `neutralize_replaygain`) are expected absent; the encoder's own MP4 items (encoding tool,
// iTunes gapless information) take no part, nor do pictures (compare_metadata compares their
// digests). A source that cannot be read item by item gives PassedWithWarnings, an output
// that cannot Failed, each with a warning that says why.
TagSetCheck compare_tag_sets(const std::filesystem::path& source,
                             const std::filesystem::path& output, bool neutralize_replaygain);

// What became of the chunks of a WAV or AIFF source in its output of the same container
// (media-io/container_chunks.hpp): every chunk an output carries must be in it byte for byte
// (by SHA-256 of its data), each missing or changed one is a warning naming it ("Chunk 'inst'
// was not carried to the output"), Failed for the chunks of cue points ("cue ", "MARK"),
// PassedWithWarnings for the others. The stale "PEAK" (or "levl") left out is a note. When
// `audio_offset_frames` (where the output's audio lies against the source's) is not 0, a carried
// chunk of sample positions ("cue ", "MARK", "smpl") is a warning too, its positions being off
// by as much. The chunks the writer makes itself and the ID3 chunk (compare_tag_sets) take no
// part; a source of another container, or an output of another than the source's, gives Passed.
TagSetCheck compare_container_chunks(const std::filesystem::path& source,
                                     const std::filesystem::path& output,
                                     std::optional<std::int64_t> audio_offset_frames);

}  // namespace lumetra::metadata
