// Audio handed from a producer to a writer block by block, so that no side holds a whole track.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>

#include "media-io/error.hpp"

namespace lumetra::media {

// Takes the next block of the output (interleaved float32, full scale ±1.0; a frame may span two
// blocks). An error ends the output: the producer stops and returns it unchanged.
using SampleSink = std::function<std::expected<void, MediaIoError>(std::span<const float> block)>;

// Produces the whole output once, from its first sample, into `sink`, on the caller's thread.
// A writer may call it again to start the output over (another encoder attempt); every call
// must produce the same samples.
using SampleProducer = std::function<std::expected<void, MediaIoError>(const SampleSink& sink)>;

// A producer of the samples of `samples`, which must outlive it.
SampleProducer produce_samples(std::span<const float> samples);

// How an encoder lays out what it is given, as a decoder that trims nothing plays it: `delay`
// frames before the first one given (the encoder's own and the decoder's), and an end on a whole
// coded frame of `frame` frames after at least `padding` frames of padding (the stream is
// ceil(E / frame) × frame + padding frames long for E frames given).
struct EncoderLayout {
  std::uint64_t delay = 0;
  std::uint64_t frame = 1;
  std::uint64_t padding = 0;

  bool operator==(const EncoderLayout&) const = default;
};

// LAME's layout at `sample_rate`: 576 frames of encoder delay and 529 of decoder delay, 1152
// frames per MPEG-1 frame (from 32 kHz up) or 576 per MPEG-2 frame, 1152 of padding.
EncoderLayout lame_layout(std::uint32_t sample_rate);

// FFmpeg's own AAC encoder: one coded frame of priming, 1024 frames each.
inline constexpr EncoderLayout kFfmpegAacLayout{.delay = 1024, .frame = 1024, .padding = 1024};

// What `inner` gives, shaped so that an encoder of `layout` writing a stream without gapless
// information (an MP3 without a Xing/Info frame, raw AAC) from a source without it either gives
// what the source gives in a decoder that trims nothing: the first `delay` frames are left out
// (the encoder's delay takes their place), and so are the last few the output has no room for,
// so that it is not longer than its source. A source shorter than the delay gives no audio.
SampleProducer shaped_for_untrimmed_decoding(SampleProducer inner, std::uint16_t channels,
                                             EncoderLayout layout);

}  // namespace lumetra::media
