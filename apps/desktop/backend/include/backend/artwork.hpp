// get_track_artwork: the picture embedded in an audio file as an inline image address the
// webview can show directly. Nothing is cached or limited here: every call reads the file.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "backend/command_registry.hpp"
#include "metadata/metadata.hpp"

namespace lumetra::backend {

// "data:" + media type + ";base64," + the bytes in standard padded Base64.
std::string artwork_data_url(const metadata::CoverArt& art);

// The data URL of the file's preferred embedded picture, or none when it has no picture.
// Fails with "Unable to read embedded artwork" when the file cannot be opened, probed or
// parsed. Blocking; any number may run at once.
std::expected<std::optional<std::string>, std::string> read_track_artwork(
    const std::filesystem::path& path);

void register_artwork_commands(CommandRegistry& registry);

}  // namespace lumetra::backend
