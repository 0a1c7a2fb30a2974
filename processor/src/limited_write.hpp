// One write of the output: unchanged or uniformly scaled, or through the true-peak limiter (passes
// over the source that keep the limiter's gains, then the write that applies them). Private to
// the processor.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>

#include "processor/error.hpp"
#include "processor/pipeline.hpp"

namespace lumetra::processor::detail {

// How close (LU) the limiter's passes bring the limited output's DJ representative loudness to
// the target before the output is written.
inline constexpr double kLoudnessToleranceLu = 0.1;
// The most passes of the limiter over the source for one write.
inline constexpr int kMaxLimiterPasses = 5;
// The most gain (dB) the passes add before the limiter to make up what it takes: past it, the
// limiter is at its maximum reduction and the shortfall stays.
inline constexpr double kMaxMakeupGainDb = 6.0;

// What the limiter did to the output last written.
struct Limiting {
  bool limited = false;
  double max_gain_reduction_db = 0.0;
  std::uint64_t gain_reduced_frames = 0;
  // Passes of the limiter over the source, and the gain added before it (dB) in the last one.
  int passes = 0;
  double makeup_gain_db = 0.0;
  // The DJ representative loudness (LUFS) of the samples written, as the last pass measured it;
  // absent when not measured.
  std::optional<double> loudness_lufs = std::nullopt;
  // Why the passes ended short of the target, when they did: more gain brought under
  // kMinMakeupYield LU per dB (`last_yield_lu_per_db`, what the last dB tried brought), the most
  // added gain was reached, or the most passes were run.
  enum class Held { No, Yield, MostGain, MostPasses };
  Held held = Held::No;
  double last_yield_lu_per_db = 0.0;
};

// The least loudness (LU) a dB of added gain must bring for the added gain to be kept.
inline constexpr double kMinMakeupYield = 0.1;

// Writes the output unchanged or scaled by `shaper`.
std::expected<Limiting, ProcessorError> write_unlimited(OutputShaper shaper,
                                                        const WriteOutput& write_output);

// The limiter's settings for one write.
struct LimitedWrite {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  // The limiter's ceiling (dBTP): the plan's, less any margin and compensation.
  double ceiling_dbtp = 0.0;
  // The output's samples are written as they are (every path but a lossy re-encode).
  bool exact_output = false;
  // When given, the DJ representative loudness (LUFS) the limited output is brought to.
  std::optional<double> target_lufs;
  // The gain (dB) added before the limiter in the first pass: a rewrite starts where the last
  // write ended.
  double start_makeup_db = 0.0;
  // The ceiling lowered region by region (TruePeakLimiter::set_ceiling_scales, regions of
  // kPeakRegionFrames): where a lossy encoder pushed the last output over the ceiling.
  std::span<const float> ceiling_scales = {};
  // A rewrite of an output the limiter held short of the target (and why, with the yield): more
  // gain was seen not to help, so one pass at start_makeup_db is run and the reason is kept.
  Limiting::Held held = Limiting::Held::No;
  double held_yield_lu_per_db = 0.0;
};

// Limits the track under `settings.ceiling_dbtp`: a pass over the source through the limiter,
// which keeps every frame's gain in a file, then one write applying those gains and the limiter's
// safety scale: the output process_cancellable would give, to the last bit, when the first pass
// already lands on the target. With a target, each pass also measures the limited output's DJ
// representative loudness, and while it lies more than kLoudnessToleranceLu from the target, the
// gain before the limiter is corrected (by the slope the passes so far show) and the pass runs
// again, up to kMaxLimiterPasses passes and kMaxMakeupGainDb of added gain; a pass that the last
// two show cannot bring the output near the target is not run, and Limiting::held says what held
// it. When the output's samples are written as they are, each pass also takes the fine reading of
// the limited samples, region by region: the next pass lowers its ceiling where that reading lies
// above the 4x one, and a reading of the last pass above the ceiling lowers the scale so that the
// written output lands just under it: no second write.
std::expected<Limiting, ProcessorError> write_limited(const LimitedWrite& settings,
                                                      const std::filesystem::path& gain_folder,
                                                      const ScanSource& scan_source,
                                                      const WriteOutput& write_output);

}  // namespace lumetra::processor::detail
