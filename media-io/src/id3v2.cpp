/*
 * Parses an ID3v2.2, 2.3 or 2.4 tag held in memory into frames, decodes the description text that
 * some frames carry, and cuts chosen frames out while the tag keeps its total length. Reading goes
 * from the ten-byte header past an optional extended header into a walk that accepts the tag only
 * when the frame sizes lead exactly to padding or to the end. A parsed frame keeps its offset and
 * stored length beside a decoded copy of its body: descriptions come from the copy, removal moves
 * the stored bytes. Removal parses the tag afresh and refuses one that cannot be edited in place
 * before it writes anything.
 */
#include "media-io/id3v2.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace lumetra::media {
namespace {

constexpr std::size_t kTagHeaderBytes = 10;
constexpr std::size_t kFooterBytes = 10;
constexpr std::uint8_t kTagUnsynchronised = 0x80;
// The same bit as kTagExtendedHeader: it means compression in a 2.2 tag and an extended header in
// later ones, so it has to be tested together with the major version.
constexpr std::uint8_t kV22Compressed = 0x40;
constexpr std::uint8_t kTagExtendedHeader = 0x40;
constexpr std::uint8_t kTagFooter = 0x10;
// Format flags (second flag byte).
constexpr std::uint8_t kV23Compressed = 0x80;
constexpr std::uint8_t kV23Encrypted = 0x40;
constexpr std::uint8_t kV23Grouped = 0x20;
// 2.4 lays this byte out differently from 2.3: 0x40 is grouping here but encryption there, so the
// masks must not be mixed across versions.
constexpr std::uint8_t kV24Grouped = 0x40;
constexpr std::uint8_t kV24Compressed = 0x08;
constexpr std::uint8_t kV24Encrypted = 0x04;
constexpr std::uint8_t kV24Unsynchronised = 0x02;
constexpr std::uint8_t kV24DataLength = 0x01;

std::uint8_t at(std::span<const std::byte> bytes, std::size_t i) {
  return static_cast<std::uint8_t>(bytes[i]);
}

// Joins four groups of seven bits, most significant first: 00 00 02 01 gives 2 * 128 + 1 = 257.
// Top bits are masked off, not checked; callers that must reject them ask is_syncsafe first.
std::uint32_t syncsafe(std::span<const std::byte> bytes, std::size_t i) {
  std::uint32_t value = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    value = (value << 7) | (at(bytes, i + k) & 0x7F);
  }
  return value;
}

bool is_syncsafe(std::span<const std::byte> bytes, std::size_t i) {
  for (std::size_t k = 0; k < 4; ++k) {
    if ((at(bytes, i + k) & 0x80) != 0) {
      return false;
    }
  }
  return true;
}

// `count` may be at most 4, or the leading bytes are shifted out of the result.
std::uint32_t big_endian(std::span<const std::byte> bytes, std::size_t i, std::size_t count) {
  std::uint32_t value = 0;
  for (std::size_t k = 0; k < count; ++k) {
    value = (value << 8) | at(bytes, i + k);
  }
  return value;
}

// The inverse of syncsafe(): 257 is written as 00 00 02 01. Four groups of seven leave room for 28
// bits.
void put_syncsafe(std::span<std::byte> bytes, std::size_t i, std::uint32_t value) {
  for (std::size_t k = 0; k < 4; ++k) {
    bytes[i + k] = static_cast<std::byte>((value >> (7 * (3 - k))) & 0x7F);
  }
}

// Bytes with every 0xFF 0x00 pair turned back into 0xFF.
std::vector<std::byte> without_unsynchronisation(std::span<const std::byte> stored) {
  std::vector<std::byte> plain;
  plain.reserve(stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i) {
    plain.push_back(stored[i]);
    // Only the one zero directly after 0xFF is dropped, so FF 00 00 becomes FF 00. A 0xFF that is
    // the last byte stays as it is.
    if (at(stored, i) == 0xFF && i + 1 < stored.size() && at(stored, i + 1) == 0) {
      ++i;
    }
  }
  return plain;
}

bool valid_frame_id(std::span<const std::byte> bytes, std::size_t pos, std::size_t length) {
  for (std::size_t k = 0; k < length; ++k) {
    const std::uint8_t c = at(bytes, pos + k);
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

// `frames_end` is where the padding starts, or the walk's limit when there is none.
struct Walk {
  std::vector<Id3v2Frame> frames;
  std::size_t frames_end = 0;
};

// The frames of `bytes` from `pos` to `limit`, when every size leads to the next frame header,
// to zero padding that runs to `limit`, or to `limit` itself.
std::optional<Walk> walk_frames(std::span<const std::byte> bytes, std::size_t pos,
                                std::size_t limit, std::uint8_t major, bool syncsafe_sizes,
                                bool all_unsynchronised) {
  // 2.2 frames have a 3-byte id and a 3-byte size; later ones have a 4-byte id, a 4-byte size and
  // two flag bytes.
  const std::size_t header = major == 2 ? 6 : 10;
  const std::size_t id_length = major == 2 ? 3 : 4;
  Walk walk;
  while (pos < limit) {
    // No valid id starts with a zero byte, so it can only open the padding. A non-zero byte after
    // it means the sizes went astray, and the whole walk fails rather than returning the frames
    // found so far.
    if (at(bytes, pos) == 0) {
      const auto padding = bytes.subspan(pos, limit - pos);
      if (!std::ranges::all_of(padding, [](std::byte b) { return b == std::byte{0}; })) {
        return std::nullopt;
      }
      walk.frames_end = pos;
      return walk;
    }
    if (limit - pos < header || !valid_frame_id(bytes, pos, id_length)) {
      return std::nullopt;
    }
    std::size_t size = 0;
    if (major == 2) {
      size = big_endian(bytes, pos + 3, 3);
    } else if (syncsafe_sizes) {
      // A set top bit rules out syncsafe sizes; failing here lets read_tag try the same bytes
      // again with plain sizes.
      if (!is_syncsafe(bytes, pos + 4)) {
        return std::nullopt;
      }
      size = syncsafe(bytes, pos + 4);
    } else {
      size = big_endian(bytes, pos + 4, 4);
    }
    // The check above made sure that limit - pos is at least `header`, so this subtraction cannot
    // wrap. Comparing this way round also avoids adding an untested size to pos.
    if (size > limit - pos - header) {
      return std::nullopt;
    }
    Id3v2Frame frame;
    frame.id.assign(reinterpret_cast<const char*>(bytes.data()) + pos, id_length);
    frame.offset = pos;
    frame.major = major;
    // Counts the bytes as stored, header included. It can exceed the header plus `content`, which
    // may have shrunk in decoding, and it is the length that removal moves.
    frame.length = header + size;
    frame.flags = major == 2 ? 0 : static_cast<std::uint16_t>(big_endian(bytes, pos + 8, 2));
    const auto body = bytes.subspan(pos + header, size);
    const std::uint8_t format = frame.flags & 0xFF;
    // Only 2.4 is decoded frame by frame; for earlier versions read_tag has already decoded the
    // whole tag, and a second pass would drop zeros that belong to the data.
    if (major == 4 && (all_unsynchronised || (format & kV24Unsynchronised) != 0)) {
      frame.content = without_unsynchronisation(body);
    } else {
      frame.content.assign(body.begin(), body.end());
    }
    frame.transformed = major == 3   ? (format & (kV23Compressed | kV23Encrypted)) != 0
                        : major == 4 ? (format & (kV24Compressed | kV24Encrypted)) != 0
                                     : false;
    walk.frames.push_back(std::move(frame));
    pos += header + size;
  }
  walk.frames_end = limit;
  return walk;
}

// The body after the extra bytes its format flags put in front (group, data length, sizes).
std::optional<std::span<const std::byte>> frame_payload(const Id3v2Frame& frame) {
  // The returned span points into `frame.content`, so the frame has to outlive it. Compressed or
  // encrypted bodies give nothing, which is why the extra bytes those flags add need no counting
  // below.
  const std::uint8_t major = frame.major;
  if (frame.transformed) {
    return std::nullopt;
  }
  std::size_t skip = 0;
  const std::uint8_t format = frame.flags & 0xFF;
  if (major == 3 && (format & kV23Grouped) != 0) {
    skip = 1;
  } else if (major == 4) {
    // The group byte and the four-byte data length add up: format flags 0x41 skip 1 + 4 = 5 bytes.
    skip = ((format & kV24Grouped) != 0 ? 1 : 0) + ((format & kV24DataLength) != 0 ? 4 : 0);
  }
  if (skip > frame.content.size()) {
    return std::nullopt;
  }
  return std::span<const std::byte>(frame.content).subspan(skip);
}

// 0xE9, for example, takes the two-byte form and becomes C3 A9.
void append_utf8(std::string& text, std::uint32_t code) {
  if (code < 0x80) {
    text.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    text.push_back(static_cast<char>(0xC0 | (code >> 6)));
    text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    text.push_back(static_cast<char>(0xE0 | (code >> 12)));
    text.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// The text of `encoding` at `pos`, up to its terminator (or the end when `to_end`), as UTF-8;
// `pos` moves past the terminator. Nothing when the terminator is missing.
std::optional<std::string> read_text(std::span<const std::byte> body, std::size_t& pos,
                                     std::uint8_t encoding, bool to_end = false) {
  std::string text;
  // Encodings 1 and 2 are read as 16-bit units. The byte order mark is looked for at each string's
  // start, so two strings in one frame may differ in order; without a mark the bytes are taken as
  // big-endian.
  if (encoding == 1 || encoding == 2) {
    bool little = false;
    if (pos + 1 < body.size() && at(body, pos) == 0xFF && at(body, pos + 1) == 0xFE) {
      little = true;
      pos += 2;
    } else if (pos + 1 < body.size() && at(body, pos) == 0xFE && at(body, pos + 1) == 0xFF) {
      pos += 2;
    }
    for (; pos + 1 < body.size(); pos += 2) {
      const std::uint32_t unit = little ? at(body, pos) | (at(body, pos + 1) << 8)
                                        : (at(body, pos) << 8) | at(body, pos + 1);
      // Tested on whole units only: a single zero byte is half of an ordinary character such as
      // 'A' (00 41) and must not end the text.
      if (unit == 0) {
        pos += 2;
        return text;
      }
      append_utf8(text, unit);
    }
    pos = body.size();
    return to_end ? std::optional(text) : std::nullopt;
  }
  for (; pos < body.size(); ++pos) {
    const std::uint8_t c = at(body, pos);
    if (c == 0) {
      ++pos;
      return text;
    }
    // Encoding 3 is UTF-8 already and is copied; otherwise each byte is a Latin-1 code that may
    // grow to two bytes.
    if (encoding == 3) {
      text.push_back(static_cast<char>(c));
    } else {
      append_utf8(text, c);
    }
  }
  return to_end ? std::optional(text) : std::nullopt;
}

bool is_one_of(std::string_view id, std::initializer_list<std::string_view> ids) {
  return std::ranges::find(ids, id) != ids.end();
}

std::expected<Id3v2Tag, std::string> read_tag(std::span<const std::byte> bytes) {
  const auto length = id3v2_header_length(bytes);
  if (!length) {
    return std::unexpected("no ID3v2 header");
  }
  Id3v2Tag tag;
  tag.major = at(bytes, 3);
  tag.flags = at(bytes, 5);
  tag.length = *length;
  if (tag.major < 2 || tag.major > 4) {
    return std::unexpected("ID3v2." + std::to_string(tag.major) + " is not a known version");
  }
  if (tag.length > bytes.size()) {
    return std::unexpected("the tag declares more bytes than the file holds");
  }
  if (tag.major == 2 && (tag.flags & kV22Compressed) != 0) {
    return std::unexpected("a compressed ID3v2.2 tag");
  }
  // The footer repeats the header and holds no frames, so the walk must stop before it.
  // `tag.length` still includes it.
  std::size_t limit = tag.length - (tag.major == 4 && (tag.flags & kTagFooter) ? kFooterBytes : 0);
  const bool whole_unsynchronised = (tag.flags & kTagUnsynchronised) != 0;
  // ID3v2.2/2.3 unsynchronise the whole tag: the frames are walked in the decoded bytes.
  std::vector<std::byte> decoded;
  std::span<const std::byte> frames = bytes.first(limit);
  if (whole_unsynchronised && tag.major < 4) {
    // The header is copied undecoded so that frames start at offset 10 in both buffers. The
    // offsets after that count decoded bytes and no longer fit the caller's, hence in_place =
    // false.
    decoded.assign(bytes.begin(), bytes.begin() + kTagHeaderBytes);
    const auto plain =
        without_unsynchronisation(bytes.subspan(kTagHeaderBytes, limit - kTagHeaderBytes));
    decoded.insert(decoded.end(), plain.begin(), plain.end());
    frames = decoded;
    limit = decoded.size();
    tag.in_place = false;
  }
  std::size_t pos = kTagHeaderBytes;
  if (tag.major > 2 && (tag.flags & kTagExtendedHeader) != 0) {
    if (limit - pos < 6) {
      return std::unexpected("the extended header does not fit in the tag");
    }
    // A 2.3 size leaves out its own four bytes, a 2.4 size includes them: a stored 6 means 10
    // bytes in 2.3 and 6 in 2.4.
    const std::size_t extended = tag.major == 3 ? 4 + std::size_t{big_endian(frames, pos, 4)}
                                                : std::size_t{syncsafe(frames, pos)};
    if (extended < 6 || extended > limit - pos) {
      return std::unexpected("the extended header does not fit in the tag");
    }
    // A checksum over the frames would no longer hold once a frame is cut out.
    const bool checksum = tag.major == 3 ? (at(frames, pos + 4) & 0x80) != 0
                                         : extended > 5 && (at(frames, pos + 5) & 0x20) != 0;
    if (checksum) {
      tag.in_place = false;
    }
    pos += extended;
  }
  // For 2.4 the syncsafe reading goes first and plain 32-bit sizes are tried only when it leads
  // nowhere. The two agree below 128 but then part: 00 00 01 01 is 129 syncsafe and 257 plain.
  // `plain_sizes` records that the second reading was the one that fitted.
  auto walk = walk_frames(frames, pos, limit, tag.major, tag.major == 4, whole_unsynchronised);
  if (!walk && tag.major == 4) {
    walk = walk_frames(frames, pos, limit, tag.major, false, whole_unsynchronised);
    tag.plain_sizes = walk.has_value();
  }
  if (!walk) {
    return std::unexpected("its frame sizes do not lead from frame to frame to the padding");
  }
  tag.frames = std::move(walk->frames);
  tag.frames_end = walk->frames_end;
  return tag;
}

}  // namespace

// The length covers the header, the body and a 2.4 footer: a stored size of 100 gives 110, or 120
// with a footer. It is what the tag declares and may exceed `bytes`; read_tag makes that
// comparison.
std::optional<std::size_t> id3v2_header_length(std::span<const std::byte> bytes) {
  if (bytes.size() < kTagHeaderBytes || at(bytes, 0) != 'I' || at(bytes, 1) != 'D' ||
      at(bytes, 2) != '3' || at(bytes, 3) == 0xFF || at(bytes, 4) == 0xFF ||
      !is_syncsafe(bytes, 6)) {
    return std::nullopt;
  }
  const bool footer = at(bytes, 3) == 4 && (at(bytes, 5) & kTagFooter) != 0;
  return kTagHeaderBytes + syncsafe(bytes, 6) + (footer ? kFooterBytes : 0);
}

std::expected<Id3v2Tag, std::string> read_id3v2_tag(std::span<const std::byte> bytes) {
  return read_tag(bytes);
}

// Walks the fields in front of the description in the order each frame type stores them. A field
// without its terminator gives nothing, as does a frame type not listed here.
std::optional<std::string> id3v2_frame_description(const Id3v2Frame& frame) {
  const auto payload = frame_payload(frame);
  if (!payload || payload->empty()) {
    return std::nullopt;
  }
  const std::span<const std::byte> body = *payload;
  const std::string_view id = frame.id;
  std::size_t pos = 0;
  // These bodies open with a Latin-1 string and have no encoding byte, so reading starts at 0.
  if (is_one_of(id, {"PRIV", "UFID", "POPM", "RVA2", "UFI", "POP"})) {
    return read_text(body, pos, 0);
  }
  const std::uint8_t encoding = at(body, 0);
  if (encoding > 3) {
    return std::nullopt;
  }
  pos = 1;
  if (is_one_of(id, {"TXXX", "WXXX", "TXX", "WXX"})) {
    return read_text(body, pos, encoding);
  }
  // A three-letter language follows the encoding byte and becomes part of the result, as in
  // "eng/notes", so that equal descriptions in different languages stay distinct.
  if (is_one_of(id, {"COMM", "USLT", "COM", "ULT"})) {
    if (body.size() < 4) {
      return std::nullopt;
    }
    std::string language(reinterpret_cast<const char*>(body.data()) + 1, 3);
    pos = 4;
    const auto description = read_text(body, pos, encoding);
    if (!description) {
      return std::nullopt;
    }
    return language + "/" + *description;
  }
  if (is_one_of(id, {"GEOB", "GEO"})) {
    // The MIME type is Latin-1 whatever the encoding byte says; the file name after it follows
    // that byte. Both are read only to move `pos` to the description.
    if (!read_text(body, pos, 0) || !read_text(body, pos, encoding)) {
      return std::nullopt;
    }
    return read_text(body, pos, encoding);
  }
  if (id == "APIC") {
    if (!read_text(body, pos, 0) || pos >= body.size()) {
      return std::nullopt;
    }
    ++pos;  // picture type
    return read_text(body, pos, encoding);
  }
  if (id == "PIC") {
    pos = 5;  // image format, picture type
    return pos <= body.size() ? read_text(body, pos, encoding) : std::nullopt;
  }
  return std::nullopt;
}

// Empty both for a body that cannot be read and for one that holds nothing. The span is valid only
// as long as `frame` is.
std::span<const std::byte> id3v2_frame_payload(const Id3v2Frame& frame) {
  return frame_payload(frame).value_or(std::span<const std::byte>{});
}

// Gives TXXX "mood" for a described frame and the bare id for others.
std::string id3v2_frame_name(const Id3v2Frame& frame) {
  const auto description = id3v2_frame_description(frame);
  return description ? frame.id + " \"" + *description + "\"" : frame.id;
}

// The returned frames are copies and stay valid after `tag` is rewritten. `doomed` runs once per
// frame before any byte changes, and every error is returned before the first write.
std::expected<std::vector<Id3v2Frame>, std::string> remove_id3v2_frames(
    std::span<std::byte> tag, const std::function<bool(const Id3v2Frame&)>& doomed) {
  auto read = read_tag(tag);
  if (!read) {
    return std::unexpected(std::move(read.error()));
  }
  std::vector<Id3v2Frame> removed;
  for (const Id3v2Frame& frame : read->frames) {
    if (doomed(frame)) {
      removed.push_back(frame);
    }
  }
  // Tested before in_place, so a tag that cannot be edited still succeeds when nothing in it
  // matches.
  if (removed.empty()) {
    return removed;
  }
  if (!read->in_place) {
    return std::unexpected(read->major < 4 && (read->flags & kTagUnsynchronised) != 0
                               ? "the tag is unsynchronised as a whole"
                               : "a checksum in the extended header covers the frames");
  }
  // Frames after a removed one move up over it, in order; the end becomes padding.
  std::size_t write = 0;
  // `removed` keeps the order of the frames, so comparing with its next entry is enough. A `write`
  // of 0 means that nothing has been removed yet; no frame can sit at 0, where the tag header is.
  std::size_t next = 0;
  for (const Id3v2Frame& frame : read->frames) {
    if (next < removed.size() && removed[next].offset == frame.offset) {
      write = write == 0 ? frame.offset : write;
      ++next;
      continue;
    }
    if (write != 0) {
      // Source and target overlap when a kept frame is longer than the gap before it, so memmove
      // is needed.
      std::memmove(tag.data() + write, tag.data() + frame.offset, frame.length);
      write += frame.length;
    }
  }
  std::fill(tag.begin() + static_cast<std::ptrdiff_t>(write),
            tag.begin() + static_cast<std::ptrdiff_t>(read->length), std::byte{0});
  // The fill above has zeroed the footer too, so its flag goes and its ten bytes join the body.
  // With a body of 100 the length is 120; the new size is 110, and 10 + 110 is still 120.
  if (read->major == 4 && (read->flags & kTagFooter) != 0) {
    tag[5] = static_cast<std::byte>(read->flags & ~kTagFooter);
    put_syncsafe(tag, 6, static_cast<std::uint32_t>(read->length - kTagHeaderBytes));
  }
  return removed;
}

}  // namespace lumetra::media
