/*
 * Decodes each encoded file twice, once chunk by chunk straight from the decoder and once through
 * DecodeAhead, and compares the two records. Chunk sizes, samples and the count of skipped packets
 * must all agree. The blocks themselves are checked for their minimum size and for gathering
 * several chunks.
 */
#include "analyzer/decode_ahead.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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
    const std::string command =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
        "\"anoisesrc=d=4:c=pink:r=44100:a=0.3:seed=3\" -ac 2 " +
        std::string(c.options) + " \"" + file.string() + "\"";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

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
      // Reads from `again`, which must outlive it; the scope ends before that decoder's skip count
      // is read.
      DecodeAhead blocks(*again);
      while (auto block = blocks.next()) {
        std::size_t in_chunks = 0;
        for (const std::size_t size : block->chunks) {
          in_chunks += size;
        }
        // The chunk lengths must account for every sample, or a caller cutting the block by them
        // would drift.
        EXPECT_EQ(in_chunks, block->samples.size());
        block_sizes.push_back(block->samples.size());
        ahead.sizes.insert(ahead.sizes.end(), block->chunks.begin(), block->chunks.end());
        ahead.samples.insert(ahead.samples.end(), block->samples.begin(), block->samples.end());
        // Comes last in the pass because it moves the block away; its contents have been copied by
        // then.
        blocks.recycle(std::move(*block));
      }
      // The loop stops on an empty result, so this confirms that the stream ended rather than
      // failed.
      EXPECT_FALSE(blocks.error().has_value());
    }

    // For example, 3 blocks need at least 13 chunks.
    EXPECT_GT(direct.sizes.size(), 4u * block_sizes.size()) << "blocks gather several chunks";
    EXPECT_EQ(ahead.sizes, direct.sizes);
    EXPECT_EQ(ahead.samples, direct.samples);
    // Guards the pop_back below and leaves at least two full blocks to check.
    ASSERT_GT(block_sizes.size(), 2u);
    block_sizes.pop_back();
    for (const std::size_t size : block_sizes) {
      EXPECT_GE(size, DecodeAhead::kBlockSamples);
    }
    EXPECT_EQ(again->skipped().packets, decoder->skipped().packets);
  }
}

}  // namespace
}  // namespace lumetra::analyzer
