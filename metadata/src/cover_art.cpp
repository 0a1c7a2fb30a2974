// read_cover_art: the one embedded picture the user interface shows.
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "metadata/metadata.hpp"
#include "tag_reader.hpp"

namespace lumetra::metadata {
namespace {

// The size is checked before memcmp runs, so a picture shorter than the signature fails to match
// instead of being read past its end.
bool starts_with(std::span<const std::byte> bytes, std::string_view magic, std::size_t at = 0) {
  return bytes.size() >= at + magic.size() &&
         std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
}

// The image type by its signature; none for anything that is not PNG, JPEG or WebP.
std::optional<std::string_view> sniff_mime_type(std::span<const std::byte> bytes) {
  if (starts_with(bytes, "\x89PNG\r\n\x1A\n")) {
    return "image/png";
  }
  if (starts_with(bytes, "\xFF\xD8\xFF")) {
    return "image/jpeg";
  }
  // RIFF also opens other formats such as WAV, so the form type at byte 8, after the four-byte
  // chunk size, has to match too.
  if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) {
    return "image/webp";
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::optional<CoverArt>, MetadataError> read_cover_art(
    const std::filesystem::path& path) {
  auto revisions = detail::read_tag_revisions(
      path, detail::ReadOptions{.tags = false, .max_picture_bytes = kMaxCoverArtBytes});
  if (!revisions) {
    return std::unexpected(std::move(revisions.error()));
  }
  std::optional<CoverArt> held;
  bool held_is_front = false;
  for (detail::TagRevision& revision : *revisions) {
    for (detail::Picture& picture : revision.pictures) {
      // The shortest signature, JPEG's, has three bytes.
      if (picture.bytes.size() < 3) {
        continue;
      }
      const auto mime_type = sniff_mime_type(picture.bytes);
      if (!mime_type) {
        continue;
      }
      // The first usable picture is taken whatever its role, and only a front cover can displace
      // one that is not. For the order back, front A, front B the result is front A.
      if (!held || (picture.front_cover && !held_is_front)) {
        held = CoverArt{std::string(*mime_type), std::move(picture.bytes)};
        held_is_front = picture.front_cover;
      }
    }
  }
  return held;
}

}  // namespace lumetra::metadata
