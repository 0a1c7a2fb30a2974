/*
 * Writes an output either directly through a given shaper or limited in two passes. The first
 * limited pass runs the source through the true-peak limiter, storing one gain per frame in a file
 * and, for exact output, feeding the limited samples to a fine peak reading. The second pass
 * writes the output with those gains and one uniform scale. That scale depends on the whole track,
 * so the limiter and the fine reading must both finish before the shaper is built.
 */
#include "limited_write.hpp"

#include <cmath>
#include <optional>
#include <span>
#include <vector>

#include "analyzer/fine_peak_thread.hpp"
#include "error_mapping.hpp"
#include "output_files.hpp"
#include "overshoot_recovery.hpp"
#include "processor/limiter.hpp"

namespace lumetra::processor::detail {
namespace {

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

}  // namespace

namespace fs = std::filesystem;

std::expected<Limiting, ProcessorError> write_unlimited(OutputShaper shaper,
                                                        const WriteOutput& write_output) {
  if (auto written = write_output(shaper); !written) {
    return std::unexpected(written.error());
  }
  return Limiting{};
}

std::expected<Limiting, ProcessorError> write_limited(std::uint16_t channels, double ceiling_dbtp,
                                                      std::uint32_t sample_rate, bool exact_output,
                                                      const fs::path& gain_folder,
                                                      const ScanSource& scan_source,
                                                      const WriteOutput& write_output) {
  auto gains = detail::GainFile::create(gain_folder);
  if (!gains) {
    return std::unexpected(io_error(gains.error()));
  }
  TruePeakLimiter limiter(channels, LimiterConfig::for_ceiling_dbtp(ceiling_dbtp, sample_rate),
                          sample_rate);
  // Without a started track the limiter completes no frames and no gains would be stored.
  limiter.start_track();
  std::optional<analyzer::FinePeakThread> fine;
  if (exact_output && channels > 0) {
    fine.emplace(channels,
                 std::pow(10.0, (ceiling_dbtp - analyzer::kFineCheckBelowCeilingDb) / 20.0));
  }
  std::vector<float> frame_gains;
  std::vector<float> limited;
  // The gains of `count` completed frames go to the file, their samples to the fine reading.
  const auto keep = [&](std::size_t count) {
    if (fine) {
      fine->process_interleaved(std::span<const float>(limited).first(count * channels));
    }
    return gains->append(std::span<const float>(frame_gains).first(count));
  };
  // The buffers are sized for the most frames `limit` can complete; it returns how many it did. At
  // 48 kHz the look-ahead window is 240 frames, so a first block of 1024 completes 785, and only
  // those are kept.
  const auto complete = [&](std::size_t frames, const auto& limit) {
    frame_gains.resize(frames);
    if (!fine) {
      return keep(limit(std::span<float>(frame_gains), std::span<float>()));
    }
    limited.resize(frames * channels);
    return keep(limit(std::span<float>(frame_gains), std::span<float>(limited)));
  };
  auto scanned = scan_source([&](std::span<const float> gained) -> std::error_code {
    return complete(channels == 0 ? 0 : gained.size() / channels,
                    [&](std::span<float> to_gains, std::span<float> to_samples) {
                      return fine ? limiter.process_block_gains(gained, to_gains, to_samples)
                                  : limiter.process_block_gains(gained, to_gains);
                    });
  });
  if (!scanned) {
    return std::unexpected(scanned.error());
  }
  // Brings out the frames still held in the look-ahead, without which the file would lack the
  // gains for the end of the track. It also settles the safety scale and the largest reduction
  // read below.
  if (const std::error_code error = complete(
          limiter.latency_frames(), [&](std::span<float> to_gains, std::span<float> to_samples) {
            return fine ? limiter.finish_track_gains(to_gains, to_samples)
                        : limiter.finish_track_gains(to_gains);
          })) {
    return std::unexpected(io_error(error));
  }
  if (const std::error_code error = gains->finish_writing()) {
    return std::unexpected(io_error(error));
  }
  float scale = limiter.safety_scale();
  // The fine reading took the limited samples before any scaling, so its peak is weighed together
  // with the safety scale. The result can only lower the scale.
  if (fine) {
    fine->finish();
    scale = scale_under_fine_ceiling(scale, fine->peak(), ceiling_dbtp);
  }
  OutputShaper shaper = OutputShaper::limited(channels, *gains, scale);
  if (auto written = write_output(shaper); !written) {
    return std::unexpected(written.error());
  }
  Limiting limiting{.limited = true,
                    .max_gain_reduction_db = limiter.max_gain_reduction_db(),
                    .gain_reduced_frames = limiter.gain_reduced_frames()};
  // The uniform scale comes on top of the limiter's own reduction: 3 dB and a scale of 0.5 give
  // about 9.02 dB. The count of reduced frames stays the limiter's.
  if (scale < 1.0f) {
    limiting.max_gain_reduction_db += -20.0 * std::log10(static_cast<double>(scale));
  }
  return limiting;
}

}  // namespace lumetra::processor::detail
