// The one measuring entry point, for source files and written outputs alike.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "analyzer/error.hpp"
#include "audio-core/cancellation.hpp"
#include "audio-core/records.hpp"

namespace lumetra::analyzer {

// Decodes the first audio track of `path` chunk by chunk through one AudioAnalyzer and returns
// its result, with the file's fingerprint as `sourceFingerprint`. Decoding runs one step ahead
// on a helper thread of the call (a few 64 Ki-sample blocks in flight) while the caller's thread
// measures; calls on different threads share nothing but the flag.
//
// `cancel` may be null (never cancelled). It is read before any work and after each decoded
// block; a raised flag ends the call with Cancelled, and a chunk already handed to the meter
// is measured to its end first. Errors: MediaIo (the file cannot be opened or decoded, checked
// before the fingerprint is read), Io (the fingerprint cannot be read), AnalysisFailed (the
// stream reports 0 channels or a rate of 0 Hz), Cancelled.
std::expected<core::AnalysisResult, AnalyzerError> analyze_file_cancellable(
    const std::filesystem::path& path, const core::CancellationFlag* cancel);

// How far below a ceiling the fine reading of an output starts to reconstruct at 16x (dB).
inline constexpr double kFineCheckBelowCeilingDb = 1.0;

// A written output measured: its analysis, and the fine (16x) reading of its inter-sample peak
// in dBTP, absent for pure silence. The fine reading is exact wherever the output comes within
// kFineCheckBelowCeilingDb of the ceiling; further below, it is the 4x reading of the checker
// (fine_peak.hpp), which is all a ceiling check needs.
struct OutputAnalysis {
  core::AnalysisResult analysis;
  std::optional<double> fine_true_peak_dbtp;
};

// analyze_file_cancellable with the fine reading taken in the same pass, on the caller's thread.
std::expected<OutputAnalysis, AnalyzerError> analyze_output_cancellable(
    const std::filesystem::path& path, const core::CancellationFlag* cancel, double ceiling_dbtp);

}  // namespace lumetra::analyzer
