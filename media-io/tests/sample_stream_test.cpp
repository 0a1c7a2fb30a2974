#include "media-io/sample_stream.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <variant>
#include <vector>

namespace lumetra::media {
namespace {

// A stereo stream of `frames` frames whose samples count up (frame i holds 2i and 2i + 1),
// handed out in blocks of `block` samples, which need not hold whole frames.
SampleProducer counting_stream(std::uint64_t frames, std::size_t block) {
  return [frames, block](const SampleSink& sink) -> std::expected<void, MediaIoError> {
    std::vector<float> samples;
    for (std::uint64_t i = 0; i < frames * 2; i += block) {
      samples.clear();
      for (std::uint64_t j = i; j < std::min<std::uint64_t>(i + block, frames * 2); ++j) {
        samples.push_back(static_cast<float>(j));
      }
      if (auto taken = sink(samples); !taken) {
        return taken;
      }
    }
    return {};
  };
}

// The delay is left out at the start, and the end is cut so that the encoder's stream,
// ceil(E / frame) × frame + padding frames long, is no longer than its source.
TEST(ShapedForUntrimmedDecoding, LeavesOutTheDelayAndWhatTheEncoderHasNoRoomFor) {
  struct Case {
    const char* name;
    EncoderLayout layout;
    std::uint64_t frames;
    std::size_t block;
    std::uint64_t kept;  // frames handed on, from frame `layout.delay` on
  };
  const Case cases[] = {
      // An untagged MPEG-1 MP3 of 100 frames: LAME's 1105 in front, 47 frames cut at the end.
      {"MP3 whole frames", lame_layout(44100), 100 * 1152, 4096, 100 * 1152 - 1152},
      {"MP3 odd blocks", lame_layout(44100), 100 * 1152, 1001, 100 * 1152 - 1152},
      {"MPEG-2 MP3", lame_layout(22050), 200 * 576, 4096, 200 * 576 - 1152},
      // A damaged source ending inside a frame: the last whole frame before the padding.
      {"MP3 cut short", lame_layout(44100), 100 * 1152 - 300, 4096, 98 * 1152},
      {"raw AAC", kFfmpegAacLayout, 50 * 1024, 4096, 49 * 1024},
      {"shorter than the delay", lame_layout(44100), 1000, 4096, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> out;
    const auto produced = shaped_for_untrimmed_decoding(counting_stream(c.frames, c.block), 2,
                                                        c.layout)([&](std::span<const float> b) {
      out.insert(out.end(), b.begin(), b.end());
      return std::expected<void, MediaIoError>{};
    });
    ASSERT_TRUE(produced);
    ASSERT_EQ(out.size(), c.kept * 2);
    if (!out.empty()) {
      EXPECT_EQ(out.front(), static_cast<float>(c.layout.delay * 2));
      EXPECT_EQ(out.back(), static_cast<float>((c.layout.delay + c.kept) * 2 - 1));
    }
  }
}

TEST(ShapedForUntrimmedDecoding, ASinkErrorEndsTheStream) {
  int calls = 0;
  const auto produced =
      shaped_for_untrimmed_decoding(counting_stream(100000, 4096), 2, kFfmpegAacLayout)([&](auto) {
        ++calls;
        return std::expected<void, MediaIoError>{std::unexpected(MediaIoError::cancelled())};
      });
  ASSERT_FALSE(produced);
  EXPECT_TRUE(std::holds_alternative<MediaIoError::Cancelled>(produced.error().kind));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace lumetra::media
