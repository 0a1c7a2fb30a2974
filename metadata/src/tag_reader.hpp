// The format-neutral view of a file's tags that the summary and the cover-art choice work on.
// TagLib stays behind this header.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "metadata/metadata.hpp"

namespace lumetra::metadata::detail {

// Meanings that the reader recognises across formats. A tag without one keeps only its raw key.
enum class StandardKey {
  TrackTitle,
  Artist,
  Album,
  AlbumArtist,
  Genre,
  Comment,
  Date,
  ReleaseDate,
  TrackNumber,
  TrackTotal,
  DiscNumber,
  Bpm,
};

struct Tag {
  std::string raw_key;
  std::optional<StandardKey> standard_key;
  // Trimmed of NULs and white space at both ends; never empty.
  std::string value;
};

struct Picture {
  bool front_cover = false;
  std::vector<std::byte> bytes;
};

// The tags and pictures of one tag block of a file (an ID3v2 tag, a FLAC file's comments and
// picture blocks, an MP4 item list, ...). Tags are in the order in which they apply: a later one
// replaces what an earlier one set.
struct TagRevision {
  std::vector<Tag> tags;
  std::vector<Picture> pictures;
  // The body of the block's Serato "Serato Autotags" object (media-io/serato_autotags.hpp).
  std::optional<std::vector<std::byte>> serato_autotags = std::nullopt;
};

struct ReadOptions {
  bool tags = true;
  // Pictures larger than this are left out without being copied.
  std::size_t max_picture_bytes = std::numeric_limits<std::size_t>::max();
};

// Every tag block of the file, the one that should win last. Opens the file read-only.
std::expected<std::vector<TagRevision>, MetadataError> read_tag_revisions(
    const std::filesystem::path& path, const ReadOptions& options);

// NULs, then white space (Unicode White_Space), trimmed from both ends of UTF-8 text.
std::string trim_value(std::string_view text);

}  // namespace lumetra::metadata::detail
