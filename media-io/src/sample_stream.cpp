/*
 * Wraps samples already in memory as a producer that feeds a sink block by block and stops at its
 * first error.
 */
#include "media-io/sample_stream.hpp"

#include <algorithm>

#include "media-io/wav_writer.hpp"

namespace lumetra::media {

SampleProducer produce_samples(std::span<const float> samples) {
  // Captures only the view, so the samples must outlive the producer.
  return [samples](const SampleSink& sink) -> std::expected<void, MediaIoError> {
    for (std::size_t offset = 0; offset < samples.size(); offset += kWavWriteBlockSamples) {
      const std::size_t count = std::min(kWavWriteBlockSamples, samples.size() - offset);
      if (auto taken = sink(samples.subspan(offset, count)); !taken) {
        return taken;
      }
    }
    return {};
  };
}

}  // namespace lumetra::media
