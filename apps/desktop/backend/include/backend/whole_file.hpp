// Writing a file the user or a DJ program will open: the bytes go to a temporary file beside
// it, are flushed to the disk, and the temporary is renamed over the file, so the file is
// either the old one or the whole new one, never half written.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace lumetra::backend {

// Writes `bytes` as the file `path` (its folder is made when missing); the error's text on
// failure, with nothing left behind.
std::expected<void, std::string> write_whole_file(const std::filesystem::path& path,
                                                  const std::string& bytes);

}  // namespace lumetra::backend
