/*
 * Builds small audio files and tags in memory for the metadata tests and gives GoogleTest readable
 * output for their types. ffmpeg makes one short FLAC file, which is kept for the whole run;
 * flac_with_blocks then takes its stream information and audio and puts the caller's metadata
 * blocks between them. The block and tag builders write their bytes by hand through the small put_
 * helpers, so a test controls exactly what the file holds.
 */
#include "fixtures.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "audio-core/digest.hpp"

namespace lumetra::core {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MetadataSummary. Unset fields print as "-", which keeps them apart from empty text.
void PrintTo(const MetadataSummary& s, std::ostream* out) {
  const auto field = [&](const char* name, const auto& value) {
    *out << name << "=";
    if (value) {
      *out << *value;
    } else {
      *out << "-";
    }
    *out << " ";
  };
  field("title", s.title);
  field("artist", s.artist);
  field("album", s.album);
  field("albumArtist", s.album_artist);
  field("genre", s.genre);
  field("year", s.year);
  field("trackNumber", s.track_number);
  field("totalTracks", s.total_tracks);
  field("discNumber", s.disc_number);
  field("comment", s.comment);
  field("key", s.key);
  field("bpm", s.bpm);
  field("artworkHash", s.artwork_hash);
  *out << "hasCoverArt=" << s.has_cover_art
       << " hasExistingReplayGain=" << s.has_existing_replay_gain;
}

}  // namespace lumetra::core

namespace lumetra::metadata {

void PrintTo(const CoverArt& cover, std::ostream* out) {
  *out << cover.mime_type << ", " << cover.bytes.size() << " bytes, sha256 "
       << core::sha256_hex(cover.bytes);
}

}  // namespace lumetra::metadata

namespace lumetra::metadata::testing {

namespace fs = std::filesystem;

// Returns void because the ASSERT macros need it. A failed assertion leaves only this function, so
// the caller carries on after it.
void run_ffmpeg(const std::vector<std::string>& arguments) {
  std::vector<std::string> all = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  // These pointers refer to the strings in `all`, which must not change or go away before the
  // exec.
  std::vector<char*> argv;
  for (std::string& argument : all) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  // execvp returns only on failure. _exit then ends the child without running the exit handlers or
  // flushing the stdio buffers it inherited from the test process.
  if (child == 0) {
    ::execvp("ffmpeg", argv.data());
    ::_exit(127);
  }
  int status = 0;
  // Checked before waiting, because waitpid with -1 would wait for any child.
  ASSERT_GT(child, 0) << "fork failed";
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "ffmpeg failed (status " << status << ")";
}

Bytes bytes_of(std::string_view text) {
  const auto* begin = reinterpret_cast<const std::byte*>(text.data());
  return Bytes(begin, begin + text.size());
}

// A file that cannot be opened gives empty bytes, not a test failure.
Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return bytes_of(text);
}

void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::string sha256_of(const Bytes& bytes) {
  return core::sha256_hex(bytes);
}

// Made on the first call and reused after that. The tone is 0.05 s at 8000 Hz, or 400 samples,
// which keeps the file small.
const Bytes& base_flac() {
  static const Bytes bytes = [] {
    const TempDir dir;
    const fs::path path = dir / "base.flac";
    run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=0.05", "-fflags",
                "+bitexact", "-map_metadata", "-1", "-c:a", "flac", path.string()});
    return read_file(path);
  }();
  return bytes;
}

namespace {

// Writes the lowest `bytes` bytes, highest first: 0x0400 with 2 gives 04 00. `bytes` must not
// exceed 4, and higher bits of a larger value are dropped.
void put_be(Bytes& out, std::uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out.push_back(static_cast<std::byte>((value >> (8 * i)) & 0xFF));
  }
}

// Vorbis comments store their lengths lowest byte first, unlike the rest of a FLAC file.
void put_le32(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<std::byte>((value >> (8 * i)) & 0xFF));
  }
}

void put_text(Bytes& out, std::string_view text) {
  const Bytes bytes = bytes_of(text);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Puts 7 bits in each of four bytes and leaves the top bit clear: 200 becomes 00 00 01 48. Values
// from 2^28 up lose their high bits.
void put_synchsafe(Bytes& out, std::uint32_t value) {
  for (int shift = 21; shift >= 0; shift -= 7) {
    out.push_back(static_cast<std::byte>((value >> shift) & 0x7F));
  }
}

// The filler depends only on the position, so equal arguments give equal bytes. After an 8-byte
// signature it starts with 8 * 31 + 7 = 255, then 286, which wraps to 30.
Bytes filled(std::string_view signature, std::size_t size) {
  Bytes bytes = bytes_of(signature);
  for (std::size_t i = bytes.size(); i < size; ++i) {
    bytes.push_back(static_cast<std::byte>(i * 31 + 7));
  }
  // Matters only when `size` is shorter than the signature, which is then cut.
  bytes.resize(size);
  return bytes;
}

}  // namespace

// Each field is written as given, so the caller passes the whole "NAME=value" text. FLAC leaves
// out the framing bit that ends these comments in Ogg Vorbis.
FlacBlock vorbis_comment_block(const std::vector<std::string>& fields) {
  FlacBlock block{4, {}};
  const std::string vendor = "lumetra tests";
  put_le32(block.body, static_cast<std::uint32_t>(vendor.size()));
  put_text(block.body, vendor);
  put_le32(block.body, static_cast<std::uint32_t>(fields.size()));
  for (const std::string& field : fields) {
    put_le32(block.body, static_cast<std::uint32_t>(field.size()));
    put_text(block.body, field);
  }
  return block;
}

FlacBlock picture_block(std::uint32_t picture_type, std::string_view mime_type, const Bytes& data) {
  FlacBlock block{6, {}};
  put_be(block.body, picture_type, 4);
  put_be(block.body, static_cast<std::uint32_t>(mime_type.size()), 4);
  put_text(block.body, mime_type);
  put_be(block.body, 0, 4);  // description length
  for (int i = 0; i < 4; ++i) {
    put_be(block.body, 0, 4);  // width, height, depth, colours
  }
  put_be(block.body, static_cast<std::uint32_t>(data.size()), 4);
  block.body.insert(block.body.end(), data.begin(), data.end());
  return block;
}

// `prefix` goes before the "fLaC" marker, which lets a test put an ID3v2 tag in front of the
// stream. The base file's blocks other than STREAMINFO are dropped.
Bytes flac_with_blocks(const std::vector<FlacBlock>& blocks, const Bytes& prefix) {
  const Bytes& base = base_flac();
  // Walk the base file's metadata blocks to find STREAMINFO and the first audio frame.
  std::size_t at = 4;
  Bytes stream_info;
  bool last = false;
  while (!last && at + 4 <= base.size()) {
    // The top bit marks the last block and the low seven bits give the type. The next three bytes
    // hold the body length without this 4-byte header.
    const auto header = std::to_integer<std::uint8_t>(base[at]);
    last = (header & 0x80) != 0;
    const std::size_t length = (std::to_integer<std::size_t>(base[at + 1]) << 16) |
                               (std::to_integer<std::size_t>(base[at + 2]) << 8) |
                               std::to_integer<std::size_t>(base[at + 3]);
    if ((header & 0x7F) == 0) {
      stream_info.assign(base.begin() + static_cast<std::ptrdiff_t>(at + 4),
                         base.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
    }
    // After the last block, `at` is the offset of the first audio frame, which the final copy
    // starts from.
    at += 4 + length;
  }
  // FLAC requires STREAMINFO to be the first block.
  std::vector<FlacBlock> all = {FlacBlock{0, stream_info}};
  all.insert(all.end(), blocks.begin(), blocks.end());

  Bytes out = prefix;
  put_text(out, "fLaC");
  for (std::size_t i = 0; i < all.size(); ++i) {
    // The flag is set afresh for the new list. With no extra blocks, STREAMINFO itself carries it.
    const bool is_last = i + 1 == all.size();
    out.push_back(static_cast<std::byte>(all[i].type | (is_last ? 0x80 : 0)));
    put_be(out, static_cast<std::uint32_t>(all[i].body.size()), 3);
    out.insert(out.end(), all[i].body.begin(), all[i].body.end());
  }
  out.insert(out.end(), base.begin() + static_cast<std::ptrdiff_t>(at), base.end());
  return out;
}

// The frames are built first because the tag header holds their total size, which does not count
// the header's own 10 bytes. Each id must be four characters long.
Bytes id3v2_tag(const std::vector<Id3Text>& texts, const std::vector<Id3Picture>& pictures) {
  Bytes frames;
  const auto put_frame = [&](std::string_view id, const Bytes& body) {
    put_text(frames, id);
    // Version 2.4 stores frame sizes in this 7-bit form, where 2.3 uses plain integers.
    put_synchsafe(frames, static_cast<std::uint32_t>(body.size()));
    put_be(frames, 0, 2);  // flags
    frames.insert(frames.end(), body.begin(), body.end());
  };
  for (const Id3Text& text : texts) {
    Bytes body = {std::byte{3}};  // UTF-8
    put_text(body, text.text);
    put_frame(text.id, body);
  }
  for (const Id3Picture& picture : pictures) {
    Bytes body = {std::byte{3}};
    put_text(body, picture.mime_type);
    // This zero ends the MIME type. The picture data needs no length, as it runs to the end of the
    // frame.
    body.push_back(std::byte{0});
    body.push_back(static_cast<std::byte>(picture.picture_type));
    body.push_back(std::byte{0});  // empty description
    body.insert(body.end(), picture.data.begin(), picture.data.end());
    put_frame("APIC", body);
  }
  Bytes tag;
  put_text(tag, "ID3");
  put_be(tag, 0x0400, 2);  // version 2.4.0
  tag.push_back(std::byte{0});
  put_synchsafe(tag, static_cast<std::uint32_t>(frames.size()));
  tag.insert(tag.end(), frames.begin(), frames.end());
  return tag;
}

// Only the signature is real, so this serves type detection and byte comparison but does not
// decode as an image.
Bytes fake_png(std::size_t size) {
  return filled("\x89PNG\r\n\x1A\n", size);
}
Bytes fake_jpeg(std::size_t size) {
  return filled("\xFF\xD8\xFF\xE0", size);
}
Bytes fake_gif(std::size_t size) {
  return filled("GIF89a", size);
}
Bytes fake_webp(std::size_t size) {
  // The explicit length of 16 keeps the four NULs. Without it the text would end after "RIFF".
  return filled(std::string_view("RIFF\0\0\0\0WEBPVP8 ", 16), size);
}

}  // namespace lumetra::metadata::testing
