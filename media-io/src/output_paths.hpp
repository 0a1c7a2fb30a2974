// Path questions shared by the output writers. Private to media-io.
#pragma once

#include <filesystem>
#include <string>

namespace lumetra::media {

// Whether `a` and `b` name the same file: equal once made absolute and normalised
// lexically, or (when both exist) the same file-system object, as through a link.
bool names_same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether the source can feed tags and chunks to `output`: its metadata can be read and it is
// not the output itself (writing over the source replaces it).
bool source_available(const std::filesystem::path& source, const std::filesystem::path& output);

// The output's extension lower-cased, without the dot; "wav" when there is none or it is not
// valid UTF-8.
std::string output_extension(const std::filesystem::path& output);

}  // namespace lumetra::media
