#include "limited_write.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "analyzer/fine_peak_thread.hpp"
#include "analyzer/loudness_meter.hpp"
#include "error_mapping.hpp"
#include "output_files.hpp"
#include "overshoot_recovery.hpp"
#include "processor/limiter.hpp"
#include "region_peaks.hpp"

namespace lumetra::processor::detail {
namespace {

namespace fs = std::filesystem;

// The uniform scale (≤ `scale`) that brings a fine reading of `peak` (linear) to at most
// kFineLandingMarginDb under `ceiling_dbtp`.
float scale_under_fine_ceiling(float scale, double peak, double ceiling_dbtp) {
  const double allowed = std::pow(10.0, (ceiling_dbtp - kFineLandingMarginDb) / 20.0);
  // Written as a negation so that a NaN product also keeps the scale. A peak of zero returns here
  // too, before the division.
  if (!(peak * scale > allowed)) {
    return scale;
  }
  // With 0.9 allowed and a peak of 1.2 this gives about 0.75. Rounding to float may land slightly
  // too high, so the loop steps down one float at a time until the product fits.
  float lower = static_cast<float>(allowed / peak);
  while (lower > 0.0f && static_cast<double>(lower) * peak > allowed) {
    lower = std::nextafter(lower, 0.0f);
  }
  return lower;
}

// One pass of the limiter over the source: its gains (the added gain folded in), the scale the
// write applies on top, and what the limited output measures.
struct LimiterPass {
  GainFile gains;
  float scale = 1.0f;
  double max_gain_reduction_db = 0.0;
  std::uint64_t gain_reduced_frames = 0;
  // The written output's DJ representative loudness (LUFS), when measured.
  std::optional<double> loudness_lufs = std::nullopt;
  // The fine and the 4x reading of the limited samples region by region (kPeakRegionFrames), when
  // the fine reading is taken.
  std::vector<float> fine_region_peaks = {};
  std::vector<float> region_peaks = {};
};

// The limiter over the source gained by a further `makeup` (linear), keeping each frame's gain
// times `makeup` in a new file: the write's output is then gains[i] · gained[i].
std::expected<LimiterPass, ProcessorError> limit_once(const LimitedWrite& settings, float makeup,
                                                      const fs::path& gain_folder,
                                                      const ScanSource& scan_source) {
  const std::uint16_t channels = settings.channels;
  auto gains = GainFile::create(gain_folder);
  if (!gains) {
    return std::unexpected(io_error(gains.error()));
  }
  TruePeakLimiter limiter(
      channels, LimiterConfig::for_ceiling_dbtp(settings.ceiling_dbtp, settings.sample_rate),
      settings.sample_rate);
  limiter.set_ceiling_scales(settings.ceiling_scales, kPeakRegionFrames);
  limiter.start_track();
  std::optional<analyzer::FinePeakThread> fine;
  if (settings.exact_output && channels > 0) {
    fine.emplace(
        channels,
        std::pow(10.0, (settings.ceiling_dbtp - analyzer::kFineCheckBelowCeilingDb) / 20.0));
    fine->keep_region_peaks(kPeakRegionFrames);
  }
  std::optional<RegionPeaks> region_peaks;
  if (fine) {
    region_peaks.emplace(channels, settings.sample_rate);
  }
  std::optional<analyzer::AudioAnalyzer> meter;
  if (settings.target_lufs) {
    meter.emplace(settings.sample_rate, channels);
  }
  const bool keep_samples = fine || meter;
  std::vector<float> frame_gains;
  std::vector<float> limited;
  std::vector<float> boosted;
  // The gains of `count` completed frames go to the file, their samples to the readings.
  const auto keep = [&](std::size_t count) {
    const auto samples = std::span<const float>(limited).first(count * channels);
    if (fine) {
      fine->process_interleaved(samples);
      region_peaks->take(samples);
    }
    if (meter) {
      meter->process_interleaved(samples);
    }
    const auto kept = std::span<float>(frame_gains).first(count);
    if (makeup != 1.0f) {
      for (float& gain : kept) {
        gain *= makeup;
      }
    }
    return gains->append(kept);
  };
  const auto complete = [&](std::size_t frames, const auto& limit) {
    frame_gains.resize(frames);
    if (!keep_samples) {
      return keep(limit(std::span<float>(frame_gains), std::span<float>()));
    }
    limited.resize(frames * channels);
    return keep(limit(std::span<float>(frame_gains), std::span<float>(limited)));
  };
  auto scanned = scan_source([&](std::span<const float> gained) -> std::error_code {
    std::span<const float> input = gained;
    if (makeup != 1.0f) {
      boosted.resize(gained.size());
      for (std::size_t i = 0; i < gained.size(); ++i) {
        boosted[i] = gained[i] * makeup;
      }
      input = boosted;
    }
    return complete(channels == 0 ? 0 : input.size() / channels,
                    [&](std::span<float> to_gains, std::span<float> to_samples) {
                      return keep_samples ? limiter.process_block_gains(input, to_gains, to_samples)
                                          : limiter.process_block_gains(input, to_gains);
                    });
  });
  if (!scanned) {
    return std::unexpected(scanned.error());
  }
  if (const std::error_code error = complete(
          limiter.latency_frames(), [&](std::span<float> to_gains, std::span<float> to_samples) {
            return keep_samples ? limiter.finish_track_gains(to_gains, to_samples)
                                : limiter.finish_track_gains(to_gains);
          })) {
    return std::unexpected(io_error(error));
  }
  if (const std::error_code error = gains->finish_writing()) {
    return std::unexpected(io_error(error));
  }
  float scale = limiter.safety_scale();
  if (fine) {
    fine->finish();
    scale = scale_under_fine_ceiling(scale, fine->peak(), settings.ceiling_dbtp);
  }
  LimiterPass pass{.gains = std::move(*gains),
                   .scale = scale,
                   .max_gain_reduction_db = limiter.max_gain_reduction_db(),
                   .gain_reduced_frames = limiter.gain_reduced_frames()};
  if (scale < 1.0f) {
    pass.max_gain_reduction_db += -20.0 * std::log10(static_cast<double>(scale));
  }
  if (fine) {
    pass.fine_region_peaks = fine->region_peaks();
    pass.region_peaks = region_peaks->peaks();
  }
  if (meter) {
    if (const auto lufs = meter->finalize("").representative_dj_lufs) {
      pass.loudness_lufs = *lufs + 20.0 * std::log10(static_cast<double>(scale));
    }
  }
  return pass;
}

// The next added gain (dB) from the last two passes' gains and loudness: the step that closes the
// last deviation along the slope between them (a limiter gives less than a dB per dB), or the
// deviation itself after the first pass. Never more than kMaxMakeupGainDb, never less than none:
// the plan's gain alone brings the unlimited output to the target, and the limiter only takes.
double next_makeup_db(double makeup_db, double deviation_lu,
                      std::optional<std::pair<double, double>> previous, double loudness_lufs) {
  double slope = 1.0;
  if (previous && makeup_db != previous->first) {
    slope =
        std::clamp((loudness_lufs - previous->second) / (makeup_db - previous->first), 0.1, 1.0);
  }
  return std::clamp(makeup_db + deviation_lu / slope, 0.0, kMaxMakeupGainDb);
}

// How far under the ceiling (dB) the fine reading of a region is kept by its lowered limiter
// ceiling: room for the next pass's other gains.
constexpr double kFineRegionLandingDb = 0.05;

// Below this yield (LU per dB of added gain) between the last two passes, more gain is tried only
// if it could still bring the output near the target.
constexpr double kLowMakeupYield = 2 * kMinMakeupYield;

}  // namespace

std::expected<Limiting, ProcessorError> write_unlimited(OutputShaper shaper,
                                                        const WriteOutput& write_output) {
  if (auto written = write_output(shaper); !written) {
    return std::unexpected(written.error());
  }
  return Limiting{};
}

std::expected<Limiting, ProcessorError> write_limited(const LimitedWrite& settings,
                                                      const fs::path& gain_folder,
                                                      const ScanSource& scan_source,
                                                      const WriteOutput& write_output) {
  // Each pass lowers the limiter's ceiling for the next wherever the fine reading of its limited
  // samples lies so far above their 4x reading that it could pass the ceiling: the 4x reading the
  // limiter takes misses those peaks, and the one write would otherwise scale the whole output
  // down by the largest of them.
  std::vector<float> scales(settings.ceiling_scales.begin(), settings.ceiling_scales.end());
  LimitedWrite pass_settings = settings;
  const auto lower_fine_regions = [&](const LimiterPass& limited) {
    const double allowed = std::pow(10.0, (settings.ceiling_dbtp - kFineRegionLandingDb) / 20.0);
    const double limiter_ceiling =
        LimiterConfig::for_ceiling_dbtp(settings.ceiling_dbtp, settings.sample_rate).ceiling;
    const std::vector<float>& fine = limited.fine_region_peaks;
    scales.resize(std::max(scales.size(), fine.size()), 1.0f);
    const std::vector<float>& coarse = limited.region_peaks;
    for (std::size_t r = 0; r < fine.size() && r < coarse.size(); ++r) {
      // How far the region peaks above its 4x reading (its fine reading reaches a little into the
      // regions beside it, so it is held against the 4x reading of all three): the limiter's
      // ceiling there comes down by that much where it would let the fine reading pass the
      // ceiling, whatever gain a later pass adds before it.
      const float around = std::max(
          {coarse[r], r > 0 ? coarse[r - 1] : 0.0f, r + 1 < coarse.size() ? coarse[r + 1] : 0.0f});
      if (around > 0.0f && fine[r] > around) {
        const double ratio = static_cast<double>(fine[r]) / around;
        scales[r] = std::min(scales[r], static_cast<float>(allowed / (ratio * limiter_ceiling)));
      }
    }
    pass_settings.ceiling_scales = scales;
  };
  double makeup_db = std::clamp(settings.start_makeup_db, 0.0, kMaxMakeupGainDb);
  auto pass = limit_once(pass_settings, static_cast<float>(std::pow(10.0, makeup_db / 20.0)),
                         gain_folder, scan_source);
  if (!pass) {
    return std::unexpected(pass.error());
  }
  int passes = 1;
  // The added gain and loudness of the pass before the last one.
  std::optional<std::pair<double, double>> previous;
  Limiting::Held held = settings.held;
  double last_yield = settings.held_yield_lu_per_db;
  const auto short_of_target = [&] {
    return settings.target_lufs && pass->loudness_lufs &&
           *settings.target_lufs - *pass->loudness_lufs > kLoudnessToleranceLu;
  };
  while (settings.target_lufs && pass->loudness_lufs && held == Limiting::Held::No) {
    if (passes == kMaxLimiterPasses) {
      held = short_of_target() ? Limiting::Held::MostPasses : Limiting::Held::No;
      break;
    }
    const double loudness = *pass->loudness_lufs;
    const double deviation = *settings.target_lufs - loudness;
    if (std::abs(deviation) <= kLoudnessToleranceLu) {
      break;
    }
    // A limiter that gave little for the last gain added gives less for more (it is at its
    // most): when even that little, kept up to the most added gain, leaves the output short, the
    // pass is not run.
    if (previous && makeup_db > previous->first) {
      const double slope = (loudness - previous->second) / (makeup_db - previous->first);
      if (slope < kLowMakeupYield && loudness + slope * (kMaxMakeupGainDb - makeup_db) <
                                         *settings.target_lufs - 2 * kLoudnessToleranceLu) {
        held = Limiting::Held::Yield;
        last_yield = slope;
        break;
      }
    }
    const double next = next_makeup_db(makeup_db, deviation, previous, loudness);
    // At the most added gain more cannot help, and an output louder than the target with none
    // added is the plan's own.
    if (std::abs(next - makeup_db) < 0.01) {
      held = short_of_target() ? Limiting::Held::MostGain : Limiting::Held::No;
      break;
    }
    lower_fine_regions(*pass);
    auto again = limit_once(pass_settings, static_cast<float>(std::pow(10.0, next / 20.0)),
                            gain_folder, scan_source);
    if (!again) {
      return std::unexpected(again.error());
    }
    ++passes;
    // Gain the limiter takes almost all of: it is at its maximum reduction, and the pass with
    // less of it is the better output.
    if (next > makeup_db && again->loudness_lufs &&
        *again->loudness_lufs - loudness < kMinMakeupYield * (next - makeup_db)) {
      held = Limiting::Held::Yield;
      last_yield = (*again->loudness_lufs - loudness) / (next - makeup_db);
      break;
    }
    previous = std::pair(makeup_db, loudness);
    makeup_db = next;
    pass = std::move(again);
  }
  OutputShaper shaper = OutputShaper::limited(settings.channels, pass->gains, pass->scale);
  if (auto written = write_output(shaper); !written) {
    return std::unexpected(written.error());
  }
  return Limiting{.limited = true,
                  .max_gain_reduction_db = pass->max_gain_reduction_db,
                  .gain_reduced_frames = pass->gain_reduced_frames,
                  .passes = passes,
                  .makeup_gain_db = makeup_db,
                  .loudness_lufs = pass->loudness_lufs,
                  .held = held,
                  .last_yield_lu_per_db = last_yield};
}

}  // namespace lumetra::processor::detail
