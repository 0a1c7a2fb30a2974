// Text helpers for bytes that come from the file system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumetra::core {

bool is_valid_utf8(std::string_view bytes);

// Decodes UTF-8, replacing every invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// ASCII letters lower-cased; every other byte unchanged (names, extensions, codec labels).
std::string ascii_lower(std::string_view text);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// Without leading and trailing ASCII white space (space, tab, line feed, carriage return,
// vertical tab, form feed).
std::string_view trim_ascii_space(std::string_view text);

// Natural order: runs of ASCII digits compare by their number ("Track 2" before "Track 10"),
// everything else byte by byte ignoring ASCII letter case; texts equal that way fall back to
// their bytes, so the order is total.
bool natural_less(std::string_view a, std::string_view b);

// "%XX" decoded; "+" stays a plus (paths are encoded by RFC 3986 rules, not as form data).
// Nothing for a broken escape or a decoded NUL, which no path can hold.
std::optional<std::string> percent_decode(std::string_view text);

// Every byte except ASCII letters, digits, "-._~" and "/" as "%XX".
std::string percent_encode_path(std::string_view bytes);

// The bytes of a path as text with invalid sequences replaced.
inline std::string path_lossy(const std::filesystem::path& path) {
  return utf8_lossy(path.native());
}

}  // namespace lumetra::core
