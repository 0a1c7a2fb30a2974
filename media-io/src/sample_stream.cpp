#include "media-io/sample_stream.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "media-io/wav_writer.hpp"

namespace lumetra::media {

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

SampleProducer untagged_mp3_timeline(SampleProducer inner, std::uint16_t channels,
                                     std::uint32_t sample_rate) {
  return [inner = std::move(inner), channels,
          sample_rate](const SampleSink& sink) -> std::expected<void, MediaIoError> {
    const std::size_t width = std::max<std::size_t>(channels, 1);
    const std::uint64_t frame_size = sample_rate >= 32000 ? 1152 : 576;
    constexpr std::uint64_t kPadding = 1152;
    // Enough to hold back the end that may have to go: at most the padding and one frame.
    const std::size_t held_samples = static_cast<std::size_t>(kPadding + frame_size) * width;
    std::uint64_t seen = 0;  // samples from `inner`, the left-out start included
    std::uint64_t sent = 0;  // samples handed to `sink`
    std::vector<float> held;
    held.reserve(held_samples * 2);
    auto produced = inner([&](std::span<const float> block) -> std::expected<void, MediaIoError> {
      const std::uint64_t lead = kMp3CodecDelayFrames * width;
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
    const std::uint64_t total = seen / width;
    const std::uint64_t room = total < kPadding ? 0 : (total - kPadding) / frame_size * frame_size;
    const std::uint64_t keep =
        std::min(room, total - std::min(total, kMp3CodecDelayFrames)) * width;
    const std::size_t rest =
        static_cast<std::size_t>(std::min<std::uint64_t>(keep - std::min(keep, sent), held.size()));
    if (rest == 0) {
      return {};
    }
    return sink(std::span<const float>(held).first(rest));
  };
}

}  // namespace lumetra::media
