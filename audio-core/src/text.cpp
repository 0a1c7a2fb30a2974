#include "audio-core/text.hpp"

#include <algorithm>
#include <cstdint>

namespace lumetra::core {
namespace {

struct Sequence {
  std::size_t length;  // bytes consumed: the sequence, or the maximal invalid subpart
  bool valid;
};

// Reads one UTF-8 sequence at the start of `bytes` (which is not empty). Overlong forms,
// surrogates and code points above U+10FFFF are invalid. An invalid sequence consumes its
// maximal subpart, as Unicode recommends for replacement.
Sequence scan_sequence(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) {
    return {1, true};
  }
  std::size_t length = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= bytes.size()) {
      return {i, false};
    }
    const std::uint8_t b = byte(i);
    const bool in_range = i == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!in_range) {
      return {i, false};
    }
  }
  return {length, true};
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    c = ascii_lower(c);
  }
  return lower;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const Sequence s = scan_sequence(bytes);
    if (!s.valid) {
      return false;
    }
    bytes.remove_prefix(s.length);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Sequence s = scan_sequence(bytes);
    if (s.valid) {
      out.append(bytes.substr(0, s.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    bytes.remove_prefix(s.length);
  }
  return out;
}

}  // namespace lumetra::core
