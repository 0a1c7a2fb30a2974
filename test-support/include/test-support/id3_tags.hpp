// ID3v2 tags and Serato objects built by hand, byte by byte, for tests of tag surgery.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra::test {

using Id3Bytes = std::vector<std::byte>;

inline Id3Bytes id3_bytes(std::string_view text) {
  Id3Bytes bytes;
  for (const char c : text) {
    bytes.push_back(static_cast<std::byte>(c));
  }
  return bytes;
}

inline void id3_append(Id3Bytes& to, const Id3Bytes& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// The parts, one after another.
inline Id3Bytes id3_cat(std::initializer_list<Id3Bytes> parts) {
  Id3Bytes all;
  for (const Id3Bytes& part : parts) {
    id3_append(all, part);
  }
  return all;
}

// A frame of an ID3v2.3 tag (plain 32-bit size) or, with `syncsafe`, of an ID3v2.4 tag.
inline Id3Bytes id3_frame(std::string_view id, const Id3Bytes& body, bool syncsafe = false,
                          std::uint8_t format_flags = 0) {
  Id3Bytes frame = id3_bytes(id);
  const auto size = static_cast<std::uint32_t>(body.size());
  for (int shift = 3; shift >= 0; --shift) {
    const std::uint32_t part =
        syncsafe ? (size >> (7 * shift)) & 0x7F : (size >> (8 * shift)) & 0xFF;
    frame.push_back(static_cast<std::byte>(part));
  }
  frame.push_back(std::byte{0});
  frame.push_back(static_cast<std::byte>(format_flags));
  id3_append(frame, body);
  return frame;
}

// A text frame body in ISO-8859-1.
inline Id3Bytes id3_text(std::string_view text) {
  Id3Bytes body{std::byte{0}};
  id3_append(body, id3_bytes(text));
  return body;
}

// A whole tag: header (version 2.`major`, `flags`), the frames, then `padding` zero bytes.
inline Id3Bytes id3_tag(const std::vector<Id3Bytes>& frames, std::size_t padding = 0,
                        std::uint8_t major = 3, std::uint8_t flags = 0) {
  Id3Bytes body;
  for (const Id3Bytes& frame : frames) {
    id3_append(body, frame);
  }
  body.resize(body.size() + padding, std::byte{0});
  Id3Bytes tag = id3_bytes("ID3");
  tag.push_back(static_cast<std::byte>(major));
  tag.push_back(std::byte{0});
  tag.push_back(static_cast<std::byte>(flags));
  const auto size = static_cast<std::uint32_t>(body.size());
  for (int shift = 3; shift >= 0; --shift) {
    tag.push_back(static_cast<std::byte>((size >> (7 * shift)) & 0x7F));
  }
  id3_append(tag, body);
  return tag;
}

// The body of a "Serato Autotags" object: 0x01 0x01, then BPM, auto-gain and gain as
// NUL-terminated ASCII decimals.
inline Id3Bytes serato_autotags_body(std::string_view bpm, std::string_view auto_gain,
                                     std::string_view gain) {
  Id3Bytes body{std::byte{1}, std::byte{1}};
  for (const std::string_view number : {bpm, auto_gain, gain}) {
    id3_append(body, id3_bytes(number));
    body.push_back(std::byte{0});
  }
  return body;
}

// A GEOB frame body in ISO-8859-1: MIME type, empty file name, `description`, `object`.
inline Id3Bytes geob_body(std::string_view description, const Id3Bytes& object) {
  Id3Bytes body{std::byte{0}};
  id3_append(body, id3_bytes("application/octet-stream"));
  body.push_back(std::byte{0});
  body.push_back(std::byte{0});
  id3_append(body, id3_bytes(description));
  body.push_back(std::byte{0});
  id3_append(body, object);
  return body;
}

// The Base64 text (without padding) of the FLAC comment / MP4 item form of the object.
inline std::string serato_autotags_base64(const Id3Bytes& body) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  Id3Bytes payload = id3_bytes("application/octet-stream");
  payload.push_back(std::byte{0});
  payload.push_back(std::byte{0});
  id3_append(payload, id3_bytes("Serato Autotags"));
  payload.push_back(std::byte{0});
  id3_append(payload, body);
  std::string text;
  for (std::size_t i = 0; i < payload.size(); i += 3) {
    std::uint32_t bits = std::to_integer<std::uint32_t>(payload[i]) << 16;
    const std::size_t count = std::min<std::size_t>(3, payload.size() - i);
    if (count > 1) {
      bits |= std::to_integer<std::uint32_t>(payload[i + 1]) << 8;
    }
    if (count > 2) {
      bits |= std::to_integer<std::uint32_t>(payload[i + 2]);
    }
    for (std::size_t k = 0; k <= count; ++k) {
      text.push_back(kAlphabet[(bits >> (18 - 6 * k)) & 0x3F]);
    }
  }
  return text;
}

}  // namespace lumetra::test
