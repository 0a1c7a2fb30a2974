/*
 * Checks what probing reports about audio files: identity, container, codec, depth, bit rate and
 * timing. Fixtures in many formats are probed and compared with tables of expected values, while
 * files built on the spot cover odd names, dates, unreadable input and hash block edges. File
 * facts are checked against independent sources such as stat and a separate SHA-256 helper. Rates
 * that depend on an encoder are held to a range, so a re-encoded fixture need not break a test.
 */
#include "media-io/probe.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <random>

#include "fixtures.hpp"
#include "media-io/inspect.hpp"

namespace lumetra::media {
namespace {

namespace fs = std::filesystem;
using test::fixture;

// An exact bit rate, or a plausible range for codecs whose rate depends on the encoder.
struct Bitrate {
  // Both ends are inclusive, as the tests compare with GE and LE.
  std::uint64_t low;
  std::uint64_t high;
};
// Equal ends turn the range check into a test for equality, so one table can hold both kinds of
// rate.
constexpr Bitrate exactly(std::uint64_t bps) {
  return {bps, bps};
}

// Runs the full probe and checks the result field by field. PCM rates are sample rate × channels ×
// bits, for instance 44100 × 2 × 16 = 1411200. Lossy codecs have no bit depth and must report none
// instead of zero.
TEST(ProbeFile, GivesTheWholeSourceFileForEveryContainer) {
  struct Case {
    const char* file;
    const char* container;
    const char* codec;
    std::optional<std::uint16_t> bit_depth;
    Bitrate bitrate;
    // Rows that leave this out expect 44100. The Opus rows override it, because Opus decodes at
    // 48000 Hz.
    std::uint32_t sample_rate = 44100;
  };
  const Case cases[] = {
      {"wav16.wav", "wav", "pcm_s16le", 16, exactly(1411200)},
      {"wav24.wav", "wav", "pcm_s24le", 24, exactly(2116800)},
      {"wavf32.wav", "wav", "pcm_f32le", 32, exactly(2822400)},
      {"s16.w64", "w64", "pcm_s16le", 16, exactly(1411200)},
      {"aiff16.aiff", "aiff", "pcm_s16be", 16, exactly(1411200)},
      {"flac16.flac", "flac", "flac", 16, {300000, 1411200}},
      {"flac24.flac", "flac", "flac", 24, {300000, 2116800}},
      {"flac.mka", "mka", "flac", 16, {300000, 1500000}},
      {"cbr.mp3", "mp3", "mp3", std::nullopt, exactly(128000)},
      {"vbr.mp3", "mp3", "mp3", std::nullopt, {64000, 320000}},
      {"aac.m4a", "m4a", "aac", std::nullopt, {64000, 256000}},
      {"alac.m4a", "m4a", "alac", 24, {300000, 2116800}},
      {"alac.caf", "caf", "alac", 16, {300000, 1500000}},
      {"adts.aac", "aac", "aac", std::nullopt, {64000, 256000}},
      {"vorbis.ogg", "ogg", "vorbis", std::nullopt, {64000, 400000}},
      {"opus.webm", "webm", "opus", std::nullopt, {32000, 256000}, 48000},
      {"opus.opus", "opus", "opus", std::nullopt, {32000, 256000}, 48000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path path = fixture(c.file);
    const auto source = probe_file(path);
    ASSERT_TRUE(source) << source.error().message();
    const std::string digest = test::sha256sum(path);
    EXPECT_EQ(source->fingerprint, digest);
    // The id is derived from the content: "file_" plus the first 12 hex digits of the SHA-256.
    // Copies of a file under different names therefore share one id.
    EXPECT_EQ(source->id, "file_" + digest.substr(0, 12));
    EXPECT_EQ(source->path, path);
    EXPECT_EQ(source->file_name, c.file);
    EXPECT_EQ(source->file_size_bytes, fs::file_size(path));
    // The keyword struct is needed, since stat names both a type and a function.
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(source->modified_timestamp_utc, static_cast<std::uint64_t>(status.st_mtime));
    EXPECT_EQ(source->container, c.container);
    EXPECT_EQ(source->codec, c.codec);
    EXPECT_EQ(source->bit_depth, c.bit_depth);
    // The rate is optional; asserting it first keeps the dereferences below valid.
    ASSERT_TRUE(source->bitrate_bps);
    EXPECT_GE(*source->bitrate_bps, c.bitrate.low);
    EXPECT_LE(*source->bitrate_bps, c.bitrate.high);
    // 0.4 s of audio, plus encoder delay and padding for the lossy codecs.
    EXPECT_GE(source->duration_seconds, 0.399);
    EXPECT_LE(source->duration_seconds, 0.48);
    EXPECT_EQ(source->sample_rate, c.sample_rate);
    EXPECT_EQ(source->channels, 2);
    EXPECT_EQ(source->metadata_summary, core::MetadataSummary{});
    // Probing alone must not fill in an analysis.
    EXPECT_FALSE(source->cached_analysis);
  }
}

// Tests the encoding step by itself, on a decoder that the caller has opened. Of all the rows only
// "vbr.mp3" expects is_vbr; FLAC, Vorbis and Opus leave it false although their rates are given as
// ranges.
TEST(ProbeSourceEncoding, NamesEveryCodecOfTheTable) {
  struct Case {
    const char* file;
    const char* codec;
    std::optional<std::uint16_t> bit_depth;
    bool is_float;
    Bitrate bitrate;
    bool is_vbr = false;
  };
  // Size-rule bit rates (companded PCM, ADPCM, lossy) are checked against the stream's nominal
  // rate; container headers and ADPCM block headers add a few percent.
  const auto near = [](double bps, double slack) {
    return Bitrate{static_cast<std::uint64_t>(bps * (1 - slack)),
                   static_cast<std::uint64_t>(bps * (1 + slack))};
  };
  // The companded rows expect 8 bits a sample, 44100 × 2 × 8 = 705600, and the 4-bit ADPCM rows
  // half of that, 352800. "imaqt.aiff" is higher because its packets spend 34 bytes on 32 bytes of
  // samples: 352800 × 34 ÷ 32 = 374850.
  const Case cases[] = {
      {"s32.wav", "pcm_s32le", 32, false, exactly(2822400)},
      {"wav24.wav", "pcm_s24le", 24, false, exactly(2116800)},
      {"wav16.wav", "pcm_s16le", 16, false, exactly(1411200)},
      {"u8.wav", "pcm_u8", 8, false, exactly(705600)},
      {"wavf32.wav", "pcm_f32le", 32, true, exactly(2822400)},
      {"s24.aiff", "pcm_s24be", 24, false, exactly(2116800)},
      {"aiff16.aiff", "pcm_s16be", 16, false, exactly(1411200)},
      {"s8.aiff", "pcm_s8", 8, false, exactly(705600)},
      {"f64.aiff", "pcm_f64be", 64, true, exactly(5644800)},
      {"alaw.wav", "pcm_alaw", std::nullopt, false, near(705600, 0.02)},
      {"mulaw.wav", "pcm_mulaw", std::nullopt, false, near(705600, 0.02)},
      {"ms.wav", "adpcm_ms", std::nullopt, false, near(352800, 0.06)},
      {"ima.wav", "adpcm_ima_wav", std::nullopt, false, near(352800, 0.06)},
      {"imaqt.aiff", "adpcm_ima_qt", std::nullopt, false, near(374850, 0.03)},
      {"g722.wav", "adpcm_g722", std::nullopt, false, near(64000, 0.05)},
      {"g726.wav", "adpcm_g726", std::nullopt, false, near(32000, 0.08)},
      {"flac16.flac", "flac", 16, false, {300000, 1411200}},
      {"alac.m4a", "alac", 24, false, {300000, 2116800}},
      {"cbr.mp3", "mp3", std::nullopt, false, exactly(128000)},
      {"vbr.mp3", "mp3", std::nullopt, false, {64000, 320000}, true},
      {"aac.m4a", "aac", std::nullopt, false, {64000, 256000}},
      {"vorbis.ogg", "vorbis", std::nullopt, false, {64000, 400000}},
      {"opus.opus", "opus", std::nullopt, false, {32000, 256000}},
      // Codecs outside the table are named after the container: a WAV says "pcm_s16le" with
      // the decoder's depth; without an extension nothing is known but the size rule.
      {"s64.wav", "pcm_s16le", 64, false, exactly(5644800)},
      {"s64noext", "unknown", std::nullopt, false, near(5644800, 0.01)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto decoder = AudioStreamDecoder::open(fixture(c.file));
    ASSERT_TRUE(decoder) << decoder.error().message();
    // The path is passed along with the decoder because the name matters too: the last two rows
    // hold a codec outside the table and differ in what their extension reveals.
    const SourceEncoding encoding = probe_source_encoding_with_decoder(fixture(c.file), *decoder);
    EXPECT_EQ(encoding.codec, c.codec);
    EXPECT_EQ(encoding.bit_depth, c.bit_depth);
    EXPECT_EQ(encoding.is_float, c.is_float);
    EXPECT_EQ(encoding.is_vbr, c.is_vbr);
    ASSERT_TRUE(encoding.bitrate_bps);
    EXPECT_GE(*encoding.bitrate_bps, c.bitrate.low);
    EXPECT_LE(*encoding.bitrate_bps, c.bitrate.high);
  }
}

TEST(ProbeSourceEncoding, Mp3WithoutReadableFramesFallsBackToTheSizeRule) {
  // An ID3v2 tag that claims more bytes than the file has: the frame walk finds nothing.
  auto bytes = test::read_bytes(fixture("cbr.mp3"));
  // ID3v2 sizes use 7 bits of each byte, so four times 0x7F claims 268435455 bytes, the largest
  // size the field can hold.
  const std::byte tag[10] = {std::byte{'I'},  std::byte{'D'}, std::byte{'3'},  std::byte{3},
                             std::byte{0},    std::byte{0},   std::byte{0x7F}, std::byte{0x7F},
                             std::byte{0x7F}, std::byte{0x7F}};
  bytes.insert(bytes.begin(), std::begin(tag), std::end(tag));
  const fs::path path = test::scratch_path("oversized-tag.mp3");
  test::write_bytes(path, bytes);
  // Confirms the premise: if the frame walk did find a rate here, the checks below would not reach
  // the fallback.
  EXPECT_FALSE(inspect_mp3_bitrate(path));

  // The decoder comes from the intact fixture, as only the path has to lead to the damaged copy.
  // Size and duration are passed in by hand, so the expected rate does not depend on the real
  // file.
  const auto decoder = AudioStreamDecoder::open(fixture("cbr.mp3"));
  ASSERT_TRUE(decoder);
  const SourceEncoding encoding =
      probe_source_encoding_with_context(path, *decoder, "mp3", 10000, 0.5);
  EXPECT_EQ(encoding.codec, "mp3");
  EXPECT_EQ(encoding.bitrate_bps, 160000u);  // 10000 bytes × 8 ÷ 0.5 s
  EXPECT_FALSE(encoding.is_vbr);
  // Without a duration there is no size rule either.
  EXPECT_FALSE(probe_source_encoding_with_context(path, *decoder, "mp3", 10000, 0.0).bitrate_bps);
}

// The same WAV bytes are stored under each name, so differences in the result can only come from
// the path. The text after the last dot counts, lower-cased; a leading dot alone, as in ".hidden",
// starts a name and not an extension.
TEST(ProbeFile, ContainerAndNameComeFromThePath) {
  struct Case {
    const char* name;
    const char* container;
  };
  const Case cases[] = {{"TRACK.WAV", "wav"},
                        {"track", "unknown"},
                        {".hidden", "unknown"},
                        {"name.with.dots.Wav", "wav"}};
  const auto bytes = test::read_bytes(fixture("wav16.wav"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = test::scratch_path(c.name);
    test::write_bytes(path, bytes);
    const auto source = probe_file(path);
    ASSERT_TRUE(source) << source.error().message();
    EXPECT_EQ(source->file_name, c.name);
    EXPECT_EQ(source->container, c.container);
    // The codec is known from the stream, whatever the name says.
    EXPECT_EQ(source->codec, "pcm_s16le");
    EXPECT_EQ(source->bitrate_bps, 1411200u);
  }
}

// The result is unsigned, so a time before 1970 has to become 0; a plain conversion would wrap
// around to a huge number.
TEST(ProbeFile, ModificationTimeIsWholeUnixSecondsClampedAtTheEpoch) {
  const auto bytes = test::read_bytes(fixture("wav16.wav"));
  const fs::path path = test::scratch_path("dated.wav");
  test::write_bytes(path, bytes);
  using std::chrono::seconds;
  using std::chrono::sys_seconds;
  // last_write_time takes file_clock times, whose epoch may differ from the Unix one, hence the
  // conversion. The extra 700 ms must be dropped, not rounded up to the next second.
  fs::last_write_time(path, std::chrono::file_clock::from_sys(sys_seconds(seconds(1000000000)) +
                                                              std::chrono::milliseconds(700)));
  EXPECT_EQ(probe_file(path)->modified_timestamp_utc, 1000000000u);
  fs::last_write_time(path, std::chrono::file_clock::from_sys(sys_seconds(seconds(-86400))));
  EXPECT_EQ(probe_file(path)->modified_timestamp_utc, 0u);
}

// Three stages can fail: finding the path, accepting it as a regular file, and recognising its
// content. The empty file passes the first two and fails in the third, with FFmpeg's own text
// inside the message.
TEST(ProbeFile, ReportsWhyAFileCannotBeProbed) {
  const fs::path empty = test::scratch_path("empty.flac");
  test::write_text(empty, "");
  struct Case {
    fs::path path;
    const char* message;
  };
  const Case cases[] = {
      {test::scratch_path("missing.wav"), "I/O error: No such file or directory"},
      {fixture("wav16.wav").parent_path(), "I/O error: Not a regular file: a folder"},
      {empty,
       "Unsupported format or codec: Probe failed: Invalid data found when processing input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    const auto source = probe_file(c.path);
    ASSERT_FALSE(source);
    EXPECT_EQ(source.error().message(), c.message);
  }
}

// Hashing a file in pieces tends to go wrong at the edges, so the sizes lie one byte below, at and
// above 64 KiB. The last one, 208953 bytes, covers several blocks and a partial one.
TEST(ComputeFileFingerprint, EqualsSha256sumAcrossBlockBoundaries) {
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(7);
  const std::size_t block = 64 * 1024;
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{3}, block - 1, block, block + 1, 3 * block + 12345}) {
    SCOPED_TRACE(size);
    std::vector<std::byte> bytes(size);
    for (std::byte& b : bytes) {
      b = static_cast<std::byte>(random());
    }
    const fs::path path = test::scratch_path("data.bin");
    test::write_bytes(path, bytes);
    const auto digest = compute_file_fingerprint(path);
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, test::sha256sum(path));
    // The known SHA-256 of no input at all, written out so that this case does not rest on the
    // helper alone.
    if (size == 0) {
      EXPECT_EQ(*digest, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    }
  }
  // A missing file must give an error the caller can tell apart by its code, not the digest of
  // empty input.
  const auto missing = compute_file_fingerprint(test::scratch_path("missing.bin"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace lumetra::media
