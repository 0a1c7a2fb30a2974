/*
 * Finds, decodes and removes the "Serato Autotags" object that ID3v2 tags carry in GEOB frames. A
 * frame is recognised by walking its body, text by text, up to the description; what follows is
 * the object, which holds two version bytes and three decimal texts. Search and removal share that
 * recognition, but only the search also needs the object to parse. Base64 text and payloads that
 * start at the MIME type have entry points of their own.
 */
#include "media-io/serato_autotags.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "media-io/id3v2.hpp"

namespace lumetra::media {
namespace {

// The length is given because a string_view made from the literal alone would end at its first
// NUL. It is 24 for the MIME type, 2 NULs (the second ends an empty file name), 15 for the
// description and its NUL: 42.
constexpr std::string_view kPayloadHead{"application/octet-stream\0\0Serato Autotags\0", 42};

std::uint8_t at(std::span<const std::byte> bytes, std::size_t i) {
  return static_cast<std::uint8_t>(bytes[i]);
}

// The length of the text at `from` in an ID3 string of `encoding` and of its terminator; nothing
// when the terminator is missing.
std::optional<std::pair<std::size_t, std::size_t>> terminated(std::span<const std::byte> body,
                                                              std::size_t from,
                                                              std::uint8_t encoding) {
  // UTF-16 is walked in whole units: in big-endian "A" followed by U+0100 the bytes are 00 41 01
  // 00, and a zero byte that belongs to a character must not count as half a terminator.
  if (encoding == 1 || encoding == 2) {
    for (std::size_t i = from; i + 1 < body.size(); i += 2) {
      if (at(body, i) == 0 && at(body, i + 1) == 0) {
        return std::pair(i - from, std::size_t{2});
      }
    }
    return std::nullopt;
  }
  for (std::size_t i = from; i < body.size(); ++i) {
    if (at(body, i) == 0) {
      return std::pair(i - from, std::size_t{1});
    }
  }
  return std::nullopt;
}

// Whether an ID3 string of `encoding` spells `ascii`.
bool spells(std::span<const std::byte> text, std::uint8_t encoding, std::string_view ascii) {
  // ASCII text has the same bytes in Latin-1 (0) and UTF-8 (3), so a plain comparison is enough.
  if (encoding == 0 || encoding == 3) {
    return text.size() == ascii.size() && std::memcmp(text.data(), ascii.data(), ascii.size()) == 0;
  }
  bool little = false;  // UTF-16BE without a byte order mark (encoding 2)
  if (text.size() >= 2 && at(text, 0) == 0xFF && at(text, 1) == 0xFE) {
    little = true;
    text = text.subspan(2);
  } else if (text.size() >= 2 && at(text, 0) == 0xFE && at(text, 1) == 0xFF) {
    text = text.subspan(2);
  }
  if (text.size() != ascii.size() * 2) {
    return false;
  }
  for (std::size_t i = 0; i < ascii.size(); ++i) {
    const unsigned unit = little ? at(text, 2 * i) | (at(text, 2 * i + 1) << 8)
                                 : (at(text, 2 * i) << 8) | at(text, 2 * i + 1);
    if (unit != static_cast<unsigned char>(ascii[i])) {
      return false;
    }
  }
  return true;
}

// The encapsulated object of a GEOB body described "Serato Autotags", if it is one.
std::optional<std::span<const std::byte>> autotags_object(std::span<const std::byte> body) {
  if (body.empty()) {
    return std::nullopt;
  }
  const std::uint8_t encoding = at(body, 0);
  if (encoding > 3) {
    return std::nullopt;
  }
  // The MIME type is Latin-1 whatever the frame's encoding byte says; only the file name and the
  // description follow that byte.
  const auto mime = terminated(body, 1, 0);
  if (!mime) {
    return std::nullopt;
  }
  std::size_t pos = 1 + mime->first + mime->second;
  const auto file_name = terminated(body, pos, encoding);
  if (!file_name) {
    return std::nullopt;
  }
  pos += file_name->first + file_name->second;
  const auto description = terminated(body, pos, encoding);
  if (!description ||
      !spells(body.subspan(pos, description->first), encoding, kSeratoAutotagsDescription)) {
    return std::nullopt;
  }
  return body.subspan(pos + description->first + description->second);
}

// The "Serato Autotags" object of a frame, if it is a plain GEOB frame carrying one.
std::optional<std::span<const std::byte>> frame_autotags(const Id3v2Frame& frame) {
  // The walk below needs the body as plain bytes, so transformed frames are passed over and
  // neither found nor removed.
  if (frame.transformed || (frame.id != "GEOB" && frame.id != "GEO")) {
    return std::nullopt;
  }
  return autotags_object(id3v2_frame_payload(frame));
}

// Reads one NUL-terminated decimal at `pos` and moves `pos` past the NUL, only on success. The
// whole text must be a number: an empty one, trailing characters or a missing NUL give nothing.
// With "120.00" and its NUL at 2, `pos` becomes 9. A leading plus is skipped because from_chars
// does not accept one.
std::optional<double> parse_decimal(std::span<const std::byte> bytes, std::size_t& pos) {
  const auto* begin = reinterpret_cast<const char*>(bytes.data()) + pos;
  const auto* end = reinterpret_cast<const char*>(bytes.data()) + bytes.size();
  const auto* nul = std::find(begin, end, '\0');
  if (nul == end || nul == begin) {
    return std::nullopt;
  }
  const char* first = *begin == '+' ? begin + 1 : begin;
  double value = 0.0;
  const auto [stop, error] = std::from_chars(first, nul, value);
  if (error != std::errc{} || stop != nul) {
    return std::nullopt;
  }
  pos += static_cast<std::size_t>(nul - begin) + 1;
  return value;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == '+') {
    return 62;
  }
  if (c == '/') {
    return 63;
  }
  return -1;
}

}  // namespace

// Collects 6 bits a character and writes three bytes for every four. White space is skipped, the
// final padding may be missing, and after the first '=' only more of them or white space may
// follow.
std::optional<std::vector<std::byte>> decode_base64(std::string_view text) {
  std::vector<std::byte> bytes;
  bytes.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int count = 0;
  bool padding = false;
  for (const char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      continue;
    }
    if (c == '=') {
      padding = true;
      continue;
    }
    const int value = base64_value(c);
    if (value < 0 || padding) {
      return std::nullopt;
    }
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    if (++count == 4) {
      bytes.push_back(static_cast<std::byte>(bits >> 16));
      bytes.push_back(static_cast<std::byte>(bits >> 8));
      bytes.push_back(static_cast<std::byte>(bits));
      bits = 0;
      count = 0;
    }
  }
  // One character left over carries 6 bits, too few for a byte.
  if (count == 1) {
    return std::nullopt;
  }
  if (count >= 2) {
    // Moves the leftover bits to where a full group would have them: "TWE" leaves 18 bits, shifted
    // by 6 to 24, and the top two bytes are "Ma".
    bits <<= 6 * (4 - count);
    bytes.push_back(static_cast<std::byte>(bits >> 16));
    if (count == 3) {
      bytes.push_back(static_cast<std::byte>(bits >> 8));
    }
  }
  return bytes;
}

std::optional<SeratoAutotags> parse_serato_autotags_body(std::span<const std::byte> body) {
  if (body.size() < 2 || at(body, 0) != 0x01 || at(body, 1) != 0x01) {
    return std::nullopt;
  }
  std::size_t pos = 2;
  // Each value is read only when the one before it was, so testing the last covers all three.
  // Bytes after the third text are ignored.
  const auto bpm = parse_decimal(body, pos);
  const auto auto_gain = bpm ? parse_decimal(body, pos) : std::nullopt;
  const auto gain = auto_gain ? parse_decimal(body, pos) : std::nullopt;
  if (!gain) {
    return std::nullopt;
  }
  return SeratoAutotags{.bpm = *bpm, .auto_gain_db = *auto_gain, .gain_db = *gain};
}

std::optional<std::span<const std::byte>> serato_autotags_payload_body(
    std::span<const std::byte> payload) {
  if (payload.size() < kPayloadHead.size() ||
      std::memcmp(payload.data(), kPayloadHead.data(), kPayloadHead.size()) != 0) {
    return std::nullopt;
  }
  return payload.subspan(kPayloadHead.size());
}

std::optional<SeratoAutotags> find_serato_autotags_in_id3v2(std::span<const std::byte> tag) {
  const auto read = read_id3v2_tag(tag);
  if (!read) {
    return std::nullopt;
  }
  for (const Id3v2Frame& frame : read->frames) {
    if (const auto object = frame_autotags(frame)) {
      // An object that does not parse does not end the search; a later frame may hold a good one.
      if (auto parsed = parse_serato_autotags_body(*object)) {
        return parsed;
      }
    }
  }
  return std::nullopt;
}

// Edits the tag in place and returns how many frames went. Frames go by their description alone,
// even when their object does not parse. Zero also stands for a tag that could not be walked.
std::size_t remove_serato_autotags_from_id3v2(std::span<std::byte> tag) {
  const auto removed = remove_id3v2_frames(
      tag, [](const Id3v2Frame& frame) { return frame_autotags(frame).has_value(); });
  return removed ? removed->size() : 0;
}

}  // namespace lumetra::media
