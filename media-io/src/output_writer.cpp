#include "media-io/output_writer.hpp"

#include "external_encode.hpp"
#include "media-io/wav_writer.hpp"
#include "output_paths.hpp"
#include "wav_file_writer.hpp"

namespace lumetra::media {
namespace {

struct WavFormat {
  std::uint16_t bits_per_sample;
  bool is_float;
};

// The WAV format that keeps the source's resolution: float stays float, integer depths go up
// to the next one we write (8 and 20 bits become 16, an unknown depth counts as 16).
WavFormat wav_format_for(const SourceEncoding& encoding) {
  if (encoding.is_float) {
    return {32, true};
  }
  const std::uint16_t depth = encoding.bit_depth.value_or(16);
  return {static_cast<std::uint16_t>(depth < 24 ? 16 : depth < 32 ? 24 : 32), false};
}

// Source chunks up to this size are placed in the output as it is written; larger ones are
// copied in afterwards.
constexpr std::size_t kHeldWavChunkBytes = 4u * 1024 * 1024;

// Writes the producer's samples as a WAV file in `format`, with `chunks` between its "fmt " and
// "data" chunks. When the samples turn out too many for the RIFF size with the chunks but not
// without them, the file is written again without them (the producer runs again): the result
// is then false, else true.
std::expected<bool, MediaIoError> write_wav_stream(const std::filesystem::path& path,
                                                   const SampleProducer& produce,
                                                   std::uint16_t channels,
                                                   std::uint32_t sample_rate, WavFormat format,
                                                   std::span<const unsigned char> chunks,
                                                   const core::CancellationFlag* cancel) {
  const WavLayout layout{channels, sample_rate, format.bits_per_sample, format.is_float};
  // Refused before the file exists, so an impossible header is never written.
  if (std::string problem = wav_layout_problem(layout, 0); !problem.empty()) {
    return std::unexpected(MediaIoError::wav(std::move(problem)));
  }
  std::uint64_t samples = 0;
  bool chunks_in_the_way = false;
  {
    auto writer = WavFileWriter::create(path, layout, chunks);
    if (!writer) {
      return std::unexpected(writer.error());
    }
    auto produced = produce([&](std::span<const float> block) {
      if (core::is_cancelled(cancel)) {
        return std::expected<void, MediaIoError>(std::unexpected(MediaIoError::cancelled()));
      }
      if (!chunks.empty() && !writer->has_room_for(block.size()) &&
          wav_layout_problem(layout, (samples + block.size()) / channels * channels).empty()) {
        chunks_in_the_way = true;
      }
      samples += block.size();
      return writer->write(block);
    });
    if (produced) {
      if (auto finished = writer->finish(); !finished) {
        return std::unexpected(std::move(finished.error()));
      }
      return true;
    }
    if (!chunks_in_the_way) {
      return std::unexpected(std::move(produced.error()));
    }
  }
  if (auto again = write_wav_stream(path, produce, channels, sample_rate, format, {}, cancel);
      !again) {
    return again;
  }
  return false;
}

}  // namespace

std::optional<StartedOutput> start_output(const std::filesystem::path& output_path,
                                          const std::filesystem::path& source_path,
                                          std::uint16_t channels, std::uint32_t sample_rate,
                                          const SourceEncoding& encoding,
                                          bool neutralize_replaygain) {
  const std::string extension = output_extension(output_path);
  if (!is_external_encoder_extension(extension)) {
    return std::nullopt;
  }
  return start_external_encoder(output_path, source_path, extension, channels, sample_rate,
                                encoding, neutralize_replaygain);
}

std::expected<WrittenOutput, MediaIoError> write_audio_stream_with_encoding_cancellable_with_hooks(
    const std::filesystem::path& output_path, const std::filesystem::path& source_path,
    const SampleProducer& produce, std::uint16_t channels, std::uint32_t sample_rate,
    const SourceEncoding& encoding, bool neutralize_replaygain,
    const core::CancellationFlag* cancel, const EncodeHooks& hooks) {
  return write_audio_stream_with_encoding_cancellable_with_hooks(
      std::nullopt, output_path, source_path, produce, channels, sample_rate, encoding,
      neutralize_replaygain, cancel, hooks);
}

std::expected<WrittenOutput, MediaIoError> write_audio_stream_with_encoding_cancellable_with_hooks(
    std::optional<StartedOutput> started, const std::filesystem::path& output_path,
    const std::filesystem::path& source_path, const SampleProducer& produce, std::uint16_t channels,
    std::uint32_t sample_rate, const SourceEncoding& encoding, bool neutralize_replaygain,
    const core::CancellationFlag* cancel, const EncodeHooks& hooks) {
  if (core::is_cancelled(cancel)) {
    return std::unexpected(MediaIoError::cancelled());
  }
  const std::string extension = output_extension(output_path);
  if (extension == "wav") {
    // The source's descriptive chunks, placed by the writer in the one write.
    WavMetadataChunks chunks;
    const bool from_source = source_available(source_path, output_path);
    if (from_source) {
      auto read = read_wav_metadata_chunks(source_path, output_path, kHeldWavChunkBytes,
                                           neutralize_replaygain);
      if (!read) {
        return std::unexpected(MediaIoError::io(read.error()));
      }
      chunks = std::move(*read);
    }
    auto written = write_wav_stream(output_path, produce, channels, sample_rate,
                                    wav_format_for(encoding), chunks.bytes, cancel);
    if (!written) {
      return std::unexpected(std::move(written.error()));
    }
    if (from_source && !chunks.held) {
      if (auto preserved =
              preserve_wav_metadata_chunks(source_path, output_path, neutralize_replaygain);
          !preserved) {
        return std::unexpected(MediaIoError::io(preserved.error()));
      }
    }
    return WrittenOutput{};
  }
  if (is_external_encoder_extension(extension)) {
    return write_with_external_encoder(output_path, source_path, extension, produce, channels,
                                       sample_rate, encoding, neutralize_replaygain, cancel, hooks,
                                       std::move(started));
  }
  return std::unexpected(
      MediaIoError::unsupported("Unsupported format for encoding: ." + extension));
}

std::expected<WrittenOutput, MediaIoError> write_audio_file_with_encoding_cancellable_with_hooks(
    const std::filesystem::path& output_path, const std::filesystem::path& source_path,
    std::span<const float> samples, std::uint16_t channels, std::uint32_t sample_rate,
    const SourceEncoding& encoding, bool neutralize_replaygain,
    const core::CancellationFlag* cancel, const EncodeHooks& hooks) {
  const std::string extension = output_extension(output_path);
  if (extension == "wav" && !core::is_cancelled(cancel)) {
    // The whole length is known: a WAV too large for its header is refused before any file.
    const WavFormat format = wav_format_for(encoding);
    const WavLayout layout{channels, sample_rate, format.bits_per_sample, format.is_float};
    if (std::string problem = wav_layout_problem(layout, samples.size()); !problem.empty()) {
      return std::unexpected(MediaIoError::wav(std::move(problem)));
    }
  }
  return write_audio_stream_with_encoding_cancellable_with_hooks(
      output_path, source_path, produce_samples(samples), channels, sample_rate, encoding,
      neutralize_replaygain, cancel, hooks);
}

}  // namespace lumetra::media
