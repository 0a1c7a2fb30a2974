/*
 * Wraps sample sources as producers: functions that push blocks of interleaved floats into a sink
 * and stop at the sink's first error. One producer cuts a span into blocks; the other wraps a
 * producer, leaves out its start and shortens its end by a given encoder layout. The length to
 * keep follows from the total, known only when the inner producer has finished, so the newest
 * samples wait in a buffer until then.
 */
#include "media-io/sample_stream.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "media-io/wav_writer.hpp"

namespace lumetra::media {

// The producer holds the span, not a copy of the samples, so they must outlive it. With no samples
// the sink is never called.
SampleProducer produce_samples(std::span<const float> samples) {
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

EncoderLayout lame_layout(std::uint32_t sample_rate) {
  return {.delay = 1105, .frame = sample_rate >= 32000 ? 1152u : 576u, .padding = 1152};
}

SampleProducer shaped_for_untrimmed_decoding(SampleProducer inner, std::uint16_t channels,
                                             EncoderLayout layout) {
  return [inner = std::move(inner), channels,
          layout](const SampleSink& sink) -> std::expected<void, MediaIoError> {
    const std::size_t width = std::max<std::size_t>(channels, 1);
    const std::uint64_t frame = std::max<std::uint64_t>(layout.frame, 1);
    // Enough to hold back the end that may have to go: at most the padding and one frame.
    const std::size_t held_samples = static_cast<std::size_t>(layout.padding + frame) * width;
    std::uint64_t seen = 0;  // samples from `inner`, the left-out start included
    std::uint64_t sent = 0;  // samples handed to `sink`
    std::vector<float> held;
    held.reserve(held_samples * 2);
    auto produced = inner([&](std::span<const float> block) -> std::expected<void, MediaIoError> {
      const std::uint64_t lead = layout.delay * width;
      const std::uint64_t skip =
          seen >= lead ? 0 : std::min<std::uint64_t>(lead - seen, block.size());
      seen += block.size();
      block = block.subspan(static_cast<std::size_t>(skip));
      held.insert(held.end(), block.begin(), block.end());
      if (held.size() <= held_samples) {
        return {};
      }
      const std::size_t ready = held.size() - held_samples;
      if (auto taken = sink(std::span<const float>(held).first(ready)); !taken) {
        return taken;
      }
      sent += ready;
      held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(ready));
      return {};
    });
    if (!produced) {
      return produced;
    }
    // With one channel, lame_layout(44100) and 48000 samples seen, room is 46848 / 1152 = 40 whole
    // frames or 46080 samples, less than the 46895 left after the delay. 44591 were sent already,
    // so the first 1489 of the 2304 held ones follow and the rest are dropped.
    const std::uint64_t total = seen / width;
    const std::uint64_t room =
        total < layout.padding ? 0 : (total - layout.padding) / frame * frame;
    const std::uint64_t keep = std::min(room, total - std::min(total, layout.delay)) * width;
    const std::size_t rest =
        static_cast<std::size_t>(std::min<std::uint64_t>(keep - std::min(keep, sent), held.size()));
    if (rest == 0) {
      return {};
    }
    return sink(std::span<const float>(held).first(rest));
  };
}

}  // namespace lumetra::media
