// How far a written output lies above the true-peak ceiling, and the bounds of writing it again
// quieter; write_and_analyze_with_overshoot_recovery (processor/pipeline.hpp) carries that out.
// Private to the processor.
#pragma once

#include <optional>

#include "media-io/probe.hpp"

namespace lumetra::processor::detail {

// How far the measured true peak may lie above the ceiling (dB): the measurement's rounding
// and the requantisation of the written samples.
inline constexpr double kCeilingToleranceDb = 0.05;
// How far (LU) a MatchTarget re-encode's decoded DJ loudness may lie from the target before it is
// written again with the target moved by the miss.
inline constexpr double kEncodedLoudnessToleranceLu = 0.15;
// Overshoot recovery of lossy re-encodes: rewrites after the first write.
inline constexpr int kMaxRecoveryAttempts = 2;
// How far under the ceiling a limited output's fine reading is placed when its samples are
// written as they are (dB): room for their rounding to the output's integers.
inline constexpr double kFineLandingMarginDb = 0.01;

// How far under the ceiling (dB) the samples given to a lossy encoder are kept, for the peaks the
// encoder adds of its own: more for MP3 than for AAC, more at lower bit rates (the encoder's
// bit rate follows the source's; an unknown one is encoded at the highest).
double codec_margin_db(const media::SourceEncoding& source);

// How far (dB) a written output lies above what the ceiling allows, by the larger of its two
// readings; 0 or less when it is within. The 4x reading counts only for a lossy re-encode: other
// paths are exact by the 4x meter. The fine reading counts for
// every path, against the ceiling itself.
double overshoot_db(double true_peak, std::optional<double> fine_true_peak, double ceiling,
                    bool lossy);

}  // namespace lumetra::processor::detail
