#include "overshoot_recovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error_mapping.hpp"
#include "limited_write.hpp"
#include "processor/limiter.hpp"
#include "processor/pipeline.hpp"

namespace lumetra::processor {
namespace detail {

double codec_margin_db(const media::SourceEncoding& source) {
  const std::uint64_t kbps = source.bitrate_bps.value_or(0) / 1000;
  if (source.codec == "mp3") {
    return kbps == 0 || kbps >= 256 ? 0.3 : kbps >= 192 ? 0.5 : kbps >= 128 ? 0.8 : 1.0;
  }
  if (source.codec == "aac") {
    return kbps == 0 || kbps >= 256 ? 0.2 : kbps >= 192 ? 0.3 : kbps >= 128 ? 0.5 : 0.8;
  }
  return 0.5;
}

double overshoot_db(double true_peak, std::optional<double> fine_true_peak, double ceiling,
                    bool lossy) {
  double excess = lossy && true_peak > ceiling ? true_peak - ceiling : 0.0;
  if (fine_true_peak && *fine_true_peak > ceiling) {
    excess = std::max(excess, *fine_true_peak - ceiling);
  }
  return excess;
}

namespace {

namespace fs = std::filesystem;

// Overshoot recovery of lossy re-encodes: the smallest and the extra step of compensation, and
// the most compensation ever applied (all dB).
constexpr double kMinOvershootDb = 0.05;
constexpr double kCompensationMarginDb = 0.25;
constexpr double kMaxCompensationDb = 4.0;

// How far under the ceiling (dB) a region the encoder pushed near or over it is placed by the
// next write, by the 4x reading of the decoded output.
constexpr double kRegionLandingDb = 0.5;
// Rewrites after the first write when the ceiling is lowered region by region: an encoder's
// peaks move with every input it is given, so other places may need lowering the next time (a
// dense master at a low bit rate needs up to four rounds).
constexpr int kMaxRegionalAttempts = 4;

// Lowers the limiter's ceiling `scales` (relative to its ceiling `limiter_ceiling`, linear) in
// every region whose decoded peak lies above `allowed` (linear), and in the regions on either
// side (an encoder's frames overlap), so that the samples given to the encoder there peak lower by
// the decoded excess, never by more than kMaxCompensationDb. Returns the largest reduction the
// scales make (dB), 0 when no region could be lowered further.
double lower_regions(std::vector<float>& scales, const std::vector<float>& written,
                     const std::vector<float>& decoded, double limiter_ceiling, double allowed) {
  scales.resize(std::max({scales.size(), written.size(), decoded.size()}), 1.0f);
  const auto base = [&](std::size_t region) {
    const double limit = limiter_ceiling * scales[region];
    return region < written.size() ? std::min<double>(written[region], limit) : limit;
  };
  // Never deeper than the most compensation the whole output is ever given.
  const double deepest = std::pow(10.0, -kMaxCompensationDb / 20.0);
  bool lowered = false;
  std::vector<float> next = scales;
  for (std::size_t r = 0; r < decoded.size(); ++r) {
    if (!(decoded[r] > allowed)) {
      continue;
    }
    const double excess = decoded[r] / allowed;
    for (std::size_t q = r == 0 ? 0 : r - 1; q <= r + 1 && q < scales.size(); ++q) {
      if (const double peak = base(q); peak > 0.0) {
        const auto wanted = static_cast<float>(std::max(peak / excess / limiter_ceiling, deepest));
        if (wanted < next[q]) {
          next[q] = wanted;
          lowered = true;
        }
      }
    }
  }
  scales = std::move(next);
  return lowered
             ? -20.0 *
                   std::log10(static_cast<double>(*std::min_element(scales.begin(), scales.end())))
             : 0.0;
}

// Why a limited output ended short of the target, when the limiter's passes said so.
std::optional<std::string> held_note(const Limiting& limiting) {
  switch (limiting.held) {
    case Limiting::Held::Yield:
      return fmt::format(
          "Loudness held by the limiter: a further dB of gain into it added only {:.2f} LU",
          std::max(limiting.last_yield_lu_per_db, 0.0));
    case Limiting::Held::MostGain:
      return fmt::format(
          "Loudness held by the limiter: {:+.1f} dB of gain into it, the most it is given",
          kMaxMakeupGainDb);
    case Limiting::Held::MostPasses:
      return fmt::format("Loudness held by the limiter: stopped after {} passes",
                         kMaxLimiterPasses);
    case Limiting::Held::No:
      break;
  }
  return std::nullopt;
}

std::expected<WriteOutcome, ProcessorError> write_and_measure_with_recovery(
    const core::ProcessingPlan& plan, std::uint16_t channels, std::uint32_t sample_rate,
    double codec_margin_db, const core::CancellationFlag* cancel, const fs::path& gain_folder,
    const ScanSource& scan_source, const WriteOutput& write_output,
    const MeasureOutput& measure_output, RegionPeakReadings regions) {
  if (core::is_cancelled(cancel)) {
    return cancelled();
  }
  const double ceiling = plan.true_peak_ceiling_dbtp;
  const bool match_target = plan.mode == core::ProcessingMode::MatchTarget;
  const bool lossy = plan.selected_path == core::ProcessingPath::LossyReencode;
  // A lossy encoder adds peaks of its own: the samples it is given stay that far under the
  // ceiling.
  const double margin = lossy ? std::max(codec_margin_db, 0.0) : 0.0;
  const bool limit =
      match_target && (plan.requested_gain_db > plan.gain_achievable_without_limiting_db ||
                       (margin > 0.0 && plan.predicted_output_true_peak_dbtp > ceiling - margin));
  // Without the limiter, the margin comes off the gain.
  const double unlimited_scale_db =
      std::min(0.0, ceiling - margin - plan.predicted_output_true_peak_dbtp);
  // The limiter's passes aim at the target moved by `target_shift_lu`: what a lossy encoder
  // takes from the loudness (its low-pass above all) is made up in the samples it is given.
  double start_makeup_db = 0.0;
  // A re-encode whose encoder pushed a few places over the ceiling has the limiter's ceiling
  // lowered there only, region by region, by what the encoder added.
  const bool regional = match_target && lossy && regions.written && regions.decoded;
  std::vector<float> ceiling_scales;
  // What held the last limited write short of the target, kept by a rewrite that only lowers
  // regions: it runs one pass at the same added gain.
  Limiting::Held held = Limiting::Held::No;
  double held_yield = 0.0;
  const auto limited_write = [&](double compensation_db, double target_shift_lu = 0.0) {
    return write_limited(
        {.channels = channels,
         .sample_rate = sample_rate,
         .ceiling_dbtp = ceiling - margin - compensation_db,
         .exact_output = !lossy,
         .target_lufs =
             match_target ? std::optional(plan.target_lufs + target_shift_lu) : std::nullopt,
         .start_makeup_db = start_makeup_db,
         .ceiling_scales = ceiling_scales,
         .held = held,
         .held_yield_lu_per_db = held_yield},
        gain_folder, scan_source, write_output);
  };
  const auto unlimited_write = [&](double compensation_db) {
    const double scale_db = (margin > 0.0 ? unlimited_scale_db : 0.0) - compensation_db;
    return write_unlimited(
        scale_db == 0.0 ? OutputShaper::unchanged()
                        : OutputShaper::scaled(static_cast<float>(std::pow(10.0, scale_db / 20.0))),
        write_output);
  };
  WriteOutcome outcome;
  double target_shift_lu = 0.0;
  auto limiting = limit ? limited_write(0.0) : unlimited_write(0.0);
  if (!limiting) {
    return std::unexpected(limiting.error());
  }
  outcome.limiter_passes = limiting->passes;
  if (limiting->limited) {
    outcome.limiter_engaged = true;
    outcome.max_gain_reduction_db = limiting->max_gain_reduction_db;
  }
  auto analysis = measure_output();
  if (!analysis) {
    return std::unexpected(analysis.error());
  }
  const auto measured_true_peak = [&] {
    return analysis->analysis.true_peak_dbtp.value_or(std::numeric_limits<double>::quiet_NaN());
  };
  double true_peak = measured_true_peak();
  if (!std::isfinite(true_peak)) {
    return std::unexpected(true_peak_failure_error(true_peak, ceiling));
  }

  // A lossy encoder can add inter-sample peaks the samples did not have, and any output can
  // peak between the 4x points above the ceiling; write again quieter. Samples written as they
  // are and only scaled move their fine reading by exactly the scale: that rewrite lands just
  // under the ceiling. An encoder's own peaks and a new limiter pass need a margin.
  const auto excess_db = [&] {
    return overshoot_db(true_peak, analysis->fine_true_peak_dbtp, ceiling, lossy);
  };
  // A MatchTarget re-encode whose decoded loudness misses the target by more than the encoder's
  // tolerance, where the samples given to the encoder were on their target, is written again with
  // that target moved by what the encoder took.
  const auto loudness_miss_lu = [&] {
    const auto measured = analysis->analysis.representative_dj_lufs;
    if (!match_target || !lossy || !measured ||
        std::abs(plan.target_lufs - *measured) <= kEncodedLoudnessToleranceLu) {
      return 0.0;
    }
    // Unlimited, the plan's gain puts the samples on the target itself.
    const double aimed = plan.target_lufs + target_shift_lu;
    const double written = limiting->loudness_lufs.value_or(aimed);
    if (std::abs(written - aimed) > kLoudnessToleranceLu) {
      return 0.0;
    }
    return written - *measured;
  };
  const bool exact_rewrite = !lossy && !match_target;
  // The regions are read at 4x; where the fine reading of the output lies higher (a bright
  // encoding), every region counts that much higher.
  const auto fine_gap_db = [&] {
    const auto fine = analysis->fine_true_peak_dbtp;
    return fine ? std::max(*fine - true_peak, 0.0) : 0.0;
  };
  double compensation_db = 0.0;
  // The largest regional lowering of the limiter's ceiling (dB).
  double regional_db = 0.0;
  const int max_attempts = regional ? kMaxRegionalAttempts : kMaxRecoveryAttempts;
  for (int attempts = 0;
       (excess_db() > 0.0 || loudness_miss_lu() != 0.0) && attempts < max_attempts;) {
    if (core::is_cancelled(cancel)) {
      return cancelled();
    }
    const bool over = excess_db() > 0.0;
    const double compensation_before = compensation_db;
    double lowered = 0.0;
    if (regional && over) {
      lowered = lower_regions(
          ceiling_scales, *regions.written, *regions.decoded,
          LimiterConfig::for_ceiling_dbtp(ceiling - margin - compensation_db, sample_rate).ceiling,
          std::pow(10.0, (ceiling - kRegionLandingDb - fine_gap_db()) / 20.0));
      regional_db = std::max(regional_db, lowered);
    }
    if (over && lowered == 0.0) {
      const double next = exact_rewrite ? excess_db() + compensation_db + kFineLandingMarginDb
                                        : std::max(excess_db(), kMinOvershootDb) + compensation_db +
                                              kCompensationMarginDb;
      if (next > kMaxCompensationDb) {
        break;
      }
      compensation_db = next;
    }
    const double miss_lu = loudness_miss_lu();
    target_shift_lu += miss_lu;
    start_makeup_db = limiting->makeup_gain_db;
    const bool only_regions =
        lowered > 0.0 && compensation_db == compensation_before && miss_lu == 0.0;
    held = only_regions ? limiting->held : Limiting::Held::No;
    held_yield = limiting->last_yield_lu_per_db;
    limiting = match_target ? limited_write(compensation_db, target_shift_lu)
                            : unlimited_write(compensation_db);
    if (!limiting) {
      return std::unexpected(limiting.error());
    }
    outcome.limiter_passes += limiting->passes;
    if (limiting->limited) {
      outcome.limiter_engaged = limiting->gain_reduced_frames > 0;
      outcome.max_gain_reduction_db =
          outcome.limiter_engaged ? limiting->max_gain_reduction_db : 0.0;
    }
    if (core::is_cancelled(cancel)) {
      return cancelled();
    }
    analysis = measure_output();
    if (!analysis) {
      return std::unexpected(analysis.error());
    }
    true_peak = measured_true_peak();
    ++attempts;
    if (!std::isfinite(true_peak)) {
      return std::unexpected(true_peak_failure_error(true_peak, ceiling));
    }
  }
  if (true_peak > ceiling + kCeilingToleranceDb) {
    return std::unexpected(true_peak_failure_error(true_peak, ceiling));
  }
  if (const auto fine = analysis->fine_true_peak_dbtp; fine && *fine > ceiling) {
    return std::unexpected(true_peak_failure_error(*fine, ceiling));
  }
  if (compensation_db > 0.0) {
    outcome.warnings.push_back(fmt::format(
        "{}:{:.2f}dB", lossy ? "CODEC_OVERSHOOT_COMPENSATED" : "INTER_SAMPLE_PEAK_COMPENSATED",
        compensation_db));
  }
  // Not gain the whole output gave up: the most it was lowered anywhere.
  if (regional_db > 0.0) {
    outcome.warnings.push_back(
        fmt::format("CODEC_OVERSHOOT_LOWERED_IN_PLACES:{:.2f}dB", regional_db));
  }
  if (const auto loudness = analysis->analysis.representative_dj_lufs;
      loudness && plan.target_lufs - *loudness > kLoudnessToleranceLu) {
    if (const auto note = held_note(*limiting)) {
      outcome.warnings.push_back(*note);
    }
  }
  outcome.analysis = std::move(analysis->analysis);
  outcome.fine_true_peak_dbtp = analysis->fine_true_peak_dbtp;
  return outcome;
}

}  // namespace
}  // namespace detail

std::expected<WriteOutcome, ProcessorError> write_and_analyze_with_overshoot_recovery(
    const core::ProcessingPlan& plan, std::uint16_t channels, std::uint32_t sample_rate,
    double codec_margin_db, const core::CancellationFlag* cancel,
    const std::filesystem::path& gain_folder, const ScanSource& scan_source,
    const WriteOutput& write_output, const MeasureOutput& measure_output,
    RegionPeakReadings regions) {
  try {
    return detail::write_and_measure_with_recovery(plan, channels, sample_rate, codec_margin_db,
                                                   cancel, gain_folder, scan_source, write_output,
                                                   measure_output, regions);
  } catch (const std::bad_alloc&) {
    return std::unexpected(detail::io_error(std::make_error_code(std::errc::not_enough_memory)));
  }
}

}  // namespace lumetra::processor
