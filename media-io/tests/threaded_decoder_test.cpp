#include "media-io/threaded_decoder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.hpp"

namespace lumetra::media {
namespace {

namespace fs = std::filesystem;

// What a decoder gave, chunk by chunk, and how it ended.
struct Stream {
  std::vector<std::vector<float>> chunks;
  std::optional<std::string> error;
  SkippedAudio skipped;
  std::optional<std::uint64_t> declared_frames;
};

template <class Decoder>
Stream read_all(Decoder& decoder) {
  Stream stream;
  std::vector<float> chunk;
  ::testing::internal::CaptureStderr();  // lenient decoding warns about what it skips
  for (;;) {
    const auto more = decoder.next_chunk(chunk);
    if (!more) {
      stream.error = more.error().message();
      break;
    }
    if (!*more) {
      break;
    }
    stream.chunks.push_back(chunk);
  }
  ::testing::internal::GetCapturedStderr();
  stream.skipped = decoder.skipped();
  stream.declared_frames = decoder.declared_frames();
  return stream;
}

AudioStreamDecoder open_decoder(const fs::path& path, bool strict) {
  auto decoder = AudioStreamDecoder::open(path);
  EXPECT_TRUE(decoder) << decoder.error().message();
  decoder->strict = strict;
  return std::move(*decoder);
}

// Six seconds of stereo noise and tones encoded by the real ffmpeg: many batches of chunks, more
// than are ever in flight.
fs::path long_file(const char* name, const char* codec) {
  const fs::path path = test::scratch_path(name);
  const std::string command =
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
      "\"aevalsrc=0.5*sin(2*PI*440*t)+0.1*(random(0)-0.5)|0.25*sin(2*PI*1000*t):s=44100:d=6\" "
      "-c:a " +
      std::string(codec) + " \"" + path.string() + "\"";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return path;
}

TEST(ThreadedDecoder, GivesTheDecodersChunksItsEndAndItsError) {
  const fs::path flac = long_file("long.flac", "flac");
  const fs::path mp3 = long_file("long.mp3", "libmp3lame");
  // Garbage in the middle of the FLAC: skipped leniently, the end of the stream strictly.
  auto bytes = test::read_bytes(flac);
  for (std::size_t i = 0; i < 4096; ++i) {
    bytes[bytes.size() * 6 / 10 + i] = static_cast<std::byte>((i * 7919) & 0xFF);
  }
  const fs::path damaged = test::scratch_path("damaged.flac");
  test::write_bytes(damaged, bytes);
  struct Case {
    const char* name;
    fs::path path;
    bool strict;
    bool fails;
  };
  const Case cases[] = {
      {"FLAC", flac, false, false},
      {"MP3", mp3, false, false},
      {"damaged FLAC, lenient", damaged, false, false},
      {"damaged FLAC, strict", damaged, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioStreamDecoder direct_decoder = open_decoder(c.path, c.strict);
    const Stream direct = read_all(direct_decoder);
    auto threaded = ThreadedDecoder::start(open_decoder(c.path, c.strict));
    ASSERT_TRUE(threaded) << threaded.error().message();
    const Stream ahead = read_all(**threaded);

    ASSERT_GT(direct.chunks.size(), 20u);
    EXPECT_EQ(direct.error.has_value(), c.fails) << direct.error.value_or("");
    EXPECT_EQ(ahead.chunks.size(), direct.chunks.size());
    EXPECT_TRUE(ahead.chunks == direct.chunks) << "the samples or their cuts differ";
    EXPECT_EQ(ahead.error, direct.error);
    EXPECT_EQ(ahead.skipped, direct.skipped);
    EXPECT_EQ(ahead.declared_frames, direct.declared_frames);
  }
}

// A reader that stops early (a cancelled pass) has had the decoder's first chunks, and the
// decoding thread ends with it (a hang would fail the test by its timeout).
TEST(ThreadedDecoder, EndsWithAReaderThatStopsEarly) {
  const fs::path flac = long_file("early.flac", "flac");
  AudioStreamDecoder direct_decoder = open_decoder(flac, false);
  const Stream direct = read_all(direct_decoder);
  for (const std::size_t chunks_read : {0u, 1u, 40u}) {
    SCOPED_TRACE(chunks_read);
    ASSERT_GT(direct.chunks.size(), chunks_read);
    auto threaded = ThreadedDecoder::start(open_decoder(flac, false));
    ASSERT_TRUE(threaded) << threaded.error().message();
    std::vector<float> chunk;
    for (std::size_t i = 0; i < chunks_read; ++i) {
      ASSERT_TRUE((*threaded)->next_chunk(chunk).value_or(false));
      ASSERT_EQ(chunk, direct.chunks[i]) << "chunk " << i;
    }
    threaded->reset();
  }
}

}  // namespace
}  // namespace lumetra::media
