// The one measuring entry point, for source files and written outputs alike.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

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

// A measured file and the whole frames (samples / channels) decoded from it.
struct MeasuredFile {
  core::AnalysisResult analysis;
  std::uint64_t frames = 0;
};

// analyze_file_cancellable, counting the frames of the same decoding.
std::expected<MeasuredFile, AnalyzerError> measure_file_cancellable(
    const std::filesystem::path& path, const core::CancellationFlag* cancel);

}  // namespace lumetra::analyzer
