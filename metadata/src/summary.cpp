// read_metadata: tag blocks folded into one MetadataSummary.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "audio-core/digest.hpp"
#include "audio-core/text.hpp"
#include "media-io/serato_autotags.hpp"
#include "metadata/metadata.hpp"
#include "tag_reader.hpp"

namespace lumetra::metadata {
namespace {

using detail::StandardKey;

// Empty text has to be ruled out separately, because find_first_not_of finds nothing in it either.
bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The first four characters (code points, not bytes) as a signed decimal with an optional
// leading sign: "2019-05-01" gives 2019, "-900 BC" gives -900, "+2019" gives 201.
std::optional<std::int32_t> parse_year(std::string_view text) {
  std::size_t end = 0;
  for (int characters = 0; characters < 4 && end < text.size(); ++characters) {
    ++end;
    // UTF-8 continuation bytes (10xxxxxx) are taken along with their lead byte, so the cut never
    // splits a character and each counts once.
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
      ++end;
    }
  }
  std::string_view head = text.substr(0, end);
  bool negative = false;
  if (!head.empty() && (head.front() == '+' || head.front() == '-')) {
    negative = head.front() == '-';
    head.remove_prefix(1);
  }
  // Fewer than four digits are accepted, so "99" gives 99, while "5/19" and a lone sign give
  // nothing.
  if (!all_digits(head)) {
    return std::nullopt;
  }
  std::int32_t value = 0;
  // At most four digits are left here, so the conversion can neither fail nor overflow and its
  // result needs no check.
  std::from_chars(head.data(), head.data() + head.size(), value);
  return negative ? -value : value;
}

// The whole text as an unsigned 32-bit decimal with an optional leading "+": "3/12" is nothing.
std::optional<std::uint32_t> parse_count(std::string_view text) {
  // std::from_chars does not accept a leading plus, so it is removed first.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (!all_digits(text)) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value past the 32-bit range, such as "4294967296", is reported as an error and gives nothing
  // rather than a wrapped number.
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// The whole text as a finite decimal floating-point number ("128.00", "+1e2", ".5").
std::optional<double> parse_bpm(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // With the plus gone, from_chars would read the rest of "+-5" as -5, so a second sign is
    // refused here.
    if (!text.empty() && text.front() == '-') {
      return std::nullopt;
    }
  }
  double value = 0.0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // The end check refuses trailing text such as "128 BPM". The finite check is needed because
  // from_chars also accepts "inf" and "nan".
  if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
      !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// Keeps the earlier value when the new one did not parse: a year of 2019 survives a later date tag
// reading "unknown".
template <class T>
void set_if(std::optional<T>& field, std::optional<T> value) {
  if (value) {
    field = value;
  }
}

// Folds one tag into the summary. Text fields are overwritten by each later tag, so the result
// depends on calling this in the order the reader delivers tags.
void apply(core::MetadataSummary& summary, const detail::Tag& tag) {
  if (!tag.standard_key) {
    // Raw keys differ in case between formats, for example INITIALKEY and initialkey, so they are
    // compared in lower case.
    const std::string key = core::ascii_lower(tag.raw_key);
    if (key == "initialkey" || key == "key") {
      summary.key = tag.value;
    }
    // A substring match covers track, album and peak variants alike. The value is not looked at,
    // and no later tag clears the flag.
    if (key.find("replaygain") != std::string::npos) {
      summary.has_existing_replay_gain = true;
    }
    return;
  }
  switch (*tag.standard_key) {
    case StandardKey::TrackTitle:
      summary.title = tag.value;
      break;
    case StandardKey::Artist:
      summary.artist = tag.value;
      break;
    case StandardKey::Album:
      summary.album = tag.value;
      break;
    case StandardKey::AlbumArtist:
      summary.album_artist = tag.value;
      break;
    case StandardKey::Genre:
      summary.genre = tag.value;
      break;
    case StandardKey::Comment:
      summary.comment = tag.value;
      break;
    // Both dates feed the same year, so whichever parses last decides it.
    case StandardKey::Date:
    case StandardKey::ReleaseDate:
      set_if(summary.year, parse_year(tag.value));
      break;
    case StandardKey::TrackNumber:
      set_if(summary.track_number, parse_count(tag.value));
      break;
    case StandardKey::TrackTotal:
      set_if(summary.total_tracks, parse_count(tag.value));
      break;
    case StandardKey::DiscNumber:
      set_if(summary.disc_number, parse_count(tag.value));
      break;
    case StandardKey::Bpm:
      set_if(summary.bpm, parse_bpm(tag.value));
      break;
  }
}

}  // namespace

std::expected<core::MetadataSummary, MetadataError> read_metadata(
    const std::filesystem::path& path) {
  auto revisions = detail::read_tag_revisions(path, detail::ReadOptions{});
  if (!revisions) {
    return std::unexpected(std::move(revisions.error()));
  }
  core::MetadataSummary summary;
  for (const detail::TagRevision& revision : *revisions) {
    for (const detail::Tag& tag : revision.tags) {
      apply(summary, tag);
    }
    // Picture hashes are replaced per block, not merged. If one block has two pictures and a later
    // one has one, only the later hash remains; a block without pictures leaves the earlier hashes
    // alone.
    if (!revision.pictures.empty()) {
      std::string hashes;
      for (const detail::Picture& picture : revision.pictures) {
        if (!hashes.empty()) {
          hashes += ';';
        }
        hashes += core::sha256_hex(picture.bytes);
      }
      summary.has_cover_art = true;
      summary.artwork_hash = std::move(hashes);
    }
  }
  return summary;
}

std::expected<std::optional<double>, MetadataError> read_serato_auto_gain(
    const std::filesystem::path& path) {
  // Only the Serato object is wanted, so text tags are off and the zero limit keeps picture data
  // from being copied.
  auto revisions =
      detail::read_tag_revisions(path, detail::ReadOptions{.tags = false, .max_picture_bytes = 0});
  if (!revisions) {
    return std::unexpected(std::move(revisions.error()));
  }
  std::optional<double> auto_gain;
  for (const detail::TagRevision& revision : *revisions) {
    if (revision.serato_autotags) {
      // A body that does not parse is skipped, leaving the gain from an earlier block in place;
      // otherwise the last block wins.
      if (const auto parsed = media::parse_serato_autotags_body(*revision.serato_autotags)) {
        auto_gain = parsed->auto_gain_db;
      }
    }
  }
  return auto_gain;
}

}  // namespace lumetra::metadata
