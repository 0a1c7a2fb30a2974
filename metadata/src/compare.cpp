// compare_metadata: did the output keep the source's tags?
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metadata/metadata.hpp"

namespace lumetra::metadata {
namespace {

// The digests of an artworkHash text, in order, without empty parts.
std::vector<std::string_view> hash_list(std::string_view text) {
  std::vector<std::string_view> parts;
  while (!text.empty()) {
    const std::size_t end = text.find(';');
    const std::string_view part = text.substr(0, end);
    if (!part.empty()) {
      parts.push_back(part);
    }
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
  return parts;
}

// A field the source has that the output lost or changed. Fields the source lacks never count.
template <class T>
bool lost(const std::optional<T>& source, const std::optional<T>& output) {
  return source && source != output;
}

}  // namespace

core::CheckStatus compare_metadata(const core::MetadataSummary& source,
                                   const core::MetadataSummary& output,
                                   bool neutralize_replaygain) {
  const bool critical = lost(source.title, output.title) || lost(source.artist, output.artist) ||
                        lost(source.album, output.album);
  if (critical) {
    return core::CheckStatus::Failed;
  }

  bool minor = lost(source.album_artist, output.album_artist) || lost(source.genre, output.genre) ||
               lost(source.comment, output.comment) || lost(source.key, output.key) ||
               lost(source.year, output.year) || lost(source.track_number, output.track_number) ||
               lost(source.total_tracks, output.total_tracks) ||
               lost(source.disc_number, output.disc_number);
  // BPM tags are rounded differently by different writers; a hundredth of a beat is the same.
  if (source.bpm && (!output.bpm || std::abs(*source.bpm - *output.bpm) > 0.01)) {
    minor = true;
  }
  if (source.has_cover_art &&
      (!output.has_cover_art || !source.artwork_hash || !output.artwork_hash ||
       hash_list(*source.artwork_hash) != hash_list(*output.artwork_hash))) {
    minor = true;
  }
  if (source.has_existing_replay_gain && !neutralize_replaygain &&
      !output.has_existing_replay_gain) {
    minor = true;
  }
  return minor ? core::CheckStatus::PassedWithWarnings : core::CheckStatus::Passed;
}

}  // namespace lumetra::metadata
