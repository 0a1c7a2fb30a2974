// Test fixtures: a temporary folder, the real ffmpeg, and FLAC and ID3v2 bytes assembled by hand
// for the cases ffmpeg cannot write (NULs in values, picture types, oversized pictures).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "audio-core/records.hpp"
#include "metadata/metadata.hpp"
#include "test-support/temporary_folder.hpp"

// Readable failure output for GoogleTest (found by argument-dependent lookup).
namespace lumetra::core {
void PrintTo(const MetadataSummary& summary, std::ostream* out);
}
namespace lumetra::metadata {
void PrintTo(const CoverArt& cover, std::ostream* out);
}

namespace lumetra::metadata::testing {

using Bytes = std::vector<std::byte>;

// A fresh temporary folder, removed with everything in it when the object goes away.
using TempDir = lumetra::test::TemporaryFolder;

// Runs `ffmpeg -hide_banner -loglevel error -y <arguments>`; fails the test on a non-zero exit.
void run_ffmpeg(const std::vector<std::string>& arguments);

Bytes bytes_of(std::string_view text);
Bytes read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const Bytes& bytes);
std::string sha256_of(const Bytes& bytes);

// A tiny real FLAC stream (0.05 s of a sine) made by ffmpeg once per process.
const Bytes& base_flac();

// One FLAC metadata block (type and body; the header is added by flac_with_blocks).
struct FlacBlock {
  std::uint8_t type;
  Bytes body;
};
FlacBlock vorbis_comment_block(const std::vector<std::string>& fields);
// `picture_type` 3 is the front cover, 4 the back cover.
FlacBlock picture_block(std::uint32_t picture_type, std::string_view mime_type, const Bytes& data);

// base_flac() with its STREAMINFO kept, every other metadata block replaced by `blocks`, and
// `prefix` (for example an ID3v2 tag) in front of "fLaC".
Bytes flac_with_blocks(const std::vector<FlacBlock>& blocks, const Bytes& prefix = {});

// An ID3v2.4 tag; each text frame is (frame id, UTF-8 text).
struct Id3Text {
  std::string id;
  std::string text;
};
struct Id3Picture {
  std::uint8_t picture_type;
  std::string mime_type;
  Bytes data;
};
Bytes id3v2_tag(const std::vector<Id3Text>& texts, const std::vector<Id3Picture>& pictures = {});

// Picture bytes that carry a real signature and then filler; the reader never decodes them.
Bytes fake_png(std::size_t size = 64);
Bytes fake_jpeg(std::size_t size = 64);
Bytes fake_gif(std::size_t size = 64);
Bytes fake_webp(std::size_t size = 64);

}  // namespace lumetra::metadata::testing
