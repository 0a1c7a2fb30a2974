// The one measuring entry point, for source files and written outputs alike.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

#include "analyzer/decode_ahead.hpp"
#include "analyzer/error.hpp"
#include "audio-core/cancellation.hpp"
#include "audio-core/records.hpp"
#include "media-io/decoder.hpp"

namespace lumetra::analyzer {

// Decodes the first audio track of `path` chunk by chunk through one AudioAnalyzer and returns
// its result, with the file's fingerprint as `sourceFingerprint`. Decoding runs one step ahead
// on a helper thread of the call (a few 64 Ki-sample blocks in flight) while the caller's thread
// measures, and the fingerprint is read on another one meanwhile; calls on different threads
// share nothing but the flag.
//
// `cancel` may be null (never cancelled). It is read before any work and after each decoded
// block; a raised flag ends the call with Cancelled, and a chunk already handed to the meter
// is measured to its end first. Errors: MediaIo (the file cannot be opened or decoded, checked
// before the fingerprint is read), Io (the fingerprint cannot be read), AnalysisFailed (the
// stream reports 0 channels or a rate of 0 Hz), Cancelled.
std::expected<core::AnalysisResult, AnalyzerError> analyze_file_cancellable(
    const std::filesystem::path& path, const core::CancellationFlag* cancel);

// How far below a ceiling the fine reading of an output starts to reconstruct at 16x (dB): more
// than the 4x reading of hard-clipped material lies under its reconstruction.
inline constexpr double kFineCheckBelowCeilingDb = 2.0;

// A measured file and what the same decoding found: the whole frames (samples / channels), the
// packets lenient decoding skipped, and, when asked for with a ceiling, the fine (16x) reading of
// the inter-sample peak in dBTP (absent for pure silence). The fine reading is exact wherever the
// file comes within kFineCheckBelowCeilingDb of the ceiling; further below, it is the 4x reading of
// the checker (fine_peak.hpp), which is all a ceiling check needs.
struct MeasuredFile {
  core::AnalysisResult analysis;
  std::uint64_t frames = 0;
  std::uint32_t sample_rate = 0;
  media::SkippedAudio skipped;
  std::optional<double> fine_true_peak_dbtp;
};

// Samples (not frames) measured so far in one measuring call.
using MeasureProgress = std::function<void(std::uint64_t samples)>;
// Each decoded block as the meter reads it (interleaved samples of `channels`), in order; the
// span is valid only during the call.
using MeasuredBlocks = std::function<void(std::span<const float> samples, std::uint16_t channels)>;

// analyze_file_cancellable, counting the frames of the same decoding; with a ceiling, the fine
// reading is taken in the same pass, on a helper thread of its own (FinePeakThread). `on_block`
// and then `on_progress`, when given, run on the caller's thread after each measured block.
// With `stretches`, a long track is decoded in stretches on helpers of their own (DecodeAhead),
// measured as decoding it in one piece would be.
std::expected<MeasuredFile, AnalyzerError> measure_file_cancellable(
    const std::filesystem::path& path, const core::CancellationFlag* cancel,
    std::optional<double> fine_ceiling_dbtp = std::nullopt, const MeasureProgress& on_progress = {},
    const MeasuredBlocks& on_block = {}, const Stretches* stretches = nullptr);

}  // namespace lumetra::analyzer
