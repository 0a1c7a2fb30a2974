/*
 * Turns the frame counts and skip totals of a decoded source and its output into two statuses,
 * optional failure texts and a list of warnings. The checks run one after another without an early
 * return, so one result can carry several findings. The frame-count status is settled last because
 * it depends on what the earlier steps recorded.
 */
#include "length_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace lumetra::processor::detail {
namespace {

long long whole_milliseconds(std::uint64_t frames, std::uint32_t sample_rate) {
  // A rate of zero gives 0 rather than a division by zero; 1152 frames at 44100 Hz give 26 ms.
  return sample_rate == 0 ? 0 : std::llround(static_cast<double>(frames) * 1000.0 / sample_rate);
}

}  // namespace

LengthChecks check_decoded_lengths(const DecodedLengths& lengths) {
  LengthChecks checks;
  if (lengths.output_skipped.packets > 0) {
    checks.output_decodable = core::CheckStatus::Failed;
    checks.output_damage =
        fmt::format("Output audio damaged: {} ms skipped in {} packets",
                    whole_milliseconds(lengths.output_skipped.frames, lengths.output_sample_rate),
                    lengths.output_skipped.packets);
  }

  // Frames the output lacks against the source's own statement of its length; only comparable
  // at the same rate.
  std::uint64_t shortfall = 0;
  if (lengths.source_declared_frames && lengths.output_sample_rate == lengths.source_sample_rate &&
      lengths.output_frames < *lengths.source_declared_frames) {
    shortfall = *lengths.source_declared_frames - lengths.output_frames;
  }
  if (lengths.source_skipped.packets > 0) {
    // Both figures can describe the same loss, so the larger is reported, not their sum: 1152
    // frames skipped with a shortfall of 2304 gives 2304.
    const media::SkippedAudio missing{
        .packets = lengths.source_skipped.packets,
        .frames = std::max(lengths.source_skipped.frames, shortfall),
    };
    checks.warnings.push_back(media::skipped_audio_warning(missing, lengths.source_sample_rate));
  } else if (shortfall > 0) {
    checks.warnings.push_back(
        fmt::format("Output is {} ms shorter than the source declares ({} of {} frames)",
                    whole_milliseconds(shortfall, lengths.source_sample_rate),
                    lengths.output_frames, *lengths.source_declared_frames));
  }
  if (lengths.length_tolerance_frames && lengths.output_sample_rate == lengths.source_sample_rate) {
    // The counts are unsigned, so the smaller is taken from the larger to keep the difference from
    // wrapping.
    const std::uint64_t apart = lengths.output_frames > lengths.source_frames
                                    ? lengths.output_frames - lengths.source_frames
                                    : lengths.source_frames - lengths.output_frames;
    // The limit itself passes: with a tolerance of 4096, 4096 frames apart is accepted and 4097
    // fails.
    if (apart > *lengths.length_tolerance_frames) {
      checks.frame_count_match = core::CheckStatus::Failed;
      checks.output_length_wrong =
          fmt::format("Output length is wrong: {} frames where the source decoded to {} ({} ms {})",
                      lengths.output_frames, lengths.source_frames,
                      whole_milliseconds(apart, lengths.source_sample_rate),
                      lengths.output_frames > lengths.source_frames ? "longer" : "shorter");
    }
  }
  if (lengths.source_frames != lengths.output_frames) {
    checks.warnings.push_back(
        fmt::format("Sample duration discrepancy: source {} frames, output {} frames",
                    lengths.source_frames, lengths.output_frames));
  }
  // A failed length must not be softened to a pass here, although the discrepancy warning was
  // added for it too.
  if (!checks.warnings.empty() && !checks.output_length_wrong) {
    checks.frame_count_match = core::CheckStatus::PassedWithWarnings;
  }
  return checks;
}

}  // namespace lumetra::processor::detail
