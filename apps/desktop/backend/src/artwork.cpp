#include "backend/artwork.hpp"

#include <exception>

#include "audio-core/digest.hpp"
#include "audio-core/regular_file.hpp"

namespace lumetra::backend {

std::string artwork_data_url(const metadata::CoverArt& art) {
  return "data:" + art.mime_type + ";base64," + core::base64_encode(art.bytes);
}

std::expected<std::optional<std::string>, std::string> read_track_artwork(
    const std::filesystem::path& path) {
  auto art = metadata::read_cover_art(path);
  if (!art) {
    // The reader's own text is not shown: the page only needs to know there is no picture.
    // A path that is no regular file at all is named as such.
    const auto* io = std::get_if<metadata::MetadataError::Io>(&art.error().kind);
    if (io != nullptr && io->code.category() == core::not_regular_file_category()) {
      return std::unexpected("Unable to read embedded artwork: " + io->code.message());
    }
    return std::unexpected(std::string("Unable to read embedded artwork"));
  }
  if (!*art) {
    return std::nullopt;
  }
  return artwork_data_url(**art);
}

void register_artwork_commands(CommandRegistry& registry) {
  // Runs on the worker pool without a worker token or any shared lock: reading a picture
  // writes nothing, so it neither holds up shutdown nor waits for other commands.
  registry.add("get_track_artwork", CommandMode::Async, [](ArgReader& args) -> PreparedCall {
    std::string path;
    args.required("path", path);
    return [path](CallContext&) -> CommandResult {
      auto url = read_track_artwork(path);
      if (!url) {
        return std::unexpected(std::move(url.error()));
      }
      return *url ? core::Json(std::move(**url)) : core::Json(nullptr);
    };
  });
  // A task that failed abnormally (for example out of memory for a huge picture).
  registry.describe_failures("get_track_artwork", [](std::string_view) {
    return std::string("Artwork worker unavailable");
  });
}

}  // namespace lumetra::backend
