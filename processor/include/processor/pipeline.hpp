// The per-track processing pipeline: carries out one ProcessingPlan for one source file,
// writes the result to a hidden temporary file beside the destination, measures and verifies
// that file, and commits it by a rename that never replaces an existing file.
//
// Samples are interleaved f32 at full scale ±1.0; a frame is one sample per channel. Gains and
// levels are in dB, loudness in LUFS, true peak in dBTP (all f64).
//
// The source file is only ever opened for reading. On every failure or cancellation before the
// commit, the temporary output is removed and the destination is left untouched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analyzer/analyze.hpp"
#include "audio-core/cancellation.hpp"
#include "audio-core/records.hpp"
#include "media-io/encode_hooks.hpp"
#include "metadata/metadata.hpp"
#include "processor/error.hpp"

namespace lumetra::processor {

// Optional observation and substitution points of one run; an empty member is skipped. Every
// callback except `encoder_progress` runs on the caller's thread, inside the call.
struct ProcessingHooks {
  // Replaces the tag reading of the source file during verification.
  std::function<std::expected<core::MetadataSummary, metadata::MetadataError>(
      const std::filesystem::path& source_path)>
      read_source_metadata;
  // The temporary output's path, as soon as the (empty) file exists.
  std::function<void(const std::filesystem::path& temporary_path)> on_temp_file;
  // The gain stage of either branch starts.
  std::function<void()> on_gain_stage;
  // After each decoded source chunk: chunks and samples (not frames) decoded so far.
  std::function<void(std::uint64_t chunks, std::uint64_t samples)> on_decode_progress;
  // Handed to the external encoder; runs on the encoder's writer thread.
  media::EncodeHooks encoder_progress;
  // Verification succeeded; called just before the last cancellation check and the rename.
  std::function<void()> before_commit;
};

// What writing and measuring one output produced.
struct WriteOutcome {
  // The measurement of the last output written.
  core::AnalysisResult analysis;
  // Its fine (16x) inter-sample peak in dBTP (analyzer/analyze.hpp); absent when not measured.
  std::optional<double> fine_true_peak_dbtp = std::nullopt;
  // "CODEC_OVERSHOOT_COMPENSATED:<dB>dB" when a lossy re-encode was written again quieter.
  std::vector<std::string> warnings = {};
  // Largest gain reduction of the limiter in dB (positive = reduction); 0 when it did not run.
  double max_gain_reduction_db = 0.0;
  bool limiter_engaged = false;
};

// Writes the given samples to the output and measures the written file (with the fine reading
// of its inter-sample peak, when taken).
using WriteAndMeasure = std::function<std::expected<analyzer::OutputAnalysis, ProcessorError>(
    std::span<const float> samples)>;

// Carries out `plan` for `source_path` and returns the verification of the committed output at
// `plan.destination_path`. `cancel` may be null (never cancelled); it is read at fixed points
// between steps and inside decoding, limiting, writing and measuring. Blocks for the whole run:
// call it on a worker thread. Calls on different threads share nothing but the flag.
//
// Memory: the whole gained track is held as f32 samples, plus a second buffer of the same size
// while the limiter or the overshoot compensation runs (and the encoder's own copy).
std::expected<core::OutputVerification, ProcessorError> process_track(
    const core::ProcessingPlan& plan, const std::filesystem::path& source_path,
    const core::CancellationFlag* cancel);

// process_track with optional hooks.
std::expected<core::OutputVerification, ProcessorError> process_track_with_hooks(
    const core::ProcessingPlan& plan, const std::filesystem::path& source_path,
    const core::CancellationFlag* cancel, const ProcessingHooks& hooks);

// Runs the limiter where the plan asks for it (MatchTarget with a requested gain above the gain
// achievable without limiting), writes and measures the result through `write_and_measure`,
// and fails when the measured true peak is missing or above the ceiling + 0.05 dB. A lossy
// re-encode over that bound, and any output whose fine reading lies above the ceiling, is
// written again up to twice, each time with more compensation (limiter ceiling or uniform gain
// lowered by the larger excess of the two readings plus a margin), never more than 4.0 dB in
// total; a fine reading still above the ceiling then fails like the 4x one.
// `samples` are the gained interleaved samples; they are not changed.
std::expected<WriteOutcome, ProcessorError> write_and_analyze_with_overshoot_recovery(
    const core::ProcessingPlan& plan, std::span<const float> samples, std::uint16_t channels,
    std::uint32_t sample_rate, const core::CancellationFlag* cancel,
    const WriteAndMeasure& write_and_measure);

// VerificationFailed naming the measured true peak and the ceiling (dBTP, two decimals), or
// saying the measurement was missing when `measured_true_peak_dbtp` is not finite.
ProcessorError true_peak_failure_error(double measured_true_peak_dbtp, double ceiling_dbtp);

}  // namespace lumetra::processor
