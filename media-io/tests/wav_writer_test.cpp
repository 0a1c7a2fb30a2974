/*
 * Checks the WAV writer and the merging of metadata chunks against the actual bytes on disk. The
 * first half writes float samples, reads header fields and samples back at fixed offsets, and
 * decodes some of the files again; it also covers refused formats, size limits, cancellation and a
 * writer dropped early. The second half builds RIFF files from strings, merges a source's chunks
 * into an output, and compares the outcome with the expected bytes. Many offsets rest on two
 * header lengths, 44 bytes for the plain form and 68 for the extensible one.
 */
#include "media-io/wav_writer.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "media-io/decoder.hpp"
#include "wav_file_writer.hpp"

namespace lumetra::media {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::scratch_path;
using test::write_bytes;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Reads little-endian whatever the host's byte order: bytes 44 AC give 0xAC44, which is 44100. The
// checked at() throws on a file that is too short, so the test fails instead of reading past the
// end.
std::uint32_t u16_at(const std::vector<std::byte>& b, std::size_t at) {
  return std::to_integer<std::uint32_t>(b.at(at)) | std::to_integer<std::uint32_t>(b.at(at + 1))
                                                        << 8;
}
std::uint32_t u32_at(const std::vector<std::byte>& b, std::size_t at) {
  return u16_at(b, at) | u16_at(b, at + 2) << 16;
}
// Unlike the number readers this has no bounds check, so callers must know that the file reaches
// at + size. The default of 4 is the length of a RIFF chunk code.
std::string text_at(const std::vector<std::byte>& b, std::size_t at, std::size_t size = 4) {
  return std::string(reinterpret_cast<const char*>(b.data()) + at, size);
}
// The sample of `bytes` little-endian bytes at `at`, sign-extended.
std::int32_t signed_at(const std::vector<std::byte>& b, std::size_t at, int bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    value |= std::to_integer<std::uint32_t>(b.at(at + i)) << (8 * i);
  }
  // Moves the sample's sign bit up to bit 31, then shifts back arithmetically. For 16 bits, 0x8001
  // becomes 0x80010000 and then -32767; for 32 bits the shift is 0.
  const int shift = 32 - 8 * bytes;
  return static_cast<std::int32_t>(value << shift) >> shift;
}

// Interleaved sine waves with a peak of 0.9, so nothing is clipped. Frequency and phase depend on
// the channel number, which makes swapped channels or a shifted frame visible.
std::vector<float> test_signal(std::size_t frames, std::uint16_t channels) {
  std::vector<float> samples(frames * channels);
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::uint16_t c = 0; c < channels; ++c) {
      samples[f * channels + c] =
          static_cast<float>(0.9 * std::sin(0.01 * static_cast<double>(f) * (c + 1) + c));
    }
  }
  return samples;
}

// Joins the decoder's chunks into one interleaved vector. On a failed open the two output
// parameters keep the caller's values, so callers start them at 0 to make that case fail their
// comparisons too.
std::vector<float> decode_all(const fs::path& path, std::uint16_t& channels,
                              std::uint32_t& sample_rate) {
  auto decoder = AudioStreamDecoder::open(path);
  EXPECT_TRUE(decoder.has_value()) << (decoder ? "" : decoder.error().message());
  // EXPECT only records the failure and goes on, so the empty decoder must not be used below.
  if (!decoder) {
    return {};
  }
  channels = decoder->channels();
  sample_rate = decoder->sample_rate();
  std::vector<float> all;
  std::vector<float> chunk;
  for (;;) {
    const auto more = decoder->next_chunk(chunk);
    EXPECT_TRUE(more.has_value()) << (more ? "" : more.error().message());
    // The end of the stream and an error both leave the loop. An error is already recorded above,
    // and the samples read so far are still returned.
    if (!more || !*more) {
      return all;
    }
    all.insert(all.end(), chunk.begin(), chunk.end());
  }
}

// Fixes the sample rate at 44100 Hz. The test that needs other rates calls the library directly.
std::expected<void, MediaIoError> write(const fs::path& path, std::span<const float> samples,
                                        std::uint16_t channels, std::uint16_t bits, bool is_float,
                                        const core::CancellationFlag* cancel = nullptr) {
  return write_wav_with_format_cancellable(path, samples, channels, 44100, bits, is_float, cancel);
}

TEST(WavWriter, HeaderMatchesFormatAndDecoderReadsTheSamplesBack) {
  struct Case {
    const char* name;
    std::uint16_t bits;
    bool is_float;
    std::uint16_t channels;
    std::size_t frames;
    bool extensible;
    std::uint32_t channel_mask;
    // Largest allowed difference per sample: about two steps of a 16-bit sample, and a few steps
    // of a 24-bit one. Float output must come back exactly.
    float tolerance;  // decoded vs written
  };
  // The extensible header is expected for more than two channels or more than 16 bits. The masks
  // name speakers by bit: 0x4 is front centre, 0x3 front left and right, 0x3F the six of 5.1.
  const Case cases[] = {
      {"16-bit mono", 16, false, 1, 1000, false, 0, 1.0f / 16384},
      {"16-bit stereo", 16, false, 2, 1000, false, 0, 1.0f / 16384},
      {"16-bit 3 channels", 16, false, 3, 1000, true, 0x7, 1.0f / 16384},
      {"24-bit mono, odd data size", 24, false, 1, 1001, true, 0x4, 4e-7f},
      {"32-bit stereo", 32, false, 2, 1000, true, 0x3, 2e-7f},
      {"float 5.1", 32, true, 6, 1000, true, 0x3F, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = scratch_path("out.wav");
    const std::vector<float> samples = test_signal(c.frames, c.channels);
    ASSERT_TRUE(write(path, samples, c.channels, c.bits, c.is_float).has_value());

    const auto b = read_bytes(path);
    // Bytes in one frame across its channels. The 24-bit mono case has 3, so 1001 frames make 3003
    // data bytes, and the pad byte brings the file to 68 + 3003 + 1 = 3072.
    const std::uint32_t block_align = c.channels * c.bits / 8u;
    const std::uint32_t data_bytes = static_cast<std::uint32_t>(c.frames) * block_align;
    // The RIFF header takes 12 bytes, the format chunk 8 + 16 or 8 + 40, and the data chunk's
    // header 8.
    const std::size_t header = c.extensible ? 68 : 44;
    ASSERT_EQ(b.size(), header + data_bytes + data_bytes % 2);
    EXPECT_EQ(text_at(b, 0), "RIFF");
    // The RIFF size leaves out its own code and size field but includes the pad byte, unlike the
    // data size checked further down.
    EXPECT_EQ(u32_at(b, 4), b.size() - 8);
    EXPECT_EQ(text_at(b, 8, 8), "WAVEfmt ");
    EXPECT_EQ(u32_at(b, 16), c.extensible ? 40u : 16u);
    // 0xFFFE says that the real format is in the extension; 1 is integer PCM.
    EXPECT_EQ(u16_at(b, 20), c.extensible ? 0xFFFEu : 1u);
    EXPECT_EQ(u16_at(b, 22), c.channels);
    EXPECT_EQ(u32_at(b, 24), 44100u);
    EXPECT_EQ(u32_at(b, 28), 44100u * block_align);
    EXPECT_EQ(u16_at(b, 32), block_align);
    EXPECT_EQ(u16_at(b, 34), c.bits);
    if (c.extensible) {
      // The extension has 22 bytes: 2 for valid bits, 4 for the channel mask and 16 for the
      // subformat GUID.
      EXPECT_EQ(u16_at(b, 36), 22u);
      EXPECT_EQ(u16_at(b, 38), c.bits);  // valid bits
      EXPECT_EQ(u32_at(b, 40), c.channel_mask);
      // The GUID's first two bytes hold the ordinary format code, 3 for float and 1 for PCM. The
      // other 14 are the same for both and end at offset 60, where the data chunk starts.
      EXPECT_EQ(u16_at(b, 44), c.is_float ? 3u : 1u);
      const unsigned char tail[] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                    0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
      EXPECT_EQ(std::memcmp(b.data() + 46, tail, sizeof tail), 0);
    }
    EXPECT_EQ(text_at(b, header - 8), "data");
    // The stated size must not count the pad byte, or a reader would take it for audio.
    EXPECT_EQ(u32_at(b, header - 4), data_bytes);
    if (data_bytes % 2 != 0) {
      EXPECT_EQ(b.back(), std::byte{0});
    }

    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    const std::vector<float> decoded = decode_all(path, channels, rate);
    EXPECT_EQ(channels, c.channels);
    EXPECT_EQ(rate, 44100u);
    ASSERT_EQ(decoded.size(), samples.size());
    float worst = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      worst = std::max(worst, std::abs(decoded[i] - samples[i]));
    }
    EXPECT_LE(worst, c.tolerance);
  }
}

TEST(WavWriter, ConvertsSamplesExactly) {
  // Covers values beyond full scale, both zeros, NaN, both infinities, a denormal and products
  // that end in one half. The order must match the expected lists below.
  const std::vector<float> in = {1.5f,  -1.0f, -1.5f, 0.0f, -0.0f,  kNaN,  kInf,
                                 -kInf, 0.5f,  -0.5f, 1.0f, 1e-40f, 0.25f, -0.75f};
  struct Case {
    const char* name;
    std::uint16_t bits;
    bool is_float;
    std::vector<std::int64_t> expected;  // integers, or the float's bit pattern
  };
  // Goes through a signed 32-bit integer because signed_at returns one: -0.0f has only the top bit
  // set and compares as -2147483648, not as a large positive number.
  const auto bits_of = [](float x) { return std::int64_t{std::bit_cast<std::int32_t>(x)}; };
  // Full scale is symmetric, so -1.0 gives -32767 and not -32768. Halves round away from zero: 0.5
  // × 32767 = 16383.5 gives 16384, while -0.75 × 32767 = -24575.25 gives -24575. NaN becomes 0 and
  // infinities clamp to full scale.
  const Case cases[] = {
      {"16-bit",
       16,
       false,
       {32767, -32767, -32767, 0, 0, 0, 32767, -32767, 16384, -16384, 32767, 0, 8192, -24575}},
      {"24-bit",
       24,
       false,
       {8388607, -8388607, -8388607, 0, 0, 0, 8388607, -8388607, 4194304, -4194304, 8388607, 0,
        2097152, -6291455}},
      {"32-bit",
       32,
       false,
       {2147483647, -2147483647, -2147483647, 0, 0, 0, 2147483647, -2147483647, 1073741824,
        -1073741824, 2147483647, 0, 536870912, -1610612735}},
      // Written unchanged (no clamping, −0 and denormals kept) except NaN and infinities.
      {"float",
       32,
       true,
       {bits_of(1.5f), bits_of(-1.0f), bits_of(-1.5f), 0, bits_of(-0.0f), 0, 0, 0, bits_of(0.5f),
        bits_of(-0.5f), bits_of(1.0f), bits_of(1e-40f), bits_of(0.25f), bits_of(-0.75f)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = scratch_path("values.wav");
    ASSERT_TRUE(write(path, in, 1, c.bits, c.is_float).has_value());
    const auto b = read_bytes(path);
    // Mono 16-bit gets the short header; the other cases here are wider than 16 bits and get the
    // extensible one.
    const std::size_t data = c.bits == 16 ? 44 : 68;
    ASSERT_GE(b.size(), data + in.size() * c.bits / 8);
    for (std::size_t i = 0; i < in.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(signed_at(b, data + i * c.bits / 8, c.bits / 8), c.expected[i]);
    }
  }
}

// The writer's rounding must equal std::round (half away from zero) of the scaled sample, in
// float for 16 and 24 bits and double for 32, on random values and on values next to the
// halfway points where a cheaper rounding would differ.
TEST(WavWriter, RoundingMatchesStdRoundEverywhere) {
  std::vector<float> in;
  // The constant seed makes a failure repeatable from run to run.
  std::mt19937 random(7);
  // Reaches past ±1 so that clamping is compared as well as rounding.
  std::uniform_real_distribution<float> any(-1.2f, 1.2f);
  for (int i = 0; i < 60000; ++i) {
    in.push_back(any(random));
  }
  std::uniform_int_distribution<int> level(-32767, 32767);
  for (int i = 0; i < 20000; ++i) {
    // Scaling by 32767 brings this back to a level plus one half, or as near as a float gets. The
    // two neighbouring floats added next fall on either side of it.
    const float half = (static_cast<float>(level(random)) + 0.5f) / 32767.0f;
    in.push_back(half);
    in.push_back(std::nextafter(half, 2.0f));
    in.push_back(std::nextafter(half, -2.0f));
  }
  // Halfway points where adding one half and truncating crosses a power of two, and the
  // smallest ones, with their neighbouring floats.
  for (const float scale : {32767.0f, 8388607.0f}) {
    // The level runs through 0, 1, 3, 7 and so on, each one less than a power of two. At 7.5 the
    // added half gives exactly 8, where the spacing of floats doubles and a sum just below may
    // round up.
    for (double level = 0; level < scale; level = level * 2 + 1) {
      for (const double sign : {1.0, -1.0}) {
        float x = static_cast<float>(sign * (level + 0.5) / scale);
        // Steps three floats down, so that the next loop can walk upwards through seven: three
        // below, the value itself and three above.
        for (int step = 0; step < 3; ++step) {
          x = std::nextafter(x, -2.0f);
        }
        for (int step = 0; step < 7; ++step, x = std::nextafter(x, 2.0f)) {
          in.push_back(x);
        }
      }
    }
  }
  // The values are written as stereo, and an odd count would be refused as a part frame.
  in.resize(in.size() - in.size() % 2);
  struct Case {
    std::uint16_t bits;
    std::int64_t (*reference)(float);
  };
  const Case cases[] = {
      {16, [](float x) { return std::int64_t(std::round(std::clamp(x, -1.0f, 1.0f) * 32767.0f)); }},
      {24,
       [](float x) { return std::int64_t(std::round(std::clamp(x, -1.0f, 1.0f) * 8388607.0f)); }},
      {32,
       [](float x) {
         // Needs double, since a float cannot hold 2147483647: it would become 2147483648, and
         // full scale would no longer fit a 32-bit sample.
         return std::int64_t(std::round(std::clamp(double(x), -1.0, 1.0) * 2147483647.0));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    const fs::path path = scratch_path("sweep.wav");
    ASSERT_TRUE(write(path, in, 2, c.bits, false).has_value());
    const auto b = read_bytes(path);
    const int width = c.bits / 8;
    const std::size_t data = c.bits == 16 ? 44 : 68;
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (signed_at(b, data + i * width, width) != c.reference(in[i])) {
        ++mismatches;
        ADD_FAILURE() << "sample " << in[i] << " written as "
                      << signed_at(b, data + i * width, width) << ", expected "
                      << c.reference(in[i]);
        // Stops after the sixth mismatch, because one wrong rounding rule could otherwise print
        // thousands of failures.
        if (mismatches > 5) {
          break;
        }
      }
    }
  }
}

TEST(WavWriter, RefusesFormatsItCannotWriteDirectly) {
  struct Case {
    std::uint16_t bits;
    bool is_float;
    const char* message;
  };
  // Both halves of the format count: 16 and 24 bits are refused only as float, while 8 and 20 bits
  // are refused as integers and 64 bits as float.
  const Case cases[] = {
      {8, false,
       "Unsupported format or codec: WAV format 8-bit (float=false) not supported for direct WAV "
       "write"},
      {16, true,
       "Unsupported format or codec: WAV format 16-bit (float=true) not supported for direct WAV "
       "write"},
      {24, true,
       "Unsupported format or codec: WAV format 24-bit (float=true) not supported for direct WAV "
       "write"},
      {20, false,
       "Unsupported format or codec: WAV format 20-bit (float=false) not supported for direct "
       "WAV write"},
      {64, true,
       "Unsupported format or codec: WAV format 64-bit (float=true) not supported for direct WAV "
       "write"},
  };
  // Eight samples are four whole stereo frames, so only the format can be the reason for a
  // refusal.
  const std::vector<float> samples(8, 0.25f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const fs::path path = scratch_path("refused.wav");
    const auto result = write(path, samples, 2, c.bits, c.is_float);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_FALSE(fs::exists(path));
  }
}

TEST(WavWriter, RefusesParametersNoHeaderCanHoldBeforeCreatingTheFile) {
  struct Case {
    const char* name;
    std::size_t samples;
    std::uint16_t channels;
    std::uint32_t sample_rate;
    const char* message;
  };
  // The byte rate is a 32-bit header field: 1,200,000,000 Hz × 2 channels × 2 bytes is
  // 4,800,000,000, above its limit of 4,294,967,295. The three other cases each break one simpler
  // rule.
  const Case cases[] = {
      {"no channels", 4, 0, 44100, "WAV error: a WAV file needs at least one channel"},
      {"sample rate 0", 4, 2, 0, "WAV error: sample rate 0 Hz is not valid"},
      {"part frame", 5, 2, 44100, "WAV error: 5 samples are not whole frames of 2 channels"},
      {"byte rate overflow", 4, 2, 1'200'000'000,
       "WAV error: 1200000000 Hz with 2 channels of 16-bit samples does not fit the WAV byte "
       "rate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = scratch_path("refused.wav");
    const std::vector<float> samples(c.samples, 0.5f);
    const auto result =
        write_wav_pcm_cancellable(path, samples, c.channels, c.sample_rate, 16, nullptr);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
    // A refusal must come before the file is created, or an existing recording could be emptied
    // for nothing.
    EXPECT_FALSE(fs::exists(path));
  }
}

// Audio one sample too long for a 32-bit RIFF size must be refused, never written with a
// wrapped-around header. The samples are a read-only anonymous mapping (4 GiB of zero pages,
// no memory used) because the check must come before any sample is read.
TEST(WavWriter, RefusesAudioTooLargeForRiff) {
  // Float mono: 68-byte header, so the RIFF size 60 + 4 × samples must stay ≤ 0xFFFFFFFF.
  const std::size_t largest = (0xFFFFFFFFull - 60) / 4;
  // The division rounds down to 1073741808 samples, so this is 1073741809, the count quoted in the
  // message.
  const std::size_t count = largest + 1;
  void* memory = ::mmap(nullptr, count * sizeof(float), PROT_READ,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) {
    // A system that will not reserve the address space says nothing about the writer, so the test
    // is skipped and not failed.
    GTEST_SKIP() << "cannot map 4 GiB of address space";
  }
  const std::span<const float> samples(static_cast<const float*>(memory), count);
  const fs::path path = scratch_path("huge.wav");
  // The mapping is released straight after this call and before the assertions, because a failed
  // ASSERT leaves the test at once and would keep it mapped.
  const auto result = write(path, samples, 1, 32, true);
  ::munmap(memory, count * sizeof(float));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "WAV error: 1073741809 samples of 32-bit audio are too large for a WAV file (its "
            "32-bit RIFF size would overflow)");
  EXPECT_FALSE(fs::exists(path));
}

TEST(WavWriter, CancelledAtEntryCreatesNothingAndLeavesAnExistingFile) {
  const fs::path path = scratch_path("cancelled.wav");
  test::write_text(path, "earlier content");
  core::CancellationFlag cancel;
  // Raised before the call, so the writer has to notice it before it opens the path. Opening with
  // truncation would already have lost the earlier text.
  cancel.raise();
  const std::vector<float> samples(16, 0.5f);
  const auto result = write(path, samples, 2, 16, false, &cancel);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Operation cancelled");
  const auto bytes = read_bytes(path);
  EXPECT_EQ(text_at(bytes, 0, bytes.size()), "earlier content");
}

TEST(WavWriter, ReplacesAnExistingFileAndReportsCreateFailures) {
  const fs::path path = scratch_path("replaced.wav");
  ASSERT_TRUE(write(path, test_signal(5000, 2), 2, 16, false).has_value());
  // The second file is much shorter than the first, so leftover bytes would show in the size: 44
  // for the header plus 10 frames × 4 bytes.
  ASSERT_TRUE(write(path, test_signal(10, 2), 2, 16, false).has_value());
  EXPECT_EQ(fs::file_size(path), 44u + 40u);

  // The parent folder does not exist, and the writer is expected to report that with the system's
  // reason, not to create the folder.
  const fs::path missing = path.parent_path() / "no-such-folder" / "out.wav";
  const auto result = write(missing, test_signal(10, 2), 2, 16, false);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "WAV error: cannot create " + missing.string() + ": No such file or directory");
}

// A write that stops between blocks (cancellation or a failure) leaves a file whose header
// describes the whole frames written: the writer is dropped after one 8192-sample block of
// 3-channel audio, which ends two samples into a frame.
TEST(WavWriter, WriterDroppedMidFrameLeavesAWellFormedFile) {
  const fs::path path = scratch_path("partial.wav");
  // 15000 samples, so the file still lacks audio after the single block written below.
  const std::vector<float> samples = test_signal(5000, 3);
  {
    auto writer = WavFileWriter::create(path, WavLayout{3, 44100, 16, false});
    ASSERT_TRUE(writer.has_value());
    // The writer goes out of scope right after this block without an explicit finishing call, so
    // its destruction has to leave the sizes correct.
    ASSERT_TRUE(writer->write(std::span(samples).first(kWavWriteBlockSamples)).has_value());
  }
  const std::size_t frames = kWavWriteBlockSamples / 3;  // 2730 whole frames
  const auto b = read_bytes(path);
  // The two samples of the unfinished frame must be gone: 2730 frames × 6 bytes after a 68-byte
  // header is 16448 bytes.
  ASSERT_EQ(b.size(), 68 + frames * 6);
  EXPECT_EQ(u32_at(b, 4), b.size() - 8);
  // Offset 64 is the data size, the last field of the 68-byte header.
  EXPECT_EQ(u32_at(b, 64), frames * 6);

  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  const std::vector<float> decoded = decode_all(path, channels, rate);
  EXPECT_EQ(channels, 3);
  ASSERT_EQ(decoded.size(), frames * 3);
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    ASSERT_NEAR(decoded[i], samples[i], 1.0f / 16384) << i;
  }
}

// ---- chunk preservation on hand-built RIFF files ----

struct Chunk {
  // The four-character code, padded with a space where the name is shorter, as in "cue ".
  std::string id;
  std::string data;
  // Byte after an odd-sized chunk; none for a last chunk that lacks it.
  std::optional<char> pad = '\0';
};

// Encodes a RIFF size field, lowest byte first: 30 becomes 1E 00 00 00. The cast keeps only the
// low eight bits after each shift.
std::string le32(std::uint32_t value) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<char>(value >> (8 * i));
  }
  return out;
}

// The size field counts the data alone. "LIST" with "INFOx" states 5 but takes 14 bytes: 8 of
// header, 5 of data and 1 pad byte. An even-sized chunk ignores its pad value.
std::string chunk_bytes(const Chunk& chunk) {
  std::string out = chunk.id + le32(static_cast<std::uint32_t>(chunk.data.size())) + chunk.data;
  if (chunk.data.size() % 2 != 0 && chunk.pad) {
    out += *chunk.pad;
  }
  return out;
}

// The RIFF size covers "WAVE" and the given chunks. Text that a test appends to the result lies
// beyond that size.
std::string riff_wave(const std::vector<Chunk>& chunks) {
  std::string body = "WAVE";
  for (const Chunk& chunk : chunks) {
    body += chunk_bytes(chunk);
  }
  return "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body;
}

std::vector<std::byte> as_bytes(const std::string& text) {
  std::vector<std::byte> out(text.size());
  std::memcpy(out.data(), text.data(), text.size());
  return out;
}

// The first `size` bytes of a file too large to read whole.
std::vector<std::byte> read_prefix(const fs::path& path, std::size_t size) {
  std::vector<std::byte> out(size);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(size));
  // A file shorter than asked for gives a shorter vector, so zeros are not mistaken for file
  // content; callers check the length.
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

std::string as_text(const std::vector<std::byte>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Sixteen bytes is the plain format chunk's size, so a data chunk placed right after it starts at
// offset 36, as in the writer's short header.
const Chunk kFmt{"fmt ", std::string(16, '\1')};

// A small stereo 16-bit output as the writer makes it (44-byte header).
fs::path written_output(const fs::path& folder) {
  const fs::path path = folder / "out.wav";
  EXPECT_TRUE(write(path, test_signal(10, 2), 2, 16, false).has_value());
  return path;
}

// For out.wav this gives out.wav.meta.tmp. It must match the name the library uses, or the checks
// that no temporary file remains would prove nothing. The test that blocks this name with a folder
// would then fail and reveal it.
fs::path temporary_of(const fs::path& output) {
  return output.parent_path() / (output.stem().string() + ".wav.meta.tmp");
}

TEST(PreserveWavChunks, CopiesEveryChunkButTheWritersOwnBeforeDataInSourceOrder) {
  const fs::path source = scratch_path("source.wav");
  const fs::path output = written_output(source.parent_path());
  // A broadcast extension chunk of the standard's minimum size, which decoders check.
  const std::string bext = "A description" + std::string(602 - 13, '\0');
  write_bytes(source, as_bytes(riff_wave({
                          kFmt,
                          {"fact", "\x0A\0\0\0"},  // the writer's own, like "fmt " and "data"
                          {"bext", bext},
                          {"junk", "abc"},  // padding is never copied
                          {"JUNK", "ab"},
                          {"LIST", "INFOx", '\xEE'},  // odd, with a non-zero pad byte
                          {"Bext", "case"},           // codes are case-sensitive: another chunk
                          {"PEAK", std::string(24, '\1')},  // false after a gain
                          {"levl", std::string(8, '\2')},   // the same
                          {"data", std::string(4, '\7')},   // the source's audio is never copied
                          {"cue ", std::string(4, '\3')},
                          {"ID3 ", "tag!"},
                          {"id3 ", "tg"},
                          {"smpl", "sm"},
                          {"acid", "ac"},
                          {"iXML", "<x/>"},
                          {"inst", "instr\x01\x02", '\0'},
                          {"ABCD", "odd", '\0'},
                          {"ds64", std::string(28, '\0')},
                          {"fmt ", "second"},               // never copied either
                          {"LIST", "adtlx", std::nullopt},  // last thing in the file, no pad
                      })));
  // Taken before the merge, since the output is replaced and its old bytes are needed to build the
  // expectation.
  const std::string before = as_text(read_bytes(output));

  ASSERT_TRUE(preserve_wav_metadata_chunks(source, output).has_value());

  // These chunks use the default zero pad byte, so the source's 0xEE pad must be replaced and the
  // last chunk must gain the pad it lacked. Otherwise whatever follows would start at an odd
  // offset.
  const std::string inserted =
      chunk_bytes({"bext", bext}) + chunk_bytes({"LIST", "INFOx"}) + chunk_bytes({"Bext", "case"}) +
      chunk_bytes({"cue ", std::string(4, '\3')}) + chunk_bytes({"ID3 ", "tag!"}) +
      chunk_bytes({"id3 ", "tg"}) + chunk_bytes({"smpl", "sm"}) + chunk_bytes({"acid", "ac"}) +
      chunk_bytes({"iXML", "<x/>"}) + chunk_bytes({"inst", "instr\x01\x02"}) +
      chunk_bytes({"ABCD", "odd"}) + chunk_bytes({"LIST", "adtlx"});
  // Offset 36 is the end of the format chunk (12 + 24), so the copies go between it and the data
  // chunk.
  std::string expected = before.substr(0, 36) + inserted + before.substr(36);
  // Only the RIFF size changes among the old bytes; the data chunk keeps its header and its audio.
  expected.replace(4, 4, le32(static_cast<std::uint32_t>(expected.size() - 8)));
  EXPECT_EQ(as_text(read_bytes(output)), expected);
  EXPECT_FALSE(fs::exists(temporary_of(output)));

  // The audio is still what the writer wrote.
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  const std::vector<float> decoded = decode_all(output, channels, rate);
  const std::vector<float> samples = test_signal(10, 2);
  ASSERT_EQ(decoded.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    EXPECT_NEAR(decoded[i], samples[i], 1.0f / 16384);
  }
}

TEST(PreserveWavChunks, LeavesTheOutputUntouchedWhenThereIsNothingToDo) {
  const std::string with_list = riff_wave({kFmt, {"LIST", "INFO"}, {"data", "ab"}});
  struct Case {
    const char* name;
    std::string source;  // bytes
    std::string output;  // bytes; empty: the writer's own output
    bool source_is_output = false;
  };
  // A file that cannot take or give chunks is no error: the call succeeds and changes nothing. The
  // 11-byte source is one short of a RIFF header, and the chunk that runs past the end claims 50
  // bytes where 4 exist.
  const Case cases[] = {
      {"AIFF source", "FORM" + le32(30) + "AIFFCOMM" + le32(18) + std::string(18, '\0'), ""},
      {"source of 11 bytes", "RIFF" + le32(3) + "WAV", ""},
      {"RIFF but not WAVE", "RIFF" + le32(16) + "AVI LIST" + le32(4) + "INFO", ""},
      {"no preserved chunk", riff_wave({kFmt, {"junk", "xy"}, {"data", "ab"}}), ""},
      {"first chunk runs past the end", "RIFF" + le32(100) + "WAVELIST" + le32(50) + "INFO", ""},
      {"output without data chunk", with_list, riff_wave({kFmt, {"junk", "xy"}})},
      {"output not RIFF", with_list, "not a wav file at all"},
      {"source is the output", "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = scratch_path("x").parent_path();
    // Written anew for each case, because some cases overwrite it with their own bytes.
    fs::path output = written_output(folder);
    if (!c.output.empty()) {
      write_bytes(output, as_bytes(c.output));
    }
    fs::path source = folder / "source.wav";
    if (c.source_is_output) {
      // Chunks the output would gain from itself, named through another spelling.
      write_bytes(output, as_bytes(with_list));
      // The extra "." makes the two paths differ as text while they still name one file.
      source = folder / "." / "out.wav";
    } else {
      write_bytes(source, as_bytes(c.source));
    }
    const auto before = read_bytes(output);
    const auto result = preserve_wav_metadata_chunks(source, output);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(read_bytes(output), before);
    EXPECT_FALSE(fs::exists(temporary_of(output)));
  }
}

TEST(PreserveWavChunks, SameFileThroughAHardLinkIsSkipped) {
  const fs::path folder = scratch_path("x").parent_path();
  const fs::path output = folder / "out.wav";
  write_bytes(output, as_bytes(riff_wave({kFmt, {"LIST", "INFO"}, {"data", "ab"}})));
  const fs::path link = folder / "link.wav";
  // A hard link is a second name for the same file. Comparing paths, even resolved ones, cannot
  // reveal that, so the files' identity has to be compared.
  fs::create_hard_link(output, link);
  const auto before = read_bytes(output);
  ASSERT_TRUE(preserve_wav_metadata_chunks(link, output).has_value());
  EXPECT_EQ(read_bytes(output), before);
}

TEST(PreserveWavChunks, KeepsChunksBeforeOneThatRunsPastTheEnd) {
  const fs::path source = scratch_path("source.wav");
  const fs::path output = written_output(source.parent_path());
  // The LIST chunk claims 1000 bytes but only 16 follow, so the walk must stop there and keep what
  // it already found.
  write_bytes(source, as_bytes(riff_wave({kFmt, {"bext", "kept"}}) + "LIST" + le32(1000) +
                               "only a few bytes"));
  const std::string before = as_text(read_bytes(output));
  ASSERT_TRUE(preserve_wav_metadata_chunks(source, output).has_value());
  const std::string after = as_text(read_bytes(output));
  EXPECT_EQ(after.substr(36, 12), chunk_bytes({"bext", "kept"}));
  EXPECT_EQ(after.size(), before.size() + 12);
  // The old content from offset 36 on has moved by the 12 bytes of the "bext" chunk and is
  // otherwise unchanged.
  EXPECT_EQ(after.substr(48), before.substr(36));
}

// Chunks up to 32 MiB are copied, larger ones are not. The source is sparse, so its holes
// cost no disk space.
TEST(PreserveWavChunks, DropsChunksLargerThan32MiB) {
  const fs::path source = scratch_path("source.wav");
  const fs::path output = written_output(source.parent_path());
  constexpr std::uint32_t kLimit = kMaxPreservedWavChunkBytes;
  {
    std::ofstream out(source, std::ios::binary);
    const std::string head = riff_wave({kFmt});  // RIFF size fixed below
    // At 40 MiB this chunk is over the limit. It comes first, so the later ones are only found if
    // it is stepped over and does not end the walk.
    out << head << "iXML" << le32(40u << 20);
    out.seekp(static_cast<std::streamoff>(40u << 20), std::ios::cur);
    // Exactly at the limit, which still counts as allowed.
    out << "smpl" << le32(kLimit);
    out.seekp(kLimit, std::ios::cur);
    // Two bytes over is the smallest even size above the limit, so no pad byte is needed and the
    // next chunk follows directly.
    out << "acid" << le32(kLimit + 2);
    out.seekp(kLimit + 2, std::ios::cur);
    // Real bytes at the end also give the file its full length, since seeking alone does not
    // extend it.
    out << chunk_bytes({"LIST", "tail"});
  }
  const std::uint64_t before = fs::file_size(output);
  ASSERT_TRUE(preserve_wav_metadata_chunks(source, output).has_value());
  const auto after = read_bytes(output);
  // Added are the 8-byte header and data of "smpl" and the 12 bytes of "LIST".
  ASSERT_EQ(after.size(), before + 8 + kLimit + 12);
  EXPECT_EQ(text_at(after, 36), "smpl");
  EXPECT_EQ(u32_at(after, 40), kLimit);
  // "smpl" starts at 36 and its data at 44, so "LIST" begins at 44 plus the limit and the data
  // chunk 12 bytes later.
  EXPECT_EQ(text_at(after, 44 + kLimit, 12), chunk_bytes({"LIST", "tail"}));
  EXPECT_EQ(text_at(after, 56 + kLimit), "data");
  EXPECT_EQ(u32_at(after, 4), after.size() - 8);
}

// An output whose size with the chunks would pass 4 GiB + 7 bytes keeps its 32-bit RIFF size
// valid by staying as it is. It is sparse: a header and a huge "data" chunk of zeros.
TEST(PreserveWavChunks, LeavesAnOutputTooLargeForRiffUnchanged) {
  const fs::path source = scratch_path("source.wav");
  const fs::path output = source.parent_path() / "huge.wav";
  write_bytes(source, as_bytes(riff_wave({kFmt, {"LIST", "INFO"}, {"data", "ab"}})));
  // With the 12 bytes of the LIST chunk the file would have 4294967304 bytes and a RIFF size of
  // 4294967296, one more than 32 bits can hold.
  const std::uint64_t length = 0x100000007ull - 11;  // one byte too many with the 12 added
  const std::uint64_t data = length - 44;
  // The header is consistent with the full length: the RIFF size 0xFFFFFFFF - 11 equals length -
  // 8, so nothing but the added chunk can cause the refusal.
  write_bytes(output, as_bytes("RIFF" + le32(0xFFFFFFFF - 11) + "WAVE" + chunk_bytes(kFmt) +
                               "data" + le32(static_cast<std::uint32_t>(data))));
  // Extends the file with zeros to the length its header states, without writing them.
  fs::resize_file(output, length);
  const auto head = read_prefix(output, 44);
  ASSERT_EQ(head.size(), 44u);
  ASSERT_TRUE(preserve_wav_metadata_chunks(source, output).has_value());
  EXPECT_EQ(fs::file_size(output), length);
  EXPECT_EQ(read_prefix(output, 44), head);
  EXPECT_FALSE(fs::exists(temporary_of(output)));
}

TEST(PreserveWavChunks, ReportsRealIoFailures) {
  const fs::path folder = scratch_path("x").parent_path();
  const fs::path output = written_output(folder);

  const auto missing = preserve_wav_metadata_chunks(folder / "missing.wav", output);
  ASSERT_FALSE(missing.has_value());
  // Unlike a source of the wrong type, a source that cannot be opened is reported as an error.
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

  // The temporary name is taken by a folder: creating the temporary file fails, the output
  // stays as written and the folder is not removed.
  const fs::path source = folder / "source.wav";
  write_bytes(source, as_bytes(riff_wave({kFmt, {"LIST", "INFO"}, {"data", "ab"}})));
  // A folder cannot be opened for writing as a file, which makes the failure certain even for a
  // user with full rights.
  fs::create_directory(temporary_of(output));
  const auto before = read_bytes(output);
  const auto blocked = preserve_wav_metadata_chunks(source, output);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), std::errc::is_a_directory);
  EXPECT_EQ(read_bytes(output), before);
  // Cleaning up after the failure must not remove something the call did not create.
  EXPECT_TRUE(fs::is_directory(temporary_of(output)));
}

}  // namespace
}  // namespace lumetra::media
