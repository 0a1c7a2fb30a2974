// Audio handed from a producer to a writer block by block, so that no side holds a whole track.
#pragma once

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

}  // namespace lumetra::media
