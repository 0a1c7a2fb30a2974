// The two ways an output is written: the MP3 bitstream's frame gain, or the source decoded with
// gain (and limited where planned) and written again; each measures what it wrote. Private to the
// processor.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

#include "alignment_check.hpp"
#include "analyzer/analyze.hpp"
#include "audio-core/cancellation.hpp"
#include "audio-core/records.hpp"
#include "media-io/decoder.hpp"
#include "preparation.hpp"
#include "processor/error.hpp"
#include "processor/pipeline.hpp"

namespace lumetra::processor::detail {

// The measured output and what the chosen branch did on the way.
struct BranchResult {
  WriteOutcome outcome;
  std::uint64_t source_frames = 0;
  // What the (last) decoding of the source skipped, and the length its container states.
  media::SkippedAudio source_skipped;
  std::optional<std::uint64_t> source_declared_frames;
  std::uint64_t output_frames = 0;
  std::uint32_t output_sample_rate = 0;
  media::SkippedAudio output_skipped;
  bool frame_gain = false;
  bool aac_gain = false;  // the frame gain was the AAC one
  // The encoder wrote the (last) output without the source's cover picture.
  bool cover_left_out = false;
  // The (last) output's audio against the source's.
  AlignmentCheck alignment;
};

// The frames a capture of the source plans its regions by: the length its container states.
inline std::optional<std::uint64_t> expected_frames(const Prepared& prepared) {
  if (!prepared.expected_samples || prepared.channels == 0) {
    return std::nullopt;
  }
  return *prepared.expected_samples / prepared.channels;
}

// Takes every block the output's measurement decodes into `capture`, from the start (an output
// that decodes to nothing leaves it empty).
inline analyzer::MeasuredBlocks capture_blocks(AlignmentCapture& capture) {
  capture.restart(1);
  return [&capture, started = false](std::span<const float> block, std::uint16_t channels) mutable {
    if (!started) {
      capture.restart(channels);
      started = true;
    }
    capture.take(block);
  };
}

inline std::uint64_t whole_frames(std::uint64_t samples, std::uint16_t channels) {
  return channels == 0 ? 0 : samples / channels;
}

// How a frame gain writes its output (MP3 or AAC) and how far its steps may go.
struct FrameGainWriter {
  std::function<std::expected<void, media::MediaIoError>(
      const std::filesystem::path& source, const std::filesystem::path& output, std::int16_t steps,
      const core::CancellationFlag* cancel)>
      write;
  bool aac = false;
  // The AAC scale factors' room; a planned gain past it is capped, with a warning.
  int max_up_steps = 32767;
  int max_down_steps = 32768;
  // How the source and the output, whose packets lie at the same offsets, may both be decoded in
  // stretches (an AAC track: its noise substitution units replayed).
  std::optional<analyzer::Stretches> stretches = std::nullopt;
};

// Branch A: the bitstream's frame gain, no decoding of the audio into the output.
std::expected<BranchResult, ProcessorError> apply_frame_gain(
    const core::ProcessingPlan& plan, const std::filesystem::path& source_path, Prepared& prepared,
    const std::filesystem::path& temporary, const core::CancellationFlag* cancel,
    const ProcessingHooks& hooks, const FrameGainWriter& writer);

// Branch B: decode with gain, limit where planned, write, measure; block by block.
std::expected<BranchResult, ProcessorError> decode_gain_and_write(
    const core::ProcessingPlan& plan, const std::filesystem::path& source_path, Prepared& prepared,
    const std::filesystem::path& temporary, const core::CancellationFlag* cancel,
    const ProcessingHooks& hooks);

}  // namespace lumetra::processor::detail
