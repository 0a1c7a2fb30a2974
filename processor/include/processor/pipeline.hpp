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
#include <system_error>
#include <vector>

#include "analyzer/analyze.hpp"
#include "audio-core/cancellation.hpp"
#include "audio-core/records.hpp"
#include "media-io/encode_hooks.hpp"
#include "metadata/metadata.hpp"
#include "processor/error.hpp"
#include "processor/limiter.hpp"

namespace lumetra::processor {

namespace detail {
class GainFile;
}

// The steps of one run that report how far they are.
enum class ProcessingStage {
  Writing,    // the output is written: the source decoded, gained and encoded block by block
  Decoding,   // the source is decoded only to count its frames (the MP3 frame gain)
  Verifying,  // the written output is decoded and measured
};

// Optional observation and substitution points of one run; an empty member is skipped. Every
// callback runs on the caller's thread, inside the call.
struct ProcessingHooks {
  // Replaces the tag reading of the source file during verification.
  std::function<std::expected<core::MetadataSummary, metadata::MetadataError>(
      const std::filesystem::path& source_path)>
      read_source_metadata;
  // The temporary output's path, as soon as the (empty) file exists.
  std::function<void(const std::filesystem::path& temporary_path)> on_temp_file;
  // The gain stage of either branch starts.
  std::function<void()> on_gain_stage;
  // After each decoded source chunk: chunks and samples (not frames) decoded so far in this
  // pass over the source (a rewrite of the output decodes the source again, counting afresh).
  std::function<void(std::uint64_t chunks, std::uint64_t samples)> on_decode_progress;
  // How far the run is: the stage and the fraction of it done (0 to 1), when the stage starts
  // and after each decoded block; nullopt when the length is not known. A rewrite of the
  // output starts Writing again.
  std::function<void(ProcessingStage stage, std::optional<double> fraction)> on_stage_progress;
  // Handed to the external encoder; called after each block fed to it.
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
  // "CODEC_OVERSHOOT_COMPENSATED:<dB>dB" when a lossy re-encode was written again quieter,
  // "CODEC_OVERSHOOT_LOWERED_IN_PLACES:<dB>dB" (the most anywhere) when only where it went over,
  // and a note when the limiter held a limited output short of the target.
  std::vector<std::string> warnings = {};
  // Largest gain reduction of the limiter in dB (positive = reduction); 0 when it did not run.
  double max_gain_reduction_db = 0.0;
  bool limiter_engaged = false;
  // Passes of the limiter over the source, over every write; 0 when it did not run.
  int limiter_passes = 0;
};

// What one write of the output does to the gained source: nothing, a uniform scale (the
// compensation of a lossy re-encode) or the limiter's gains, taken by an earlier pass over the
// track and kept in a file, with its safety scale. A write runs start(), shape() for every gained
// block of the track in order, then finish(); a shaper may be started again for another write of
// the same track (each start begins afresh).
class OutputShaper {
 public:
  static OutputShaper unchanged();
  static OutputShaper scaled(float scale);
  // Frame i of the output is gains[i] · gained[i] (per channel, an f32 product), multiplied by
  // `safety_scale` when that is below 1: TruePeakLimiter::process_block_gains and safety_scale().
  // `gains` must outlive the shaper.
  static OutputShaper limited(std::uint16_t channels, detail::GainFile& gains, float safety_scale);

  void start();
  // The output samples for the next block of gained whole frames: `gained` itself, or a view
  // into the shaper's own buffer valid until the next call. Allocates only while blocks grow.
  // Fails only when the limiter's gains cannot be read.
  std::expected<std::span<const float>, std::error_code> shape(std::span<const float> gained);

 private:
  OutputShaper() = default;

  float scale_ = 1.0f;  // of a scaled shaper, or the limiter's safety scale
  std::uint16_t channels_ = 0;
  detail::GainFile* gains_ = nullptr;
  std::vector<float> frame_gains_;
  std::vector<float> buffer_;
};

// Takes one block of gained whole frames; an error (of the file keeping the limiter's gains)
// ends the pass.
using GainedBlockSink = std::function<std::error_code(std::span<const float> gained)>;

// Reads the whole gained source once, block by block in order, into `take`, writing nothing:
// the pass in which the limiter finds its gains.
using ScanSource = std::function<std::expected<void, ProcessorError>(const GainedBlockSink& take)>;

// Writes the whole output once: the gained source, block by block through `shaper`, into the
// output file. Called again for every rewrite, with another shaper.
using WriteOutput = std::function<std::expected<void, ProcessorError>(OutputShaper& shaper)>;

// Measures the output last written, with the fine reading of its inter-sample peak (when taken).
using MeasureOutput = std::function<std::expected<analyzer::MeasuredFile, ProcessorError>()>;

// Carries out `plan` for `source_path` and returns the verification of the committed output at
// `plan.destination_path`. `cancel` may be null (never cancelled); it is read at fixed points
// between steps and inside decoding, limiting, writing and measuring. Blocks for the whole run:
// call it on a worker thread. Calls on different threads share nothing but the flag.
//
// Memory: the audio goes from the decoder through the gain (and the limiter) to the writer in
// blocks; nothing holds the whole track. A limited output reads the source twice: once for the
// limiter, which keeps its per-frame gains (4 bytes a frame) in an unnamed file beside the
// output, once for the write. Every rewrite (the overshoot recovery, another encoder attempt)
// decodes the source again; the output is decoded once, for its measurement and its frame
// count together.
std::expected<core::OutputVerification, ProcessorError> process_track(
    const core::ProcessingPlan& plan, const std::filesystem::path& source_path,
    const core::CancellationFlag* cancel);

// process_track with optional hooks.
std::expected<core::OutputVerification, ProcessorError> process_track_with_hooks(
    const core::ProcessingPlan& plan, const std::filesystem::path& source_path,
    const core::CancellationFlag* cancel, const ProcessingHooks& hooks);

// process_track for a destination that may hold an earlier output: a file there whose
// fingerprint is `replaced_output_fingerprint` is replaced, atomically by rename, once the new
// output has passed verification; any other file there fails with DestinationExists and is left
// as it was. Without a file there it is process_track_with_hooks.
std::expected<core::OutputVerification, ProcessorError> process_track_replacing(
    const core::ProcessingPlan& plan, const std::filesystem::path& source_path,
    const core::CancellationFlag* cancel, const std::string& replaced_output_fingerprint,
    const ProcessingHooks& hooks = {});

// Peaks region by region (1024 frames from the track's start, linear): of the samples last handed
// to a lossy encoder and of the 4x reading of the output decoded back, kept up to date by the
// write and the measurement.
struct RegionPeakReadings {
  const std::vector<float>* written = nullptr;
  const std::vector<float>* decoded = nullptr;
};

// Writes the output through `write_output`, with the limiter where the plan asks for it
// (MatchTarget with a requested gain above the gain achievable without limiting, or a predicted
// true peak above the ceiling less `codec_margin_db` for a lossy re-encode): the limiter reads
// the track through `scan_source`, keeping its per-frame gains in a file in `gain_folder`
// (unnamed, gone when the call returns), measuring the limited output's DJ representative
// loudness and passing over the track again with more gain before it until that loudness lies
// within 0.1 LU of the target (or more gain cannot help); then the one write applies the last
// pass's gains with its safety scale. A lossy re-encode is limited under the ceiling less
// `codec_margin_db`, or, unlimited, has its gain lowered so that its predicted true peak stays
// that far under it. Except for a lossy re-encode, each pass also takes the fine reading of the
// limited samples, and the write scales an output that would peak above the ceiling between the
// 4x points to land 0.01 dB under it by that reading. Then it measures the output through
// `measure_output` and fails when the measured true peak is missing or above the ceiling +
// 0.05 dB. A lossy re-encode above the ceiling by its 4x reading, and any output whose fine
// reading lies above the ceiling, is written again up to twice, each time with more compensation
// (limiter ceiling or uniform gain lowered by the larger excess of the two readings plus a
// margin), never more than 4.0 dB in total; a fine reading still above the ceiling then fails
// like the 4x one. A MatchTarget re-encode given `regions` lowers the limiter's ceiling instead
// only in the regions the encoder pushed near or over the ceiling, by what it added there (at most
// 4.0 dB), and is written again up to four times; only when no region can be lowered further is
// the whole output compensated. A limited output that ends short of the target carries a note
// saying what held it.
std::expected<WriteOutcome, ProcessorError> write_and_analyze_with_overshoot_recovery(
    const core::ProcessingPlan& plan, std::uint16_t channels, std::uint32_t sample_rate,
    double codec_margin_db, const core::CancellationFlag* cancel,
    const std::filesystem::path& gain_folder, const ScanSource& scan_source,
    const WriteOutput& write_output, const MeasureOutput& measure_output,
    RegionPeakReadings regions = {});

// VerificationFailed naming the measured true peak and the ceiling (dBTP, two decimals), or
// saying the measurement was missing when `measured_true_peak_dbtp` is not finite.
ProcessorError true_peak_failure_error(double measured_true_peak_dbtp, double ceiling_dbtp);

}  // namespace lumetra::processor
