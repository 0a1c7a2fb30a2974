// The decoding passes of one run, with their progress: over the source, block by block, and over
// the written output for its measurement. Private to the processor.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "analyzer/analyze.hpp"
#include "audio-core/cancellation.hpp"
#include "media-io/decoder.hpp"
#include "media-io/error.hpp"
#include "processor/error.hpp"
#include "processor/pipeline.hpp"

namespace lumetra::processor::detail {

// The source's decoders: the first pass takes the one prepare() opened, every later pass (a
// rewrite of the output) opens the source again.
class SourceDecoders {
 public:
  SourceDecoders(const std::filesystem::path& source_path, media::AudioStreamDecoder first)
      : source_path_(source_path), first_(std::move(first)) {}

  std::expected<media::AudioStreamDecoder, media::MediaIoError> next() {
    if (first_) {
      media::AudioStreamDecoder decoder = std::move(*first_);
      first_.reset();
      return decoder;
    }
    return media::AudioStreamDecoder::open(source_path_);
  }

 private:
  const std::filesystem::path& source_path_;
  std::optional<media::AudioStreamDecoder> first_;
};

// Tells the stage hook that `stage` has `done` of `total` samples behind it.
void report_stage(const ProcessingHooks& hooks, ProcessingStage stage, std::uint64_t done,
                  std::optional<std::uint64_t> total);

// Pulls every chunk of the source from `decoder` (an AudioStreamDecoder or a ThreadedDecoder);
// `on_chunk` takes each one, then the progress hooks run (for `stage`, out of
// `expected_samples`) and the cancel flag is read. Returns the samples decoded.
template <class Decoder, class OnChunk>
std::expected<std::uint64_t, media::MediaIoError> decode_source_blocks(
    Decoder& decoder, const core::CancellationFlag* cancel, const ProcessingHooks& hooks,
    ProcessingStage stage, std::optional<std::uint64_t> expected_samples, OnChunk&& on_chunk) {
  report_stage(hooks, stage, 0, expected_samples);
  std::vector<float> chunk;
  std::uint64_t chunks = 0;
  std::uint64_t samples = 0;
  for (;;) {
    auto more = decoder.next_chunk(chunk);
    if (!more) {
      return std::unexpected(std::move(more.error()));
    }
    if (!*more) {
      return samples;
    }
    if (auto taken = on_chunk(std::span<const float>(chunk)); !taken) {
      return std::unexpected(std::move(taken.error()));
    }
    ++chunks;
    samples += chunk.size();
    if (hooks.on_decode_progress) {
      hooks.on_decode_progress(chunks, samples);
    }
    report_stage(hooks, stage, samples, expected_samples);
    if (core::is_cancelled(cancel)) {
      return std::unexpected(media::MediaIoError::cancelled());
    }
  }
}

// The written output's measurement, its frame count, what its decoding skipped and the fine
// reading of its inter-sample peak against `ceiling_dbtp`, from one decoding of it. Its
// progress goes to the stage hook as Verifying, out of `expected_samples`.
std::expected<analyzer::MeasuredFile, ProcessorError> measure_output(
    const std::filesystem::path& path, double ceiling_dbtp, const core::CancellationFlag* cancel,
    const ProcessingHooks& hooks, std::uint64_t expected_samples);

}  // namespace lumetra::processor::detail
