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

// The frames an MP3 decoder that trims nothing plays in front of LAME's audio: LAME's encoder
// delay (576) and the decoder's own (529).
inline constexpr std::uint64_t kMp3CodecDelayFrames = 1105;

// What `inner` gives, shaped for LAME writing an MP3 without a Xing/Info frame from an MP3 source
// that has none either, so that both play alike in a decoder that trims nothing: the first
// kMp3CodecDelayFrames frames are left out (LAME's delay takes their place), and so are the last
// few the output has no room for: LAME ends a stream of E frames after ceil(E / frame) frames
// plus 1152 frames of padding, which must not make it longer than its source (frame = 1152
// frames per MPEG-1 frame from 32 kHz up, else 576). A source shorter than the delay gives no
// audio.
SampleProducer untagged_mp3_timeline(SampleProducer inner, std::uint16_t channels,
                                     std::uint32_t sample_rate);

}  // namespace lumetra::media
