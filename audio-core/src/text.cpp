/*
 * Handles text as bytes, without consulting a locale: ASCII case folding and trimming, natural
 * ordering, UTF-8 checking and repair, and percent coding of paths. The two UTF-8 functions share
 * one scanner and differ only in what they do with an invalid piece: one stops, the other writes a
 * replacement character. Natural ordering compares the strings piece by piece first and falls back
 * to plain byte order on a tie. The functions keep no state between calls.
 */
#include "audio-core/text.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace lumetra::core {
namespace {

constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";

// Returns -1 for a character that is not a hex digit; percent_decode tests for that before it
// combines two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// The length is at least 1 even for invalid input, so the loops that remove `length` bytes per
// round always advance and end.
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
  // These bounds apply to the second byte only; later bytes take the full continuation range 0x80
  // to 0xBF.
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  // Leads 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which are
  // overlong.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // After 0xE0, a second byte below 0xA0 would be overlong; after 0xED, one above 0x9F would
    // give a surrogate (U+D800 to U+DFFF).
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // After 0xF0, a second byte below 0x90 would be overlong; after 0xF4, one above 0x8F would
    // pass U+10FFFF.
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= bytes.size()) {
      // The input ends inside a sequence: E2 82 at the end consumes both bytes as one invalid
      // piece.
      return {i, false};
    }
    const std::uint8_t b = byte(i);
    const bool in_range = i == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!in_range) {
      // The offending byte is not consumed, so it starts the next scan: E2 41 gives one invalid
      // byte and then a valid 'A'.
      return {i, false};
    }
  }
  return {length, true};
}

char ascii_lower(char c) {
  // Bytes outside A to Z pass through unchanged, so multi-byte UTF-8 sequences stay intact.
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
  // The size check must come first, because this form of std::equal reads as many bytes from `b`
  // as `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) {
    return {};
  }
  // The last search cannot fail here, since `first` already found a character to keep. The result
  // is a view into the caller's text and must not outlive it.
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// -1, 0 or 1: the natural comparison without the final byte-wise tie break.
int natural_compare(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_digit(a[i]) && is_digit(b[j])) {
      // Compare the digit runs as numbers of any length: leading zeros dropped, then the
      // longer run is the larger number, then the digits decide.
      const std::size_t a_start = i;
      const std::size_t b_start = j;
      while (i < a.size() && is_digit(a[i])) {
        ++i;
      }
      while (j < b.size() && is_digit(b[j])) {
        ++j;
      }
      std::string_view x = a.substr(a_start, i - a_start);
      std::string_view y = b.substr(b_start, j - b_start);
      // For a run of zeros only, the search returns npos and the minimum removes the whole run, so
      // "000" and "0" both become empty and compare equal.
      x.remove_prefix(std::min(x.find_first_not_of('0'), x.size()));
      y.remove_prefix(std::min(y.find_first_not_of('0'), y.size()));
      if (x.size() != y.size()) {
        return x.size() < y.size() ? -1 : 1;
      }
      // Both runs now have the same length, so byte order is also numeric order.
      if (const int order = x.compare(y); order != 0) {
        return order < 0 ? -1 : 1;
      }
      // Both indices already stand behind their digit runs, so equal numbers such as "01" and "1"
      // need no further step.
      continue;
    }
    // The unsigned comparison puts non-ASCII bytes after ASCII ones, whether or not char is
    // signed.
    const auto x = static_cast<unsigned char>(ascii_lower(a[i]));
    const auto y = static_cast<unsigned char>(ascii_lower(b[j]));
    if (x != y) {
      return x < y ? -1 : 1;
    }
    ++i;
    ++j;
  }
  // When one text runs out first, it sorts first: "track" comes before "track 2".
  const bool a_left = i < a.size();
  const bool b_left = j < b.size();
  return a_left == b_left ? 0 : (a_left ? 1 : -1);
}

}  // namespace

bool natural_less(std::string_view a, std::string_view b) {
  const int order = natural_compare(a, b);
  // The byte-wise tie break gives different texts a fixed order: "a01" and "a1" tie as numbers,
  // then "a01" comes first.
  return order != 0 ? order < 0 : a < b;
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
      // These three bytes are U+FFFD in UTF-8. One invalid byte can thus grow to three, so the
      // reserved size is only a starting point.
      out += "\xEF\xBF\xBD";
    }
    bytes.remove_prefix(s.length);
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Two characters must follow the percent sign: "%4" fails here, while "%41" goes on and yields
    // 'A'.
    if (i + 2 >= text.size()) {
      return std::nullopt;
    }
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  // Checking the decoded result catches a NUL given as %00 as well as a raw one. The result is not
  // checked for valid UTF-8.
  if (out.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return out;
}

std::string percent_encode_path(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // The slash stays as it is so that the path keeps its separators; a percent sign is encoded,
    // which lets percent_decode restore the input.
    const bool unreserved = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                            (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' ||
                            c == '~' || c == '/';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      // The unsigned byte keeps both indices within 0 to 15; a space (0x20) becomes "%20".
      out.push_back(kUpperHexDigits[byte >> 4]);
      out.push_back(kUpperHexDigits[byte & 0x0F]);
    }
  }
  return out;
}

}  // namespace lumetra::core
