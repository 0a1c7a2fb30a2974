#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <utility>

#include "audio-core/planning.hpp"
#include "branches.hpp"
#include "decode_passes.hpp"
#include "error_mapping.hpp"
#include "media-io/mp3_gain.hpp"
#include "media-io/tag_restore.hpp"
#include "overshoot_recovery.hpp"

namespace lumetra::processor::detail {
namespace {

namespace fs = std::filesystem;

// A gain in MP3 `global_gain` steps: rounded half away from zero, saturated to i16 (not a
// number: no steps).
std::int16_t frame_gain_steps(double gain_db) {
  const double steps = std::round(gain_db / core::kFrameGainStepDb);
  // Must come before the clamp, which lets a NaN through; converting a NaN to an integer is
  // undefined.
  if (std::isnan(steps)) {
    return 0;
  }
  return static_cast<std::int16_t>(std::clamp(steps, -32768.0, 32767.0));
}

// The gained copy. An MP3's leading tags lose the frames that describe the old level (Serato's
// overview, ReplayGain when neutralising), cut out in place; an AAC copy keeps every byte but
// the gains, tags and edit list included.
std::expected<void, media::MediaIoError> write_gained(const FrameGainWriter& writer,
                                                      const core::ProcessingPlan& plan,
                                                      const fs::path& source_path,
                                                      const fs::path& temporary, std::int16_t steps,
                                                      const core::CancellationFlag* cancel) {
  if (auto written = writer.write(source_path, temporary, steps, cancel); !written) {
    return written;
  }
  if (writer.aac) {
    return {};
  }
  return media::remove_stale_frames_from_leading_id3v2(temporary, plan.neutralize_replaygain);
}

}  // namespace

std::expected<BranchResult, ProcessorError> apply_frame_gain(
    const core::ProcessingPlan& plan, const fs::path& source_path, Prepared& prepared,
    const fs::path& temporary, const core::CancellationFlag* cancel, const ProcessingHooks& hooks,
    const FrameGainWriter& writer) {
  if (hooks.on_gain_stage) {
    hooks.on_gain_stage();
  }
  WriteOutcome outcome;
  std::int16_t steps = frame_gain_steps(plan.applied_gain_db);
  if (steps > writer.max_up_steps || -steps > writer.max_down_steps) {
    const int capped = steps > 0 ? writer.max_up_steps : -writer.max_down_steps;
    outcome.warnings.push_back(
        fmt::format("Frame gain capped at {} steps ({:+.2f} dB): the scale factors allow no more",
                    capped, capped * core::kFrameGainStepDb));
    steps = static_cast<std::int16_t>(capped);
  }
  report_stage(hooks, ProcessingStage::Writing, 0, std::nullopt);
  if (auto written = write_gained(writer, plan, source_path, temporary, steps, cancel); !written) {
    return std::unexpected(media_error(std::move(written.error())));
  }
  // The source is decoded only to count its frames for the verification; the output is
  // measured meanwhile.
  // Both are captured for the alignment check; the source without the gain, which the
  // check's normalised correlation does not see.
  const double ceiling = plan.true_peak_ceiling_dbtp;
  AlignmentCapture source_capture(prepared.channels, expected_frames(prepared));
  AlignmentCapture output_capture(prepared.channels, expected_frames(prepared));
  OutputMeasurement measuring(temporary, ceiling, cancel, capture_blocks(output_capture),
                              writer.stretches);
  const auto samples = decode_source_blocks(
      prepared.decoder, cancel, hooks, ProcessingStage::Decoding, prepared.expected_samples,
      [&](std::span<const float> chunk) -> std::expected<void, media::MediaIoError> {
        source_capture.take(chunk);
        return {};
      },
      source_path, writer.stretches ? &*writer.stretches : nullptr);
  if (!samples) {
    return std::unexpected(media_error(samples.error()));
  }
  auto measured = measuring.wait(hooks, *samples);
  if (!measured) {
    return std::unexpected(measured.error());
  }
  // A fine reading above the ceiling: whole steps fewer, at most twice.
  const std::int16_t planned_steps = steps;
  for (int attempts = 0; attempts < kMaxRecoveryAttempts; ++attempts) {
    const double excess = overshoot_db(measured->analysis.true_peak_dbtp.value_or(0.0),
                                       measured->fine_true_peak_dbtp, ceiling, false);
    if (excess <= 0.0 || steps <= std::numeric_limits<std::int16_t>::min() + 8 ||
        -steps >= writer.max_down_steps) {
      break;
    }
    steps = static_cast<std::int16_t>(
        std::max(steps - std::max(1, static_cast<int>(std::ceil(excess / core::kFrameGainStepDb))),
                 -writer.max_down_steps));
    if (auto written = write_gained(writer, plan, source_path, temporary, steps, cancel);
        !written) {
      return std::unexpected(media_error(std::move(written.error())));
    }
    measured =
        measure_output(temporary, ceiling, cancel, hooks, *samples, capture_blocks(output_capture),
                       writer.stretches ? &*writer.stretches : nullptr);
    if (!measured) {
      return std::unexpected(measured.error());
    }
  }
  if (steps != planned_steps) {
    outcome.warnings.push_back(fmt::format("INTER_SAMPLE_PEAK_COMPENSATED:{:.2f}dB",
                                           (planned_steps - steps) * core::kFrameGainStepDb));
  }
  outcome.analysis = std::move(measured->analysis);
  outcome.fine_true_peak_dbtp = measured->fine_true_peak_dbtp;
  return BranchResult{
      .outcome = std::move(outcome),
      .source_frames = whole_frames(*samples, prepared.channels),
      .source_skipped = prepared.decoder.skipped(),
      .source_declared_frames = prepared.decoder.declared_frames(),
      .output_frames = measured->frames,
      .output_sample_rate = measured->sample_rate,
      .output_skipped = measured->skipped,
      .frame_gain = true,
      .aac_gain = writer.aac,
      .alignment = check_alignment(source_capture, prepared.sample_rate, output_capture,
                                   measured->sample_rate),
  };
}

}  // namespace lumetra::processor::detail
