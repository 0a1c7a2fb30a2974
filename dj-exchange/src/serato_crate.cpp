// Serato crates: records of a 4-byte tag, a 4-byte big-endian length and a body; texts in
// UTF-16BE. "vrsn" first, then one "otrk" per track holding a "ptrk" path relative to the
// volume root.
#include <fmt/format.h>
#include <unicode/unistr.h>

#include <cstdint>

#include "audio-core/text.hpp"
#include "dj-exchange/collection.hpp"
#include "dj-exchange/exports.hpp"

namespace lumetra::dj {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kVersion = "1.0/Serato ScratchLive Crate";

// Tag and body are views into the bytes given to records_of, so those bytes must outlive the
// record.
struct Record {
  std::string_view tag;
  std::string_view body;
  std::size_t offset;  // of the record's tag, from the file's start
};

// The records of `bytes` (which starts `base` bytes into the file), or the offset of the one
// that does not fit.
std::expected<std::vector<Record>, std::size_t> records_of(std::string_view bytes,
                                                           std::size_t base) {
  std::vector<Record> records;
  std::size_t at = 0;
  while (at < bytes.size()) {
    // Tag and length take 8 bytes; a shorter rest cannot be a record.
    if (bytes.size() - at < 8) {
      return std::unexpected(base + at);
    }
    std::uint32_t length = 0;
    for (std::size_t i = 4; i < 8; ++i) {
      // Big-endian: 00 00 00 38 gives 56. The unsigned cast keeps a byte above 127 from being
      // sign-extended into the higher bits.
      length = length << 8 | static_cast<std::uint8_t>(bytes[at + i]);
    }
    // The check above has shown that at least 8 bytes remain, so the subtraction cannot wrap
    // round.
    if (length > bytes.size() - at - 8) {
      return std::unexpected(base + at);
    }
    records.push_back({bytes.substr(at, 4), bytes.substr(at + 8, length), base + at});
    at += 8 + length;
  }
  return records;
}

// Joins byte pairs into code units, and ICU then combines surrogate pairs into one character. An
// odd last byte is ignored.
std::string utf8_of_utf16be(std::string_view body) {
  icu::UnicodeString text;
  for (std::size_t i = 0; i + 1 < body.size(); i += 2) {
    text.append(static_cast<char16_t>(static_cast<std::uint8_t>(body[i]) << 8 |
                                      static_cast<std::uint8_t>(body[i + 1])));
  }
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Writes code units, not characters: U+1F3A7 becomes the pair D83C DFA7, four bytes.
std::string utf16be_of_utf8(std::string_view text) {
  const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
  std::string out;
  for (int32_t i = 0; i < unicode.length(); ++i) {
    const char16_t unit = unicode.charAt(i);
    out.push_back(static_cast<char>(unit >> 8));
    out.push_back(static_cast<char>(unit & 0xFF));
  }
  return out;
}

// The length counts the body alone, without the 8 bytes of header, as records_of expects.
std::string record(std::string_view tag, std::string_view body) {
  std::string out(tag);
  const auto length = static_cast<std::uint32_t>(body.size());
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>(length >> shift & 0xFF));
  }
  out += body;
  return out;
}

ExchangeError broken(std::size_t offset, std::string_view what) {
  return ExchangeError{fmt::format("Not a valid Serato crate: byte {}: {}", offset, what)};
}

}  // namespace

std::expected<Collection, ExchangeError> read_serato_crate(std::string_view bytes,
                                                           const fs::path& volume_root,
                                                           std::string playlist_name) {
  const auto records = records_of(bytes, 0);
  if (!records) {
    return std::unexpected(broken(records.error(), "a record runs past the end of the file"));
  }
  // The test for empty comes first because front() on an empty vector is undefined; an empty file
  // ends here.
  if (records->empty() || records->front().tag != "vrsn") {
    return std::unexpected(broken(0, "the file does not start with a vrsn record"));
  }
  Collection collection;
  collection.kind = CollectionKind::SeratoCrate;
  PlaylistNode playlist{std::move(playlist_name), false, {}, {}};
  for (const Record& track : *records) {
    if (track.tag != "otrk") {
      continue;
    }
    // The body begins 8 bytes after the track's tag. Passing that as the base makes errors count
    // from the file's start: for a track at byte 10, its first field is at byte 18.
    const auto fields = records_of(track.body, track.offset + 8);
    if (!fields) {
      return std::unexpected(broken(fields.error(), "a record runs past the end of its track"));
    }
    for (const Record& field : *fields) {
      if (field.tag == "ptrk") {
        const std::string text = utf8_of_utf16be(field.body);
        // Taken before the push below, size() is the index of the track about to be added. A path
        // listed twice makes two tracks.
        playlist.tracks.push_back(collection.tracks.size());
        // relative_path drops a leading slash; joined with one, the path would replace the volume
        // root. "/Music/a.mp3" on "/media/usb" gives "/media/usb/Music/a.mp3".
        collection.tracks.push_back(
            {text,
             text,
             (volume_root / fs::path(text).relative_path()).lexically_normal(),
             "",
             "",
             {}});
      }
    }
  }
  collection.root.children.push_back(std::move(playlist));
  return collection;
}

std::string write_serato_crate(std::span<const ExportTrack> tracks,
                               std::span<const std::size_t> members, const fs::path& volume_root) {
  std::string out = record("vrsn", utf16be_of_utf8(kVersion));
  for (const std::size_t index : members) {
    const fs::path relative = tracks[index].output.lexically_relative(volume_root);
    // The inner record is built first, since the outer length covers the ptrk header as well as
    // its text.
    out += record("otrk", record("ptrk", utf16be_of_utf8(core::path_lossy(relative))));
  }
  return out;
}

}  // namespace lumetra::dj
