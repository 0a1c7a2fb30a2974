// Text helpers for bytes that come from the file system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace lumetra::core {

bool is_valid_utf8(std::string_view bytes);

// Decodes UTF-8, replacing every invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The bytes of a path as text with invalid sequences replaced.
inline std::string path_lossy(const std::filesystem::path& path) {
  return utf8_lossy(path.native());
}

}  // namespace lumetra::core
