#include "media-io/decoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.hpp"

namespace lumetra::media {
namespace {

using test::fixture;
using test::kFixtureFrames;

// What one full pass over a file gave. `frames` is worked out from the sample count at the end,
// not taken from the decoder's own claim.
struct Decoded {
  std::vector<float> samples;  // interleaved
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint64_t frames = 0;
  bool chunks_well_formed = true;  // every chunk non-empty and whole frames
};

// Reads a file to its end. An error at any chunk discards the samples gathered so far, so a strict
// failure returns only the error.
std::expected<Decoded, MediaIoError> decode_all(const std::filesystem::path& path,
                                                bool strict = false) {
  auto decoder = AudioStreamDecoder::open(path);
  if (!decoder) {
    return std::unexpected(decoder.error());
  }
  // Set before the first chunk is read, so the mode holds for the whole stream.
  decoder->strict = strict;
  Decoded out;
  out.channels = decoder->channels();
  out.sample_rate = decoder->sample_rate();
  std::vector<float> chunk;
  for (;;) {
    // Three outcomes: an error, false at the end of the stream, or true with samples in `chunk`.
    const auto more = decoder->next_chunk(chunk);
    if (!more) {
      return std::unexpected(more.error());
    }
    if (!*more) {
      break;
    }
    // Only noted, not fatal: the caller decides with its own expectation, and the remaining chunks
    // are still collected.
    if (chunk.empty() || chunk.size() % out.channels != 0) {
      out.chunks_well_formed = false;
    }
    out.samples.insert(out.samples.end(), chunk.begin(), chunk.end());
  }
  out.frames = out.samples.size() / out.channels;
  return out;
}

// Level of one channel in dB relative to 1.0. The mean square goes through 10·log10, which equals
// 20·log10 of the RMS: a constant 0.5 has mean square 0.25 and gives about −6.02 dB.
double rms_db(const Decoded& decoded, std::uint16_t channel) {
  double sum = 0.0;
  // Starts at the channel's own index and steps one frame at a time, as the samples are
  // interleaved.
  for (std::size_t i = channel; i < decoded.samples.size(); i += decoded.channels) {
    sum += double{decoded.samples[i]} * decoded.samples[i];
  }
  return 10.0 * std::log10(sum / static_cast<double>(decoded.frames));
}

// Decoded on the first call and kept for the rest of the test process, so the tests using it share
// one copy.
const Decoded& reference() {
  static const Decoded decoded = *decode_all(fixture("wav16.wav"));
  return decoded;
}

TEST(AudioStreamDecoder, LosslessFormatsDecodeToTheReferenceSamples) {
  // One step of 16-bit audio scaled to ±1.
  constexpr double kLsb16 = 1.0 / 32768.0;
  struct Case {
    const char* file;
    std::uint32_t bits;
    double tolerance;  // the 16-bit reference differs from deeper sources by its rounding
  };
  // Zero tolerance demands bit-exact samples from the 16-bit files. The 8-bit files may be off by
  // one of their own steps plus the reference's rounding: 1/128 + 1/32768 ≈ 0.00784.
  const Case cases[] = {
      {"wav16.wav", 16, 0.0},
      {"aiff16.aiff", 16, 0.0},
      {"flac16.flac", 16, 0.0},
      {"s16.w64", 16, 0.0},
      {"flac.mka", 16, 0.0},
      {"alac.caf", 16, 0.0},
      {"wav24.wav", 24, kLsb16},
      {"flac24.flac", 24, kLsb16},
      {"alac.m4a", 24, kLsb16},
      {"s24.aiff", 24, kLsb16},
      {"s32.wav", 32, kLsb16},
      {"wavf32.wav", 32, kLsb16},
      {"f64.aiff", 64, kLsb16},
      {"u8.wav", 8, 1.0 / 128 + kLsb16},
      {"s8.aiff", 8, 1.0 / 128 + kLsb16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto decoder = AudioStreamDecoder::open(fixture(c.file));
    ASSERT_TRUE(decoder) << decoder.error().message();
    EXPECT_EQ(decoder->bits_per_sample(), c.bits);
    EXPECT_EQ(decoder->sample_rate(), 44100u);
    EXPECT_EQ(decoder->channels(), 2);

    const auto decoded = decode_all(fixture(c.file));
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_TRUE(decoded->chunks_well_formed);
    // Has to stop the test on a mismatch, because the loop below uses this file's sample indices
    // on the reference.
    ASSERT_EQ(decoded->frames, kFixtureFrames);
    // Keeping only the largest difference gives one failure per file instead of one per sample.
    double worst = 0.0;
    for (std::size_t i = 0; i < decoded->samples.size(); ++i) {
      worst = std::max(worst, std::abs(double{decoded->samples[i]} - reference().samples[i]));
    }
    EXPECT_LE(worst, c.tolerance);
  }
}

// Lossy decoders must keep each channel's level and order, and play what a gapless player plays:
// the encoder delay and padding a file declares (LAME tag, MP4 edit list, Ogg and Matroska
// pre-skip) are left out, so the source's own length comes out; a stream that declares nothing
// (ADTS) comes out whole, delay included.
TEST(AudioStreamDecoder, LossyFormatsKeepLevelsAndPlayGapless) {
  struct Case {
    const char* file;
    std::uint32_t sample_rate;
    bool gapless;                // exactly the source's frames
    std::uint64_t delay_frames;  // otherwise at least this many frames beyond the source's
  };
  const Case cases[] = {
      {"cbr.mp3", 44100, true, 0},
      {"vbr.mp3", 44100, true, 0},
      {"aac.m4a", 44100, true, 0},
      {"adts.aac", 44100, false, 1024},
      // FFmpeg ends Vorbis on its last whole block, not on the final granule position.
      {"vorbis.ogg", 44100, false, 0},
      {"opus.webm", 48000, true, 0},
      {"opus.opus", 48000, true, 0},
  };
  const double reference_left = rms_db(reference(), 0);
  const double reference_right = rms_db(reference(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto decoded = decode_all(fixture(c.file));
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_TRUE(decoded->chunks_well_formed);
    EXPECT_EQ(decoded->channels, 2);
    EXPECT_EQ(decoded->sample_rate, c.sample_rate);
    const std::uint64_t source_frames = kFixtureFrames * c.sample_rate / 44100;
    if (c.gapless) {
      EXPECT_EQ(decoded->frames, source_frames);
    } else {
      EXPECT_GE(decoded->frames, source_frames + c.delay_frames);
    }
    EXPECT_NEAR(rms_db(*decoded, 0), reference_left, 1.0);
    EXPECT_NEAR(rms_db(*decoded, 1), reference_right, 1.0);
  }
}

TEST(AudioStreamDecoder, RefusesWhatItMustNotRead) {
  namespace fs = std::filesystem;
  // Absolute or not, this path is written into the playlists below, so a decoder that followed
  // them would find real audio and open successfully.
  const fs::path target = fixture("wav16.wav");
  const fs::path empty = test::scratch_path("empty.wav");
  test::write_text(empty, "");
  // Playlists that name a readable WAV: opening them must not reach it.
  const fs::path hls = test::scratch_path("playlist.mp3");
  // The .mp3 name does not match the content; the expected error names hls, so the content has to
  // decide the format.
  test::write_text(hls, "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + target.string() +
                            "\n#EXT-X-ENDLIST\n");
  const fs::path concat = test::scratch_path("list.wav");
  test::write_text(concat, "ffconcat version 1.0\nfile '" + target.string() + "'\n");
  const fs::path m3u = test::scratch_path("mix.mp3");
  // A plain playlist without the EXT-X tags of the first one is expected to fail as unrecognised
  // data, not as hls.
  test::write_text(m3u, "#EXTM3U\n#EXTINF:1,Track\n" + target.string() + "\n");

  struct Case {
    fs::path path;
    std::string message;
  };
  const std::string probe_failed = "Unsupported format or codec: Probe failed: ";
  // The cases fail at successive stages: opening the path, probing the container, finding an audio
  // track, and setting up its decoder. The full message is compared, so a refusal at the wrong
  // stage fails the test.
  const Case cases[] = {
      {test::scratch_path("missing.wav"), "I/O error: No such file or directory"},
      {target.parent_path(), "I/O error: Not a regular file: a folder"},
      {empty, probe_failed + "Invalid data found when processing input"},
      {hls, probe_failed + "container format hls is not supported"},
      {concat, probe_failed + "container format concat is not supported"},
      {m3u, probe_failed + "Invalid data found when processing input"},
      {fixture("video.mka"), "Unsupported format or codec: No valid audio track found"},
      {fixture("ac3.mka"), "Audio decode error: Failed to initialize decoder: Decoder not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.filename().string());
    const auto decoder = AudioStreamDecoder::open(c.path);
    ASSERT_FALSE(decoder);
    EXPECT_EQ(decoder.error().message(), c.message);
  }
}

// Finds the FLAC frame header with frame number `number` (one UTF-8 byte) among the packets of a
// Matroska file, by the two header bytes after the sync code of frame 0.
std::size_t flac_frame_offset(const std::vector<std::byte>& bytes, int number) {
  // std::byte does not compare with integers, so each byte is widened first.
  const auto at = [&](std::size_t i) { return std::to_integer<int>(bytes[i]); };
  std::optional<std::size_t> first;
  // The bound keeps offsets up to i + 5 inside the file, which covers the header bytes read here
  // and the CRC byte the callers change.
  for (std::size_t i = 0; i + 6 < bytes.size(); ++i) {
    // 0xFF 0xF8 is the FLAC sync code with the fixed block size flag, under which the header
    // carries a frame number rather than a sample number.
    if (at(i) != 0xFF || at(i + 1) != 0xF8) {
      continue;
    }
    // The same two bytes can occur by chance in compressed data. Requiring the next two header
    // bytes to match those of frame 0 rejects most such hits.
    if (!first && at(i + 4) == 0) {
      first = i;
    } else if (first && at(i + 2) == at(*first + 2) && at(i + 3) == at(*first + 3) &&
               at(i + 4) == number) {
      return i;
    }
  }
  // Zero can stand for "not found" because a Matroska file starts with its EBML header, never with
  // a FLAC frame.
  return 0;
}

TEST(AudioStreamDecoder, CorruptPacketIsSkippedLenientlyAndFailsStrictly) {
  // Breaking the header CRC of the second FLAC frame makes its packet invalid data for the
  // decoder; Matroska still delivers the packets around it intact.
  constexpr std::uint64_t kFlacBlock = 4608;
  auto bytes = test::read_bytes(fixture("flac.mka"));
  const std::size_t frame = flac_frame_offset(bytes, 1);
  ASSERT_NE(frame, 0u);
  // The frame number takes one byte at offset 4, and neither 4608-frame blocks nor 44100 Hz need
  // extra header bytes, so the CRC-8 sits at offset 5. Flipping all its bits guarantees a
  // mismatch.
  bytes[frame + 5] ^= std::byte{0xFF};
  const auto corrupt = test::scratch_path("corrupt.mka");
  test::write_bytes(corrupt, bytes);

  ::testing::internal::CaptureStderr();
  const auto lenient = decode_all(corrupt);
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(lenient) << lenient.error().message();
  // Exactly one block is missing, so the neighbouring packets must have survived.
  EXPECT_EQ(lenient->frames, kFixtureFrames - kFlacBlock);
  // Comparing the whole capture also proves that the warning is printed once.
  EXPECT_EQ(warnings, "Warning: decode error: Invalid data found when processing input\n");

  ::testing::internal::CaptureStderr();
  // Strict mode returns the problem as an error and must leave stderr empty.
  const auto strict = decode_all(corrupt, true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message(),
            "Audio decode error: Incomplete audio: Invalid data found when processing input");
}

// Lenient decoding reports what it left out: the packets and exactly the frames missing from the
// stream, whether the damage hits one packet of a container or a few KiB of a FLAC file.
TEST(AudioStreamDecoder, SkippedPacketsAreCountedWithTheFramesTheyHeld) {
  auto mka = test::read_bytes(fixture("flac.mka"));
  const std::size_t frame = flac_frame_offset(mka, 1);
  ASSERT_NE(frame, 0u);
  mka[frame + 5] ^= std::byte{0xFF};
  auto flac = test::read_bytes(fixture("flac16.flac"));
  // Leaves at least 4096 untouched bytes on both sides of the damaged stretch, away from the
  // file's start and end.
  ASSERT_GT(flac.size(), 3 * 4096u);
  for (std::size_t i = 0; i < 4096; ++i) {
    // A repeatable pattern: 7919 is odd, so each run of 256 bytes holds every byte value once.
    flac[flac.size() / 2 - 2048 + i] = static_cast<std::byte>((i * 7919) & 0xFF);
  }
  struct Case {
    const char* name;
    std::vector<std::byte> bytes;
    std::optional<std::uint64_t> packets;  // when known exactly
    std::uint64_t resolution;              // frames: one tick of the container's time base
  };
  // One millisecond at 44100 Hz is 44.1 frames, rounded up to 45. How many packets the FLAC damage
  // ruins is left open, but its frame count must be exact.
  const Case cases[] = {
      {"one-packet.mka", mka, 1, 45},  // Matroska counts milliseconds
      {"damaged-middle.flac", flac, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = test::scratch_path(c.name);
    test::write_bytes(path, c.bytes);
    // Drained by hand rather than with decode_all, since skipped() has to be read from the same
    // decoder afterwards.
    auto decoder = AudioStreamDecoder::open(path);
    ASSERT_TRUE(decoder) << decoder.error().message();
    std::vector<float> chunk;
    std::uint64_t samples = 0;
    ::testing::internal::CaptureStderr();
    for (;;) {
      const auto more = decoder->next_chunk(chunk);
      ASSERT_TRUE(more) << more.error().message();
      if (!*more) {
        break;
      }
      samples += chunk.size();
    }
    ::testing::internal::GetCapturedStderr();
    const std::uint64_t frames = samples / decoder->channels();
    const SkippedAudio skipped = decoder->skipped();
    // Without a real loss, the sum checks below would pass with nothing skipped.
    EXPECT_LT(frames, kFixtureFrames);
    EXPECT_GE(skipped.packets, 1u);
    if (c.packets) {
      EXPECT_EQ(skipped.packets, *c.packets);
    }
    // Decoded plus skipped frames must add up to the source length within the resolution; with
    // resolution 0 the two bounds together demand equality.
    EXPECT_LE(frames + skipped.frames, kFixtureFrames + c.resolution);
    EXPECT_GE(frames + skipped.frames, kFixtureFrames - c.resolution);
    // The text gives rounded milliseconds: 4608 skipped frames would be 104.49 ms and read as 104.
    EXPECT_EQ(
        skipped_audio_warning(skipped, 44100),
        "Source audio damaged: " + std::to_string(std::llround(skipped.frames * 1000.0 / 44100)) +
            " ms skipped in " + std::to_string(skipped.packets) + " packets");
  }
  // A whole file skips nothing.
  auto whole = AudioStreamDecoder::open(fixture("flac16.flac"));
  ASSERT_TRUE(whole);
  std::vector<float> chunk;
  // Reads only to bring the counters up to date; value_or(false) ends the loop on an error as well
  // as at the end of the stream.
  while (whole->next_chunk(chunk).value_or(false)) {
  }
  EXPECT_EQ(whole->skipped(), SkippedAudio{});
  EXPECT_EQ(whole->declared_frames(), kFixtureFrames);
}

TEST(AudioStreamDecoder, TruncatedFileEndsAsAShorterStream) {
  for (const char* name : {"wav16.wav", "cbr.mp3", "flac16.flac"}) {
    SCOPED_TRACE(name);
    const auto whole = decode_all(fixture(name));
    ASSERT_TRUE(whole);
    auto bytes = test::read_bytes(fixture(name));
    // Keeps the first 60% of the bytes, multiplying before dividing so that the integer division
    // loses less than one byte.
    bytes.resize(bytes.size() * 6 / 10);
    const auto truncated = test::scratch_path(name);
    test::write_bytes(truncated, bytes);
    // Lenient mode: a cut in the middle of a packet has to end the stream, not fail it.
    const auto decoded = decode_all(truncated);
    ASSERT_TRUE(decoded) << decoded.error().message();
    // The lower bound is loose because bytes do not map evenly to frames in compressed files; it
    // still rules out a decoder that gives up early.
    EXPECT_GT(decoded->frames, whole->frames / 3);
    EXPECT_LT(decoded->frames, whole->frames);
  }
}

}  // namespace
}  // namespace lumetra::media
