#include "analyzer/decode_ahead.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "media-io/aac_gain.hpp"
#include "media-io/decoder.hpp"
#include "test-support/temporary_folder.hpp"

namespace lumetra::analyzer {
namespace {

namespace fs = std::filesystem;

// One whole decode: the samples end to end, and the length of each chunk in floats over all
// channels, so that the cuts can be compared as well as the sound.
struct Chunks {
  std::vector<std::size_t> sizes;
  std::vector<float> samples;
};

// `seconds` of pink noise (through `filter`, when given), encoded by ffmpeg with `options`.
void encode_noise(const fs::path& file, int seconds, int seed, const std::string& filter,
                  const std::string& options) {
  lumetra::test::run_command(
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i \"anoisesrc=d=" +
      std::to_string(seconds) + ":c=pink:r=44100:a=0.3:seed=" + std::to_string(seed) + filter +
      "\" " + options + " \"" + file.string() + "\"");
}

// Decoding ahead hands out the decoder's own chunks, in order and unchanged, gathered into
// blocks of at least kBlockSamples (but the last): a caller replaying the chunks sees the stream
// cut as the decoder cuts it. Real encoded files whose decoders cut differently.
TEST(DecodeAhead, HandsOutTheDecodersChunksInBlocks) {
  const lumetra::test::TemporaryFolder dir("lumetra-decode-ahead");
  struct Case {
    const char* name;
    const char* options;
  };
  const Case cases[] = {
      {"noise.mp3", "-c:a libmp3lame -b:a 128k"},
      {"noise.flac", "-c:a flac"},
      {"noise.wav", "-c:a pcm_s24le"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / c.name;
    encode_noise(file, 4, 3, "", std::string("-ac 2 ") + c.options);

    Chunks direct;
    auto decoder = media::AudioStreamDecoder::open(file);
    ASSERT_TRUE(decoder.has_value());
    std::vector<float> chunk;
    for (;;) {
      auto more = decoder->next_chunk(chunk);
      ASSERT_TRUE(more.has_value());
      if (!*more) {
        break;
      }
      direct.sizes.push_back(chunk.size());
      direct.samples.insert(direct.samples.end(), chunk.begin(), chunk.end());
    }

    Chunks ahead;
    auto again = media::AudioStreamDecoder::open(file);
    ASSERT_TRUE(again.has_value());
    std::vector<std::size_t> block_sizes;
    {
      DecodeAhead blocks(*again);
      while (auto block = blocks.next()) {
        std::size_t in_chunks = 0;
        for (const std::size_t size : block->chunks) {
          in_chunks += size;
        }
        EXPECT_EQ(in_chunks, block->samples.size());
        block_sizes.push_back(block->samples.size());
        ahead.sizes.insert(ahead.sizes.end(), block->chunks.begin(), block->chunks.end());
        ahead.samples.insert(ahead.samples.end(), block->samples.begin(), block->samples.end());
        blocks.recycle(std::move(*block));
      }
      EXPECT_FALSE(blocks.error().has_value());
    }

    EXPECT_GT(direct.sizes.size(), 4u * block_sizes.size()) << "blocks gather several chunks";
    EXPECT_EQ(ahead.sizes, direct.sizes);
    EXPECT_EQ(ahead.samples, direct.samples);
    ASSERT_GT(block_sizes.size(), 2u);
    block_sizes.pop_back();
    for (const std::size_t size : block_sizes) {
      EXPECT_GE(size, DecodeAhead::kBlockSamples);
    }
    EXPECT_EQ(again->skipped().packets, decoder->skipped().packets);
  }
}

// Every chunk of `file`, decoding it from the start in one piece.
Chunks decode_directly(const fs::path& file) {
  Chunks direct;
  auto decoder = media::AudioStreamDecoder::open(file);
  EXPECT_TRUE(decoder.has_value());
  std::vector<float> chunk;
  while (decoder) {
    auto more = decoder->next_chunk(chunk);
    EXPECT_TRUE(more.has_value());
    if (!more || !*more) {
      break;
    }
    direct.sizes.push_back(chunk.size());
    direct.samples.insert(direct.samples.end(), chunk.begin(), chunk.end());
  }
  return direct;
}

// Decoded in stretches on several helpers, an AAC track in M4A still hands out the chunks and
// blocks of decoding it in one piece, sample for sample: each stretch starts one packet early
// (AAC frames overlap) and replays the earlier packets with noise substitution (their noise comes
// from one generator). FFmpeg's encoder at a low rate substitutes noise in many packets; mono
// and stereo cut their blocks after different numbers of packets. A stretch its helper cannot
// decode (here: a packet to replay it cannot find) leaves the caller's decoder to go on alone, with
// the same result. Without the replay the noise differs, which nothing in the stream's timing
// shows: the replay is what keeps the stretches exact.
TEST(DecodeAhead, DecodesAnAacTrackInStretchesAsInOnePiece) {
  const lumetra::test::TemporaryFolder dir("lumetra-decode-ahead-stretches");
  struct Case {
    const char* name;
    const char* options;
    enum { Replay, NoReplay, Unusable } replay;
  };
  const Case cases[] = {
      {"noisy.m4a", "-ac 2 -c:a aac -b:a 64k", Case::Replay},
      {"dense.m4a", "-ac 2 -c:a aac -b:a 256k", Case::Replay},
      {"mono.m4a", "-ac 1 -c:a aac -b:a 96k", Case::Replay},
      {"unreplayed.m4a", "-ac 2 -c:a aac -b:a 64k", Case::NoReplay},
      {"refused.m4a", "-ac 2 -c:a aac -b:a 64k", Case::Unusable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / c.name;
    encode_noise(file, 40, 5, ",lowpass=f=9000", c.options);
    const auto layout = media::read_aac_file_layout(file);
    ASSERT_TRUE(layout.has_value());
    Stretches stretches{.replay_offsets = media::aac_noise_unit_offsets(*layout), .helpers = 3};
    EXPECT_GT(stretches.replay_offsets.size(), 0u);
    if (c.replay == Case::NoReplay) {
      stretches.replay_offsets.clear();
    } else if (c.replay == Case::Unusable) {
      // An offset where no packet starts.
      stretches.replay_offsets.insert(stretches.replay_offsets.begin(),
                                      layout->units.front().offset + 1);
    }

    const Chunks direct = decode_directly(file);
    Chunks ahead;
    auto decoder = media::AudioStreamDecoder::open(file);
    ASSERT_TRUE(decoder.has_value());
    std::vector<std::size_t> block_sizes;
    std::size_t taken = 0;
    {
      DecodeAhead blocks(*decoder, file, &stretches);
      while (auto block = blocks.next()) {
        block_sizes.push_back(block->samples.size());
        ahead.sizes.insert(ahead.sizes.end(), block->chunks.begin(), block->chunks.end());
        ahead.samples.insert(ahead.samples.end(), block->samples.begin(), block->samples.end());
        blocks.recycle(std::move(*block));
      }
      EXPECT_FALSE(blocks.error().has_value());
      taken = blocks.stretches_taken();
    }
    EXPECT_EQ(ahead.sizes, direct.sizes);
    if (c.replay == Case::NoReplay) {
      EXPECT_GE(taken, DecodeAhead::kMinStretches);
      EXPECT_FALSE(ahead.samples == direct.samples);
      continue;
    }
    if (c.replay == Case::Replay) {
      EXPECT_GE(taken, DecodeAhead::kMinStretches);
    } else {
      EXPECT_EQ(taken, 0u);
    }
    EXPECT_TRUE(ahead.samples == direct.samples);
    ASSERT_GT(block_sizes.size(), 2u);
    block_sizes.pop_back();
    for (const std::size_t size : block_sizes) {
      EXPECT_GE(size, DecodeAhead::kBlockSamples);
    }
  }
}

// A caller may give up at any block, in the middle of a stretch or before the first: the
// helpers stop and the object goes away without waiting for the end of the track.
TEST(DecodeAhead, StopsItsStretchHelpersWhenGivenUp) {
  const lumetra::test::TemporaryFolder dir("lumetra-decode-ahead-given-up");
  const fs::path file = dir.path() / "long.m4a";
  encode_noise(file, 60, 9, "", "-ac 2 -c:a aac -b:a 128k");
  const auto layout = media::read_aac_file_layout(file);
  ASSERT_TRUE(layout.has_value());
  const Stretches stretches{.replay_offsets = media::aac_noise_unit_offsets(*layout), .helpers = 2};
  for (const std::size_t taken : {0u, 1u, 2u, 20u, 70u}) {
    SCOPED_TRACE(taken);
    auto decoder = media::AudioStreamDecoder::open(file);
    ASSERT_TRUE(decoder.has_value());
    DecodeAhead blocks(*decoder, file, &stretches);
    for (std::size_t i = 0; i < taken; ++i) {
      auto block = blocks.next();
      ASSERT_TRUE(block.has_value());
      blocks.recycle(std::move(*block));
    }
  }
}

}  // namespace
}  // namespace lumetra::analyzer
