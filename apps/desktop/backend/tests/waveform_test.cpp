/*
 * Tests the waveform preview from the inside out: first the JSON text of an envelope, then the
 * accumulator that folds samples into min/max bins, then builds from files on disk, and last the
 * commands sent through a dispatcher. WaveformFiles gives each test its own folder and library
 * database; WaveformCommands adds the application state, worker pool and dispatcher on top of
 * them. The tests of superseding, cancelling and closing hold the preview's build lock to park a
 * request at a known point, wait until it is accepted, act, and then let go.
 */
#include "backend/waveform.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <random>
#include <thread>

#include "backend/job_control.hpp"
#include "media-io/probe.hpp"
#include "test_support.hpp"

namespace lumetra::backend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The answer when the fingerprint does not match before decoding starts. A change noticed after
// decoding has its own message.
constexpr std::string_view kFileChanged = "File changed; re-import or reprocess before previewing";

// ---- the envelope's numbers ----

template <class T>
std::string shortest_text(T value) {
  // to_chars without a format writes the shortest text that reads back as the same value of type
  // T, so float and double can differ. 32 characters are enough: a long double-precision case such
  // as -2.2250738585072014e-308 takes 24.
  std::array<char, 32> text{};
  const auto written = std::to_chars(text.data(), text.data() + text.size(), value);
  return std::string(text.data(), written.ptr);
}

// JSON numbers are held as doubles, and 0.1f simply widened to double would print as
// 0.10000000149011612. float_to_json therefore has to pick the double whose shortest text is that
// of the float, here 0.1.
TEST(EnvelopeJson, FloatsAreWrittenInTheirShortestSinglePrecisionForm) {
  struct Case {
    float value;
    std::string_view json;        // as the JSON writer prints the value
    std::string_view cache_text;  // as the cache row stores it
  };
  const Case cases[] = {
      {0.1f, "0.1", "0.1"},
      {-1.0f / 3.0f, "-0.33333334", "-0.33333334"},
      {0.0009765625f, "0.0009765625", "0.0009765625"},
      {1e-5f, "1e-05", "1e-05"},
      {-0.0f, "-0.0", "-0.0"},
      {16777216.0f, "16777216.0", "16777216.0"},
      // Read as the nearest double and rounded to single precision, this text gives the
      // neighbouring float: the reader has to undo that.
      {-7.038531e-26f, "-7.038531e-26", "-7.038531e-26"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(float_to_json(c.value).dump(), c.json);
    // One bin with one channel whose minimum and maximum are both the value, so the text holds it
    // twice.
    const std::string text = bins_json_text(std::vector<EnvelopeBin>{{{c.value, c.value}}});
    EXPECT_EQ(text, "[[[" + std::string(c.cache_text) + "," + std::string(c.cache_text) + "]]]");
    const auto read = parse_bins_json(text, 1);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ((*read)[0][0].min, c.value);
    // -0.0 and 0.0 compare equal, so the sign needs a check of its own.
    EXPECT_EQ(std::signbit((*read)[0][0].min), std::signbit(c.value));
  }

  // Any finite float: the stored double's shortest text is the float's shortest text, and the
  // cache text reads back as the same float.
  std::mt19937 random(11);
  // The fixed seed makes a failure repeat. Random bit patterns, unlike random numbers from a
  // range, reach tiny, huge and subnormal floats alike.
  for (int i = 0; i < 100'000; ++i) {
    const std::uint32_t bits = random();
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    // Patterns with all exponent bits set are infinities or NaN, which JSON cannot write; they are
    // about one in 256.
    if (!std::isfinite(value)) {
      continue;
    }
    const double stored = float_to_json(value).get<double>();
    // ASSERT stops at the first bad value instead of reporting up to 100,000 of them.
    ASSERT_EQ(shortest_text(stored), shortest_text(value));
    const auto read =
        parse_bins_json(bins_json_text(std::vector<EnvelopeBin>{{{value, value}}}), 1);
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ((*read)[0][0].max, value) << shortest_text(value);
  }
}

TEST(EnvelopeJson, KeysInOrderAndBinsReadBack) {
  Envelope envelope;
  envelope.fingerprint = std::string(64, 'a');
  envelope.sample_rate = 48000;
  envelope.channels = 2;
  envelope.decoded_frames = 300;
  envelope.frames_per_bin = 256;
  // The nesting is bin, then channel, then minimum and maximum: two bins of two channels here.
  envelope.bins = {{{-0.5f, 0.1f}, {-0.25f, 0.75f}}, {{0.0f, 0.0f}, {-1.0f, 1.0f}}};
  const std::string bins_text = "[[[-0.5,0.1],[-0.25,0.75]],[[0.0,0.0],[-1.0,1.0]]]";
  EXPECT_EQ(bins_json_text(envelope.bins), bins_text);
  EXPECT_EQ(to_json(envelope).dump(),
            R"({"schemaVersion":1,"fingerprint":")" + envelope.fingerprint +
                R"(","sampleRate":48000,"channels":2,"decodedFrames":300,"framesPerBin":256,)"
                R"("bins":)" +
                bins_text + "}");
  // The channel count is passed in because the text does not state it; the reader uses it to check
  // each bin.
  EXPECT_EQ(parse_bins_json(bins_text, 2), envelope.bins);

  struct Case {
    const char* name;
    std::string_view text;
    std::uint16_t channels;
  };
  // Each text breaks one rule. The first lacks a closing bracket, and -1e300 is a fine double but
  // far beyond the largest float, about 3.4e38. The last has six pairs for six channels and is
  // refused all the same, so matching the count is not enough.
  const Case unreadable[] = {
      {"not json", "[[[0,1]]", 1},
      {"not an array", R"({"bins":[]})", 1},
      {"pair count differs from the channels", "[[[0,1]]]", 2},
      {"three values in a pair", "[[[0,1,2]]]", 1},
      {"text value", R"([[["0",1]]])", 1},
      {"beyond single precision", "[[[-1e300,1]]]", 1},
      {"six channels", "[[[0,1],[0,1],[0,1],[0,1],[0,1],[0,1]]]", 6},
  };
  for (const auto& c : unreadable) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_bins_json(c.text, c.channels).has_value());
  }
}

// ---- the accumulator ----

// A sample that tells its frame: channel 0 rises with the frame, channel 1 falls. Exact in
// single precision for every frame used here.
float pattern(std::uint64_t frame, std::size_t channel) {
  // Scaling by 2^-20 only changes the exponent. The largest frame used is below 3 × 524,288 + 5 =
  // 1,572,869, well under 2^24, so neighbouring frames keep different values. As each channel runs
  // in one direction, a bin's extremes are its first and last frame.
  const float value = static_cast<float>(frame) * 0x1p-20f;
  return channel == 0 ? value : -0.5f - value;
}

// Feeds the same samples in chunks of various sizes and compares each bin with extremes worked out
// directly from the frame numbers.
TEST(Accumulator, BinsMatchABruteForceModel) {
  struct Case {
    const char* name;
    std::uint16_t channels;
    std::uint64_t frames;
    std::size_t chunk_frames;
    std::size_t expected_bins;
    std::uint64_t expected_frames_per_bin;
  };
  // Up to 2,047 bins are kept at 256 frames each. One more frame, 524,033 in all, opens bin 2,048;
  // pairs are then merged, which leaves 1,024 bins of 512 frames. The last case does this twice:
  // 1,572,869 frames at 1,024 per bin are 1,536 full bins and one of 5 frames. Chunk sizes such as
  // 7 and 1,153 do not divide 256, so a bin has to carry on from one chunk into the next.
  const Case cases[] = {
      {"mono, exactly one bin", 1, 256, 4096, 1, 256},
      {"mono, second bin of 44 frames", 1, 300, 7, 2, 256},
      {"stereo, second bin of 44 frames", 2, 300, 1, 2, 256},
      {"one frame in the last bin", 2, 257, 1000, 2, 256},
      {"largest list at 256 frames per bin", 1, 2047 * 256, 4096, 2047, 256},
      {"last partial bin triggers the halving", 1, 2047 * 256 + 1, 1153, 1024, 512},
      {"2,048 × 256 frames", 1, 524'288, 4096, 1024, 512},
      {"stereo, two halvings", 2, 3 * 524'288 + 5, 4093, 1537, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> samples(c.frames * c.channels);
    for (std::uint64_t frame = 0; frame < c.frames; ++frame) {
      for (std::size_t channel = 0; channel < c.channels; ++channel) {
        samples[frame * c.channels + channel] = pattern(frame, channel);
      }
    }
    Accumulator accumulator(c.channels);
    for (std::size_t start = 0; start < samples.size(); start += c.chunk_frames * c.channels) {
      // The last chunk may be shorter: 300 mono frames in chunks of 7 make 42 full chunks and one
      // of 6. Counting in whole frames keeps a stereo pair from being split, which fold would
      // refuse.
      const std::size_t count = std::min(c.chunk_frames * c.channels, samples.size() - start);
      ASSERT_TRUE(accumulator.fold(std::span(samples).subspan(start, count)).has_value());
    }
    // Closes the bin still being filled, for 300 frames the 44 after the first 256.
    accumulator.flush();
    accumulator.flush();  // a second flush has nothing to close

    EXPECT_EQ(accumulator.total_frames(), c.frames);
    // ASSERT, because the comparison below computes each bin's frames from this width.
    ASSERT_EQ(accumulator.frames_per_bin(), c.expected_frames_per_bin);
    const std::vector<EnvelopeBin> bins = accumulator.bins();
    ASSERT_EQ(bins.size(), c.expected_bins);
    const std::uint64_t width = c.expected_frames_per_bin;
    for (std::size_t i = 0; i < bins.size(); ++i) {
      const std::uint64_t first = i * width;
      // The last bin may end early: with 300 frames, bin 1 covers frames 256 to 299, not 511.
      const std::uint64_t last = std::min(c.frames, (i + 1) * width) - 1;
      ASSERT_EQ(bins[i].size(), c.channels);
      ASSERT_EQ(bins[i][0], (MinMax{pattern(first, 0), pattern(last, 0)})) << "bin " << i;
      if (c.channels == 2) {
        // Channel 1 falls, so its minimum sits at the bin's last frame and its maximum at the
        // first, the reverse of channel 0.
        ASSERT_EQ(bins[i][1], (MinMax{pattern(last, 1), pattern(first, 1)})) << "bin " << i;
      }
    }
  }
}

TEST(Accumulator, RefusesBrokenChunks) {
  struct Case {
    const char* name;
    std::uint16_t channels;
    std::vector<float> samples;
    std::string_view message;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // Three samples cannot fill two stereo frames. The infinity is the right sample of the second
  // frame, so checking the left channel or the first frame alone would miss it.
  const Case cases[] = {
      {"chunk ends mid-frame", 2, {0.1f, 0.2f, 0.3f}, "Incomplete decoded audio frame"},
      {"NaN", 1, {0.1f, std::nanf("")}, "Non-finite audio sample; preview unavailable"},
      {"infinity on the right",
       2,
       {0.1f, 0.2f, 0.3f, -inf},
       "Non-finite audio sample; preview unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Accumulator accumulator(c.channels);
    const auto folded = accumulator.fold(c.samples);
    ASSERT_FALSE(folded.has_value());
    EXPECT_EQ(folded.error(), c.message);
  }
}

// ---- building from real files ----

class WaveformFiles : public ::testing::Test {
 protected:
  // value() throws when the database cannot be opened, so no test runs without one.
  void SetUp() override { database_ = cache::LibraryDatabase::open(root_ / "library.db").value(); }

  // A 32-bit float WAV holding exactly `samples` (interleaved), written by ffmpeg.
  fs::path make_wav(const std::string& name, int channels, const std::vector<float>& samples) {
    // The floats are written as they lie in memory and read by ffmpeg as f32le, which suits a
    // little-endian host. The unnamed stream closes at the end of its statement, before ffmpeg
    // starts.
    const fs::path raw = root_ / (name + ".raw");
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()),
               static_cast<std::streamsize>(samples.size() * sizeof(float)));
    const fs::path file = root_ / name;
    // Float samples go in and float samples come out, so values such as 0.1f reach the decoder
    // without being rounded to integers.
    const std::string command = "ffmpeg -nostdin -loglevel error -y -f f32le -ar 44100 -ac " +
                                std::to_string(channels) + " -i '" + raw.string() +
                                "' -c:a pcm_f32le '" + file.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return file;
  }
  // `-ac 2` makes the tone stereo, and the extension of `name` chooses the format. The source runs
  // at ffmpeg's default of 44,100 Hz, on which the frame counts expected by the tests rest.
  fs::path make_tone(const std::string& name, double seconds) {
    const fs::path file = root_ / name;
    const std::string command =
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i "
        "'sine=frequency=440:duration=" +
        std::to_string(seconds) + "' -ac 2 '" + file.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return file;
  }
  fs::path make_text(const std::string& name, const std::string& content) {
    const fs::path file = root_ / name;
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }
  // Computed by the media library and not by the waveform code, so it also serves as the
  // independent value for fingerprint_file.
  static std::string fingerprint_of(const fs::path& file) {
    return media::compute_file_fingerprint(file).value();
  }
  std::optional<cache::CachedWaveformRecord> cached_row(const std::string& fingerprint) {
    return database_->get_waveform(fingerprint, 1).value();
  }

  // Declared before the database, so it is destroyed after it and the folder is still there while
  // the database closes.
  test::TemporaryFolder root_{"lumetra-waveform"};
  std::shared_ptr<cache::LibraryDatabase> database_;
  // Stays unraised. Being const does not ensure that, since raise() can be called on a const flag,
  // so tests that cancel make a flag of their own.
  const core::CancellationFlag flag_;
};

TEST_F(WaveformFiles, MonoFileOfOneBinAndItsCacheRow) {
  // 256 frames fill exactly one bin. The untouched samples are 0, so the two values set here are
  // its maximum, 0.1, and its minimum, -0.25.
  std::vector<float> samples(256, 0.0f);
  samples[3] = 0.1f;
  samples[255] = -0.25f;
  const fs::path file = make_wav("mono.wav", 1, samples);
  const std::string fingerprint = fingerprint_of(file);

  const Envelope envelope = build_with_cache(file, fingerprint, flag_, database_.get()).value();
  EXPECT_EQ(to_json(envelope).dump(),
            R"({"schemaVersion":1,"fingerprint":")" + fingerprint +
                R"(","sampleRate":44100,"channels":1,"decodedFrames":256,"framesPerBin":256,)"
                R"("bins":[[[-0.25,0.1]]]})");

  const auto row = cached_row(fingerprint);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->bins_json, "[[[-0.25,0.1]]]");
  EXPECT_EQ(row->sample_rate, 44100u);
  EXPECT_EQ(row->channels, 1);
  EXPECT_EQ(row->decoded_frames, 256u);
  EXPECT_EQ(row->frames_per_bin, 256u);
  // Shows that a real clock time was stored: a zero would fail, while a current Unix time in
  // seconds is above the bound.
  EXPECT_GT(row->cached_at_utc, 1'600'000'000);

  // Asked again: the same answer, and no decoding.
  int chunks = 0;
  // The callback runs for decoded chunks, so a count of zero shows that the answer came from the
  // row stored by the first build.
  const auto again =
      build_with_cache(file, fingerprint, flag_, database_.get(), [&](auto) { ++chunks; });
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, envelope);
  EXPECT_EQ(chunks, 0);
}

TEST_F(WaveformFiles, StereoBinsHoldLeftThenRight) {
  // Samples are interleaved: the one of frame f and channel c is at 2 * f + c. Frames 255 and 256
  // lie on either side of the border between the bins, so a bin cut one frame off would change the
  // result.
  std::vector<float> samples(300 * 2, 0.0f);
  samples[2 * 10] = 0.5f;          // left, bin 0
  samples[2 * 255 + 1] = -0.75f;   // right, bin 0's last frame
  samples[2 * 256] = -0.125f;      // left, bin 1's first frame
  samples[2 * 299 + 1] = 0.0625f;  // right, the last frame
  const fs::path file = make_wav("stereo.wav", 2, samples);

  // Without a database the envelope is still built; it is just not stored.
  const Envelope envelope = build_with_cache(file, fingerprint_of(file), flag_, nullptr).value();
  EXPECT_EQ(envelope.channels, 2);
  EXPECT_EQ(envelope.decoded_frames, 300u);
  EXPECT_EQ(envelope.frames_per_bin, 256u);
  // The rest is silence, so the other end of each pair is 0.0: the left channel of bin 0 gives
  // [0.0,0.5], the right one [-0.75,0.0].
  EXPECT_EQ(to_json(envelope)["bins"].dump(),
            "[[[0.0,0.5],[-0.75,0.0]],[[-0.125,0.0],[0.0,0.0625]]]");
}

TEST_F(WaveformFiles, FilesThatCannotBePreviewed) {
  struct Case {
    const char* name;
    fs::path file;
    std::string message;
  };
  const Case cases[] = {
      {"six channels", make_wav("surround.wav", 6, std::vector<float>(6 * 512, 0.25f)),
       "Waveform preview currently supports mono and stereo"},
      {"no frames", make_wav("empty.wav", 1, {}), "No decoded samples available"},
      {"not audio", make_text("notes.wav", "just some words"),
       "Unsupported format or codec: Probe failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto built = build_with_cache(c.file, fingerprint_of(c.file), flag_, database_.get());
    ASSERT_FALSE(built.has_value());
    // Compared by prefix because the probe's error goes on with details that the test leaves open.
    EXPECT_TRUE(built.error().starts_with(c.message)) << built.error();
    EXPECT_FALSE(cached_row(fingerprint_of(c.file)).has_value()) << "failed builds store nothing";
  }
}

TEST_F(WaveformFiles, CacheRowsAnswerWithoutDecodingUnlessUnreadable) {
  // Not audio at all: only the cache can answer for it.
  const fs::path file = make_text("garbage.mp3", "no audio here");
  const std::string fingerprint = fingerprint_of(file);
  struct Case {
    const char* name;
    std::uint16_t channels;
    std::string bins_json;
    bool hit;
  };
  // The third row is valid JSON, but its bin has two pairs while the row says one channel.
  const Case cases[] = {
      {"readable row", 2, "[[[-0.5,0.5],[-0.25,0.25]]]", true},
      {"unparsable text", 1, "[[[-0.5,0.5]", false},
      {"bins of the wrong width", 1, "[[[-0.5,0.5],[-0.25,0.25]]]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rate, 700 frames and 512 frames per bin belong to no real audio, so finding them in the
    // answer shows that it was taken from the row.
    cache::CachedWaveformRecord row{fingerprint, 1, 22050, c.channels, 700, 512, c.bins_json, 1};
    // The cases share one fingerprint, so each insert has to replace the row before it; if the
    // readable row stayed, the later cases would succeed.
    ASSERT_TRUE(database_->insert_waveform(row).has_value());
    const auto built = build_with_cache(file, fingerprint, flag_, database_.get());
    if (!c.hit) {
      // An unreadable row is treated as a miss. The build then turns to the file, which is plain
      // text, and reports the probe's error rather than one about the cache.
      ASSERT_FALSE(built.has_value());
      EXPECT_TRUE(built.error().starts_with("Unsupported format or codec: ")) << built.error();
      continue;
    }
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_EQ(to_json(*built).dump(),
              R"({"schemaVersion":1,"fingerprint":")" + fingerprint +
                  R"(","sampleRate":22050,"channels":2,"decodedFrames":700,"framesPerBin":512,)"
                  R"("bins":[[[-0.5,0.5],[-0.25,0.25]]]})");
  }
}

TEST_F(WaveformFiles, FileChangedBeforeOrDuringTheBuild) {
  const fs::path file = make_tone("tone.wav", 1.0);
  const std::string fingerprint = fingerprint_of(file);

  int chunks = 0;
  const auto count_chunks = [&](std::uint64_t) { ++chunks; };
  struct Case {
    const char* name;
    std::string expected;
  };
  // The fingerprint is compared character by character, so even the right digits in upper case
  // count as another file.
  const Case before[] = {
      {"another file's fingerprint", std::string(64, '0')},
      {"upper-case form of the right one",
       [&] {
         std::string upper = fingerprint;
         std::ranges::transform(upper, upper.begin(), [](char c) { return std::toupper(c); });
         return upper;
       }()},
  };
  for (const auto& c : before) {
    SCOPED_TRACE(c.name);
    const auto built = build_with_cache(file, c.expected, flag_, database_.get(), count_chunks);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), kFileChanged);
  }
  EXPECT_EQ(chunks, 0) << "a changed file is never decoded";

  // Bytes appended while decoding (the decoder reads up to its data chunk's end).
  bool appended = false;
  // The text is appended when the first chunk is reported, once the check before decoding has
  // passed. It lies behind the audio data, so decoding still succeeds, and only a second look at
  // the file after decoding can find the change.
  const auto during = build_with_cache(file, fingerprint, flag_, database_.get(), [&](auto) {
    if (!appended) {
      std::ofstream(file, std::ios::binary | std::ios::app) << "tail";
      appended = true;
    }
  });
  ASSERT_FALSE(during.has_value());
  EXPECT_EQ(during.error(), "File changed during preview");
  // The envelope must not be stored: it would stand under the fingerprint of a file that no longer
  // exists in that form.
  EXPECT_FALSE(cached_row(fingerprint).has_value());
}

TEST_F(WaveformFiles, CancellationPoints) {
  const fs::path file = make_tone("tone.flac", 2.0);
  const std::string fingerprint = fingerprint_of(file);

  const core::CancellationFlag raised_before;
  raised_before.raise();
  const auto before = build_with_cache(file, fingerprint, raised_before, database_.get());
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error(), "Preview cancelled");

  const core::CancellationFlag raised_while_decoding;
  std::uint64_t frames_seen = 0;
  // The callback raises the flag from inside the build, so it goes up after decoding has begun,
  // without any timing between threads.
  const auto during =
      build_with_cache(file, fingerprint, raised_while_decoding, database_.get(), [&](auto frames) {
        frames_seen = frames;
        raised_while_decoding.raise();
      });
  ASSERT_FALSE(during.has_value());
  EXPECT_EQ(during.error(), "Preview cancelled");
  EXPECT_GT(frames_seen, 0u);
  // Two seconds at 44,100 Hz are 88,200 frames; a lower count means that decoding did not run to
  // the end.
  EXPECT_LT(frames_seen, 88200u) << "stopped after the first chunk";
  EXPECT_FALSE(cached_row(fingerprint).has_value());
}

TEST_F(WaveformFiles, FingerprintFile) {
  std::string content(200'000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) {
    // The bytes repeat every 251 positions, a prime length that fits no power-of-two block.
    // Reading a block twice or in the wrong place would therefore change the fingerprint.
    content[i] = static_cast<char>(i * 7919 % 251);
  }
  const fs::path file = make_text("blob.bin", content);
  // Two separate functions have to agree, as the build compares the fingerprint it is given with
  // the file's own.
  EXPECT_EQ(fingerprint_file(file, flag_).value(), fingerprint_of(file));

  const auto missing = fingerprint_file(root_ / "missing.wav", flag_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");

  // A folder can exist and still not be read as a file, so it gets a message of its own instead of
  // the system's text for a missing one.
  const auto folder = fingerprint_file(root_, flag_);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), "Not a regular file: a folder");

  const core::CancellationFlag raised;
  raised.raise();
  EXPECT_EQ(fingerprint_file(file, raised).error(), "Preview cancelled");
}

// ---- the commands ----

class WaveformCommands : public WaveformFiles {
 protected:
  // The base SetUp comes first because it opens the database that the state is built on. The
  // commands are registered before the dispatcher is made.
  void SetUp() override {
    WaveformFiles::SetUp();
    state_ = std::make_shared<AppState>(database_);
    register_waveform_commands(registry_);
    dispatcher_.emplace(registry_, state_, host_, pool_);
    tone_ = make_tone("tone.wav", 0.5);
    tone_fingerprint_ = fingerprint_of(tone_);
  }

  // Turns the dispatcher's callback into a future. The callback shares ownership of the promise,
  // since the reply may arrive after this function has returned.
  std::future<DispatchReply> call(std::string_view command, const core::Json& args) {
    auto answer = std::make_shared<std::promise<DispatchReply>>();
    auto future = answer->get_future();
    dispatcher_->dispatch(command, args,
                          [answer](DispatchReply reply) { answer->set_value(std::move(reply)); });
    return future;
  }
  std::future<DispatchReply> preview(const std::string& request_id) {
    return call("get_waveform", core::Json{{"path", tone_.native()},
                                           {"fingerprint", tone_fingerprint_},
                                           {"requestId", request_id}});
  }
  // Waits until `request_id` is the active request and holds a worker token.
  void await_accepted(const std::string& request_id, std::uint64_t workers) {
    // Polls, because a request is accepted on its way through the dispatcher and nothing signals
    // it to the test. After 5 seconds the loop gives up, and the checks below then report which of
    // the two conditions was not met.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while ((state_->preview->active_request_id() != request_id ||
            state_->shutdown.snapshot().active_workers != workers) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(state_->preview->active_request_id(), request_id);
    ASSERT_EQ(state_->shutdown.snapshot().active_workers, workers);
  }

  std::shared_ptr<AppState> state_;
  CommandRegistry registry_;
  HostPort host_;
  WorkerPool pool_;
  // Optional because it can be made only once SetUp has created the state. It is declared after
  // the registry, state, host and pool it is given, so it is destroyed before them.
  std::optional<Dispatcher> dispatcher_;
  fs::path tone_;
  std::string tone_fingerprint_;
};

TEST_F(WaveformCommands, AnswersTheEnvelope) {
  const DispatchReply reply = preview("r1").get();
  ASSERT_EQ(reply.kind, DispatchReply::Kind::Ok) << reply.error;
  EXPECT_EQ(reply.value["fingerprint"], tone_fingerprint_);
  EXPECT_EQ(reply.value["channels"], 2);
  // Half a second at 44,100 Hz.
  EXPECT_EQ(reply.value["decodedFrames"], 22050);
  EXPECT_EQ(reply.value["framesPerBin"], 256);
  // 22,050 frames are 86 full bins of 256 and one of 34, so 87.
  EXPECT_EQ(reply.value["bins"].size(), 87u);
  // Read straight after the reply, so the worker token has to be given back before the answer is
  // sent, not some time later.
  EXPECT_EQ(state_->shutdown.snapshot().active_workers, 0u) << "the token is released";
}

TEST_F(WaveformCommands, RefusedRequestsLeaveTheRunningPreviewAlone) {
  // Makes a request active by hand, with no build behind it, so that nothing can end it while the
  // refusals are tested.
  const core::CancellationFlag running = state_->preview->begin_request("running");
  struct Case {
    const char* name;
    std::string fingerprint;
    bool session_open;
    std::string message;
  };
  // The first case has a good fingerprint, so only the open session can refuse it. The others show
  // the rule: exactly 64 characters, each a hexadecimal digit.
  const Case cases[] = {
      {"processing session", tone_fingerprint_, true,
       "Finish or cancel the processing batch before opening a waveform preview"},
      {"empty fingerprint", "", false, "A verified file fingerprint is required"},
      {"63 digits", std::string(63, 'a'), false, "A verified file fingerprint is required"},
      {"65 digits", std::string(65, 'a'), false, "A verified file fingerprint is required"},
      {"not hexadecimal", std::string(63, 'a') + "g", false,
       "A verified file fingerprint is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.session_open) {
      ASSERT_TRUE(start_job_session(*state_, "job").has_value());
    }
    const DispatchReply reply = call("get_waveform", core::Json{{"path", tone_.native()},
                                                                {"fingerprint", c.fingerprint},
                                                                {"requestId", "new"}})
                                    .get();
    EXPECT_EQ(reply.kind, DispatchReply::Kind::Failed);
    EXPECT_EQ(reply.error, c.message);
    // A refusal has to come before the new request takes over as the active one; otherwise a bad
    // call would cancel the preview on screen.
    EXPECT_EQ(state_->preview->active_request_id(), "running");
    EXPECT_FALSE(running.is_raised());
    // cancel_waveform answers null whatever the session.
    const DispatchReply cancel = call("cancel_waveform", core::Json{{"requestId", "new"}}).get();
    EXPECT_EQ(cancel.kind, DispatchReply::Kind::Ok);
    EXPECT_TRUE(cancel.value.is_null());
    if (c.session_open) {
      // Ended again so that the next cases reach the fingerprint check instead of the session's
      // refusal.
      ASSERT_TRUE(end_job_session(*state_).has_value());
    }
  }

  // Comes last because previews are refused from here on.
  state_->shutdown.begin_shutdown();
  const DispatchReply closing = preview("late").get();
  EXPECT_EQ(closing.error, "Application is shutting down; new processing tasks rejected");
}

TEST_F(WaveformCommands, ANewRequestSupersedesTheRunningOne) {
  std::unique_lock hold(state_->preview->build_lock);  // "r1" waits here, as behind a build
  auto first = preview("r1");
  // Waiting for "r1" fixes the order. Without it "r2" might be accepted first, and the wrong
  // request would be superseded.
  await_accepted("r1", 1);
  auto second = preview("r2");
  // Two workers show that "r1" has not ended yet: it is still waiting for the lock while "r2" is
  // already the active request.
  await_accepted("r2", 2);
  // Both may now go on. "r1" finds its flag raised and gives up, and "r2" builds the envelope.
  hold.unlock();

  const DispatchReply superseded = first.get();
  EXPECT_EQ(superseded.kind, DispatchReply::Kind::Failed);
  EXPECT_EQ(superseded.error, "Preview cancelled");
  const DispatchReply answered = second.get();
  ASSERT_EQ(answered.kind, DispatchReply::Kind::Ok) << answered.error;
  EXPECT_EQ(answered.value["decodedFrames"], 22050);
}

TEST_F(WaveformCommands, CancelWaveformStopsOnlyTheActiveId) {
  struct Case {
    const char* cancelled_id;
    bool stops;
  };
  const Case cases[] = {{"someone-else", false}, {"r1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cancelled_id);
    // Keeps "r1" from finishing before the cancel call arrives. The lock is taken afresh for each
    // case, after the previous request has been answered.
    std::unique_lock hold(state_->preview->build_lock);
    auto running = preview("r1");
    await_accepted("r1", 1);
    const DispatchReply cancel =
        call("cancel_waveform", core::Json{{"requestId", c.cancelled_id}}).get();
    // The reply is null whether or not the id matched, so only the outcome of "r1" tells the two
    // cases apart.
    EXPECT_TRUE(cancel.value.is_null());
    hold.unlock();
    const DispatchReply reply = running.get();
    if (c.stops) {
      EXPECT_EQ(reply.error, "Preview cancelled");
    } else {
      EXPECT_EQ(reply.kind, DispatchReply::Kind::Ok) << reply.error;
    }
  }
}

TEST_F(WaveformCommands, ClosingTheWindowCancelsThePreviewAndWaitsForIt) {
  std::promise<void> closed;
  auto closed_future = closed.get_future();
  // A promise can be set once and throws the second time, so this also relies on the window being
  // closed a single time.
  host_.close_main_window = [&closed] { closed.set_value(); };

  std::unique_lock hold(state_->preview->build_lock);
  auto running = preview("r1");
  await_accepted("r1", 1);
  // Called while "r1" waits for the lock with its worker token, so the close has to be put off and
  // a drain started.
  const CloseHandling handling = handle_window_close_request(state_, host_, pool_);
  EXPECT_TRUE(handling.prevent_close) << "the build holds a worker token";
  EXPECT_EQ(handling.decision, CloseDecision::StartDrain);
  // The window must stay open while the build is held up; the short wait gives a close that comes
  // too early the chance to show.
  EXPECT_NE(closed_future.wait_for(20ms), std::future_status::ready);

  // From here the order is: "r1" sees that it was cancelled and answers, its token is released,
  // and the drain closes the window.
  hold.unlock();
  EXPECT_EQ(running.get().error, "Preview cancelled");
  EXPECT_EQ(closed_future.wait_for(5s), std::future_status::ready);
  // Shutdown outlasts the drain: a request that comes after the window has closed is still
  // refused.
  EXPECT_EQ(preview("after").get().error,
            "Application is shutting down; new processing tasks rejected");
}

}  // namespace
}  // namespace lumetra::backend
