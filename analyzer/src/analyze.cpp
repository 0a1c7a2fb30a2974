/*
 * Measures one audio file in a single decoding pass. The decoder's blocks arrive through
 * `DecodeAhead` and go in order to the loudness meter, then to the optional fine peak reading and
 * the caller's callbacks, while another thread reads the fingerprint. The two paths meet after the
 * last block: the fingerprint thread is joined and both results are checked before the meter is
 * finalized.
 */
#include "analyzer/analyze.hpp"

#include <cmath>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include "analyzer/decode_ahead.hpp"
#include "analyzer/fine_peak_thread.hpp"
#include "analyzer/loudness_meter.hpp"
#include "media-io/decoder.hpp"
#include "media-io/probe.hpp"

namespace lumetra::analyzer {

std::expected<core::AnalysisResult, AnalyzerError> analyze_file_cancellable(
    const std::filesystem::path& path, const core::CancellationFlag* cancel) {
  // Runs the full measurement without the optional readings and callbacks and keeps its analysis
  // alone; an error passes through unchanged.
  auto measured = measure_file_cancellable(path, cancel);
  if (!measured) {
    return std::unexpected(std::move(measured.error()));
  }
  return std::move(measured->analysis);
}

std::expected<MeasuredFile, AnalyzerError> measure_file_cancellable(
    const std::filesystem::path& path, const core::CancellationFlag* cancel,
    std::optional<double> fine_ceiling_dbtp, const MeasureProgress& on_progress,
    const MeasuredBlocks& on_block, const Stretches* stretches) {
  if (core::is_cancelled(cancel)) {
    return std::unexpected(AnalyzerError{AnalyzerError::Cancelled{}});
  }
  auto decoder = media::AudioStreamDecoder::open(path);
  if (!decoder) {
    return std::unexpected(AnalyzerError{AnalyzerError::MediaIo{std::move(decoder.error())}});
  }
  const std::uint32_t sample_rate = decoder->sample_rate();
  const std::uint16_t channels = decoder->channels();
  // Must come before the measuring: `channels` divides the sample count at the end.
  if (channels == 0) {
    return std::unexpected(
        AnalyzerError{AnalyzerError::AnalysisFailed{"the audio stream has no channels"}});
  }
  if (sample_rate == 0) {
    return std::unexpected(
        AnalyzerError{AnalyzerError::AnalysisFailed{"the audio stream has a sample rate of 0 Hz"}});
  }
  AudioAnalyzer meter(sample_rate, channels);
  // The fine reading takes every decoded block on a thread of its own while the meter reads it.
  std::optional<FinePeakThread> fine;
  if (fine_ceiling_dbtp) {
    // The threshold goes from decibels to linear amplitude: a difference of -20 dB gives
    // 10^(-20/20) = 0.1.
    fine.emplace(channels, std::pow(10.0, (*fine_ceiling_dbtp - kFineCheckBelowCeilingDb) / 20.0));
  }

  // The fingerprint is read on a thread of its own while the blocks are decoded and measured.
  std::optional<std::expected<std::string, std::error_code>> fingerprint;
  // Declared after `fingerprint`, which it writes through a reference, so an early return joins
  // the thread before that variable goes away. It gets the cancellation flag too, to end that wait
  // early.
  std::jthread fingerprinting([&fingerprint, &path, cancel] {
    try {
      fingerprint = media::compute_file_fingerprint(path, cancel);
    } catch (const std::bad_alloc&) {
      // Nothing may leave a thread: the failure is the call's.
      fingerprint = std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    }
  });
  DecodeAhead blocks(*decoder, path, stretches);

  std::uint64_t samples = 0;
  while (auto block = blocks.next()) {
    if (core::is_cancelled(cancel)) {
      return std::unexpected(AnalyzerError{AnalyzerError::Cancelled{}});
    }
    // Measured as one call whatever chunks it holds.
    if (!block->samples.empty()) {
      meter.process_interleaved(block->samples);
      samples += block->samples.size();
      if (fine) {
        fine->process_interleaved(block->samples);
      }
      if (on_block) {
        on_block(block->samples, channels);
      }
    }
    // Handed back only after the callbacks have read the samples. Without this the pool of free
    // blocks would run dry and `next()` would wait forever on a long track.
    blocks.recycle(std::move(*block));
    if (on_progress) {
      // Counts samples over all channels, not frames: one second of stereo at 48 kHz adds 96000.
      on_progress(samples);
    }
  }
  // Only after the join is `fingerprint` certain to be set and free to read here.
  fingerprinting.join();
  if (!*fingerprint) {
    // A flag raised while the fingerprint was being read is reported as a cancellation, not as an
    // I/O error.
    if (fingerprint->error() == std::errc::operation_canceled) {
      return std::unexpected(AnalyzerError{AnalyzerError::Cancelled{}});
    }
    return std::unexpected(AnalyzerError{AnalyzerError::Io{fingerprint->error()}});
  }
  // `next()` ends the loop in the same way for the stream's end and for a decoding error, so the
  // two are told apart here.
  if (auto error = blocks.error()) {
    return std::unexpected(AnalyzerError{AnalyzerError::MediaIo{std::move(*error)}});
  }
  MeasuredFile measured{.analysis = meter.finalize(**fingerprint),
                        .frames = samples / channels,
                        .sample_rate = sample_rate,
                        .skipped = decoder->skipped(),
                        .fine_true_peak_dbtp = std::nullopt};
  if (measured.skipped.packets > 0) {
    measured.analysis.warnings.push_back(
        media::skipped_audio_warning(measured.skipped, sample_rate));
  }
  if (fine) {
    fine->finish();
    // A peak of 0 has no logarithm, so digital silence leaves the value empty; a peak of 0.5 gives
    // about -6.02.
    if (const double peak = fine->peak(); peak > 0.0) {
      measured.fine_true_peak_dbtp = 20.0 * std::log10(peak);
    }
  }
  return measured;
}

}  // namespace lumetra::analyzer
