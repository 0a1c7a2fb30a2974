// The decoding passes of one run, with their progress: over the source, block by block, and over
// the written output for its measurement. Private to the processor.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "analyzer/analyze.hpp"
#include "analyzer/decode_ahead.hpp"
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

// Pulls every chunk of the source; `on_chunk` takes each one, then the progress hooks run (for
// `stage`, out of `expected_samples`) and the cancel flag is read. Returns the samples decoded.
// The decoder runs a few blocks ahead on a helper thread (analyzer::DecodeAhead; with
// `stretches`, in stretches of `path`, the decoder's file) while the caller's thread takes the
// chunks, each as the decoder cut it; `decoder` is the helper's until the call returns.
template <class OnChunk>
std::expected<std::uint64_t, media::MediaIoError> decode_source_blocks(
    media::AudioStreamDecoder& decoder, const core::CancellationFlag* cancel,
    const ProcessingHooks& hooks, ProcessingStage stage,
    std::optional<std::uint64_t> expected_samples, OnChunk&& on_chunk,
    const std::filesystem::path& path = {}, const analyzer::Stretches* stretches = nullptr) {
  report_stage(hooks, stage, 0, expected_samples);
  analyzer::DecodeAhead blocks(decoder, path, stretches);
  std::uint64_t chunks = 0;
  std::uint64_t samples = 0;
  while (auto block = blocks.next()) {
    std::span<const float> rest(block->samples);
    for (const std::size_t size : block->chunks) {
      const std::span<const float> chunk = rest.first(size);
      rest = rest.subspan(size);
      if (auto taken = on_chunk(chunk); !taken) {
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
    blocks.recycle(std::move(*block));
  }
  if (auto error = blocks.error()) {
    return std::unexpected(std::move(*error));
  }
  return samples;
}

// The written output's measurement, its frame count, what its decoding skipped and the fine
// reading of its inter-sample peak against `ceiling_dbtp`, from one decoding of it. Its
// progress goes to the stage hook as Verifying, out of `expected_samples`; `on_block` sees every
// decoded block; `stretches` as measure_file_cancellable's.
std::expected<analyzer::MeasuredFile, ProcessorError> measure_output(
    const std::filesystem::path& path, double ceiling_dbtp, const core::CancellationFlag* cancel,
    const ProcessingHooks& hooks, std::uint64_t expected_samples,
    const analyzer::MeasuredBlocks& on_block = {}, const analyzer::Stretches* stretches = nullptr);

// measure_output started on a helper thread, so that the caller can decode the source
// meanwhile. The hooks still run on the caller's thread only: the measurement's progress reaches
// them once the caller waits for it.
class OutputMeasurement {
 public:
  // Starts measuring `path`; `cancel` (may be null) ends it as it would end measure_output.
  // `on_block` runs on the helper thread, for every decoded block; `stretches` as
  // measure_file_cancellable's.
  OutputMeasurement(std::filesystem::path path, double ceiling_dbtp,
                    const core::CancellationFlag* cancel, analyzer::MeasuredBlocks on_block = {},
                    std::optional<analyzer::Stretches> stretches = std::nullopt);
  // A measurement not waited for is given up: stopped at its next block, then joined.
  ~OutputMeasurement();
  OutputMeasurement(const OutputMeasurement&) = delete;
  OutputMeasurement& operator=(const OutputMeasurement&) = delete;

  // The result, as measure_output's: reports Verifying from 0, then its progress out of
  // `expected_samples` as it comes, until the measurement ends. Called once.
  std::expected<analyzer::MeasuredFile, ProcessorError> wait(const ProcessingHooks& hooks,
                                                             std::uint64_t expected_samples);

 private:
  std::filesystem::path path_;
  const core::CancellationFlag* cancel_;
  analyzer::MeasuredBlocks on_block_;
  std::optional<analyzer::Stretches> stretches_;
  // Raised when the caller's flag is seen raised or the measurement is given up.
  core::CancellationFlag stop_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_:
  std::uint64_t samples_ = 0;
  std::optional<std::expected<analyzer::MeasuredFile, analyzer::AnalyzerError>> result_;
  std::jthread helper_;  // last: joined before the members it uses go away
};

}  // namespace lumetra::processor::detail
