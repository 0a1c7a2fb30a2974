/*
 * Writes a span of float samples to a WAV file in one call. Cancellation, format and header limits
 * are checked first, so a refused request leaves `path` untouched; only then does a WavFileWriter
 * create the file, take the samples block by block and write the final sizes.
 */
#include "media-io/wav_writer.hpp"

#include <fmt/format.h>

#include "wav_file_writer.hpp"

namespace lumetra::media {

std::expected<void, MediaIoError> write_wav_with_format_cancellable(
    const std::filesystem::path& path, std::span<const float> samples, std::uint16_t channels,
    std::uint32_t sample_rate, std::uint16_t bits_per_sample, bool is_float,
    const core::CancellationFlag* cancel) {
  if (core::is_cancelled(cancel)) {
    return std::unexpected(MediaIoError::cancelled());
  }
  if (!is_direct_wav_format(bits_per_sample, is_float)) {
    return std::unexpected(MediaIoError::unsupported(
        fmt::format("WAV format {}-bit (float={}) not supported for direct WAV write",
                    bits_per_sample, is_float)));
  }
  const WavLayout layout{channels, sample_rate, bits_per_sample, is_float};
  // Refused before the file exists, so an impossible header is never written.
  if (std::string problem = wav_layout_problem(layout, samples.size()); !problem.empty()) {
    return std::unexpected(MediaIoError::wav(std::move(problem)));
  }
  // Truncates whatever is at `path`, so from here on a failure or a cancellation no longer leaves
  // the old content in place.
  auto writer = WavFileWriter::create(path, layout);
  if (!writer) {
    return std::unexpected(writer.error());
  }
  // The step equals the writer's block buffer, so a cancellation is noticed within one block.
  // Empty input skips the loop and gives a file with a header and no samples.
  for (std::size_t offset = 0; offset < samples.size(); offset += kWavWriteBlockSamples) {
    if (core::is_cancelled(cancel)) {
      // The cancellation is the answer; a header problem while finishing does not change it.
      (void)writer->finish();
      return std::unexpected(MediaIoError::cancelled());
    }
    const std::size_t count = std::min(kWavWriteBlockSamples, samples.size() - offset);
    // The writer's destructor still trims to whole frames and writes the sizes, while the caller
    // gets this first error.
    if (auto written = writer->write(samples.subspan(offset, count)); !written) {
      return written;
    }
  }
  // Left to the destructor, an error in the final sizes or the close would be lost.
  return writer->finish();
}

std::expected<void, MediaIoError> write_wav_pcm_cancellable(const std::filesystem::path& path,
                                                            std::span<const float> samples,
                                                            std::uint16_t channels,
                                                            std::uint32_t sample_rate,
                                                            std::uint16_t bits_per_sample,
                                                            const core::CancellationFlag* cancel) {
  return write_wav_with_format_cancellable(path, samples, channels, sample_rate, bits_per_sample,
                                           false, cancel);
}

}  // namespace lumetra::media
