/*
 * Checks what the output writer puts on disk by writing one short sample buffer through a shared
 * helper and reading the bytes back. The tests cover the sample format picked for WAV, the route
 * chosen from the output's extension, a cancel raised before the start, and the carrying over of a
 * WAV source's chunks. Header fields are read at fixed RIFF offsets, so a chunk added or moved
 * ahead of the audio data breaks these tests even when the samples are right.
 */
#include "media-io/output_writer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "media-io/wav_writer.hpp"

namespace lumetra::media {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::scratch_path;

// Interleaved stereo: eight values make four frames, and the expected file sizes follow from that
// count. 1.5 and -1.5 lie beyond the full-scale range of -1 to 1.
const std::vector<float> kSamples = {0.5f, -0.5f, 0.25f, -0.25f, 1.5f, -1.5f, 0.0f, 0.125f};

// Samples, channel count and rate are the same in all calls, so two outputs of equal encoding can
// be compared byte for byte.
std::expected<WrittenOutput, MediaIoError> write_out(
    const fs::path& output, const fs::path& source, const SourceEncoding& encoding,
    const core::CancellationFlag* cancel = nullptr) {
  return write_audio_file_with_encoding_cancellable_with_hooks(output, source, kSamples, 2, 48000,
                                                               encoding, false, cancel, nullptr);
}

// Little-endian, as RIFF stores its numbers: bytes 0x10 0x00 give 16. at() throws on an output
// that is too short, so a truncated file fails the test instead of giving a stray value.
std::uint32_t u16_at(const std::vector<std::byte>& b, std::size_t at) {
  return std::to_integer<std::uint32_t>(b.at(at)) | std::to_integer<std::uint32_t>(b.at(at + 1))
                                                        << 8;
}

// Precondition: b holds at least at + size bytes.
std::string text_at(const std::vector<std::byte>& b, std::size_t at, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(b.data()) + at, size);
}

// nullopt stands for a source whose depth is not known. is_float keeps its default, so a float
// source has to set it afterwards.
SourceEncoding integer_source(std::optional<std::uint16_t> bit_depth) {
  SourceEncoding encoding;
  encoding.codec = "pcm";
  encoding.bit_depth = bit_depth;
  return encoding;
}

TEST(OutputWriter, WavOutputKeepsTheSourceResolution) {
  // A depth of 32 fits both integer and float samples; only the flag separates this case from
  // "32-bit integer" below, and the two must end in different sub-formats.
  SourceEncoding float_source = integer_source(32);
  float_source.is_float = true;
  struct Case {
    const char* name;
    SourceEncoding encoding;
    std::uint32_t bits;
    std::uint32_t sub_format;  // 1 integer PCM, 3 IEEE float
  };
  // Depths 24 and 32 are kept, while 8, 20 and an unknown depth all come out as 16.
  const Case cases[] = {
      {"float", float_source, 32, 3},
      {"24-bit", integer_source(24), 24, 1},
      {"8-bit", integer_source(8), 16, 1},
      {"20-bit", integer_source(20), 16, 1},
      {"unknown depth", integer_source(std::nullopt), 16, 1},
      {"32-bit integer", integer_source(32), 32, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path output = scratch_path("out.wav");
    // The source does not exist, so there are no chunks to carry over and the header size stays
    // predictable. A missing source must not make the write fail.
    ASSERT_TRUE(write_out(output, output.parent_path() / "missing-source.wav", c.encoding));
    const auto b = read_bytes(output);
    // Offset 34 is the bits-per-sample field: 12 bytes of RIFF header, 8 of chunk header, then 14
    // into the "fmt " body.
    EXPECT_EQ(u16_at(b, 34), c.bits);
    // 16-bit stereo uses the plain format code, everything else the extensible sub-format.
    EXPECT_EQ(u16_at(b, c.bits == 16 ? 20 : 44), c.sub_format);
    // 16-bit gives 44 + 8 × 2 = 60 bytes, 24-bit gives 68 + 8 × 3 = 92. The 24 extra header bytes
    // are the longer extensible "fmt " body, 40 bytes instead of 16.
    EXPECT_EQ(b.size(), (c.bits == 16 ? 44 : 68) + kSamples.size() * c.bits / 8);
  }
}

// The extension is compared without regard to case, and a missing or bare-dot extension falls back
// to WAV. The error text shows the lower-cased form, so "sound.OPUS" is reported as ".opus".
TEST(OutputWriter, ChoosesThePathByExtension) {
  struct Case {
    const char* file_name;
    const char* magic;  // the written file's first bytes; nullptr: an error
    const char* error;
  };
  const Case cases[] = {
      {"upper.WAV", "RIFF", nullptr},
      {"no_extension", "RIFF", nullptr},
      {"trailing_dot.", "RIFF", nullptr},
      {"sound.ogg", nullptr, "Unsupported format or codec: Unsupported format for encoding: .ogg"},
      {"sound.OPUS", nullptr,
       "Unsupported format or codec: Unsupported format for encoding: .opus"},
      // Encoder formats go to FFmpeg (found on PATH here).
      {"sound.Flac", "fLaC", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_name);
    const fs::path output = scratch_path(c.file_name);
    const auto result = write_out(output, fs::path(), integer_source(16));
    if (c.error == nullptr) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(text_at(read_bytes(output), 0, 4), c.magic);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.error);
      // A refused format must leave no empty file behind.
      EXPECT_FALSE(fs::exists(output));
    }
  }
}

// The flag is up before the call, so the cancel has to be noticed first. For "out.ogg" it even
// takes precedence over the unsupported-format error that the same extension gives without a flag.
TEST(OutputWriter, CancelledBeforeAnythingIsWritten) {
  core::CancellationFlag cancel;
  cancel.raise();
  for (const char* name : {"out.wav", "out.ogg", "out.mp3"}) {
    SCOPED_TRACE(name);
    const fs::path output = scratch_path(name);
    const auto result = write_out(output, fs::path(), integer_source(16), &cancel);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Operation cancelled");
    EXPECT_FALSE(fs::exists(output));
  }
}

// A WAV source's descriptive chunks reach the output; an AIFF source leaves the output as
// the writer made it.
TEST(OutputWriter, WavOutputTakesChunksFromAWavSourceOnly) {
  const fs::path folder = scratch_path("x").parent_path();
  const fs::path plain = folder / "plain.wav";
  // The reference comes straight from the WAV writer, without any source. The comparison below
  // therefore also requires that equal samples give identical bytes on both routes.
  ASSERT_TRUE(write_wav_pcm_cancellable(plain, kSamples, 2, 48000, 16, nullptr));
  const auto plain_bytes = read_bytes(plain);

  const fs::path from_aiff = folder / "from_aiff.wav";
  ASSERT_TRUE(write_out(from_aiff, test::fixture("aiff16.aiff"), integer_source(16)));
  EXPECT_EQ(read_bytes(from_aiff), plain_bytes);

  // A source with a LIST chunk of odd size: the output gains it with its pad byte.
  const std::string list = std::string("LIST") + '\x05' + std::string(3, '\0') + "INFOx" + '\0';
  std::vector<std::byte> source_bytes = plain_bytes;
  // In the plain 44-byte header the "data" chunk starts at 36, after 12 bytes of RIFF header and
  // 24 of "fmt ", so the LIST chunk lands between the two.
  source_bytes.insert(source_bytes.begin() + 36, reinterpret_cast<const std::byte*>(list.data()),
                      reinterpret_cast<const std::byte*>(list.data() + list.size()));
  const fs::path source = folder / "source.wav";
  test::write_bytes(source, source_bytes);
  const fs::path output = folder / "output.wav";
  ASSERT_TRUE(write_out(output, source, integer_source(16)));
  const auto b = read_bytes(output);
  EXPECT_EQ(text_at(b, 36, list.size()), list);
  EXPECT_EQ(b.size(), plain_bytes.size() + list.size());
  // The RIFF size is 32 bits, joined here from two halves. It counts all but the first 8 bytes: 60
  // + 14 = 74 bytes in the file give 66, pad byte included.
  const std::uint32_t riff = u16_at(b, 4) | u16_at(b, 6) << 16;
  EXPECT_EQ(riff, b.size() - 8);
}

// The source's descriptive chunks go into the output in the one write, before its "data" chunk,
// as the copy after writing would put them; only chunks too large to hold are copied in after
// writing (through "*.wav.meta.tmp", whose failure is an I/O error).
TEST(OutputWriter, SourceChunksArePlacedInTheOneWriteUnlessTooLargeToHold) {
  struct Case {
    const char* name;
    std::uint32_t list_bytes;
    std::string outcome;  // the error's text, or empty
  };
  const Case cases[] = {
      {"SmallChunkInTheWrite", 4, ""},
      {"LargeChunkCopiedAfterwards", 5u * 1024 * 1024, "I/O error: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = scratch_path(c.name);
    fs::create_directories(folder);
    const fs::path source = folder / "source.wav";
    ASSERT_TRUE(write_wav_pcm_cancellable(source, kSamples, 2, 48000, 16, nullptr));
    std::vector<std::byte> bytes = read_bytes(source);
    std::string list = std::string("LIST") + std::string(4, '\0') + "INFO";
    // The payload counts "INFO" itself: with 4 bytes the chunk is 12 long and nothing is filled
    // in. Both payload sizes are even, so no pad byte is needed.
    list.resize(8 + c.list_bytes, 'x');
    for (int i = 0; i < 4; ++i) {
      // Little-endian size field: 5 MiB is 0x500000, stored as 00 00 50 00.
      list[4 + i] = static_cast<char>((c.list_bytes >> (8 * i)) & 0xFF);
    }
    bytes.insert(bytes.begin() + 36, reinterpret_cast<const std::byte*>(list.data()),
                 reinterpret_cast<const std::byte*>(list.data() + list.size()));
    test::write_bytes(source, bytes);
    const fs::path output = folder / "output.wav";
    // The copy after writing cannot take place.
    fs::create_directory(folder / "output.wav.meta.tmp");

    const auto result = write_out(output, source, integer_source(16));

    // The folder standing in the temporary file's place makes the copy after writing fail, so an
    // error proves that the large chunk took that route, and success proves that the small one did
    // not.
    if (!c.outcome.empty()) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.outcome);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().message();
    // The plain output with the chunk inserted before "data" and the RIFF size grown by it.
    const fs::path plain = folder / "plain.wav";
    ASSERT_TRUE(write_out(plain, folder / "missing.wav", integer_source(16)));
    std::vector<std::byte> expected = read_bytes(plain);
    expected.insert(expected.begin() + 36, reinterpret_cast<const std::byte*>(list.data()),
                    reinterpret_cast<const std::byte*>(list.data() + list.size()));
    // For the small chunk the file grows from 60 to 72 bytes, so the RIFF size becomes 64. Without
    // this patch the comparison would fail on the header alone.
    const auto riff = static_cast<std::uint32_t>(expected.size() - 8);
    for (int i = 0; i < 4; ++i) {
      expected[4 + i] = static_cast<std::byte>((riff >> (8 * i)) & 0xFF);
    }
    EXPECT_EQ(read_bytes(output), expected);
  }
}

}  // namespace
}  // namespace lumetra::media
