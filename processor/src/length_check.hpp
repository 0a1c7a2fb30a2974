// How the decoded lengths of a source and its output are judged: audio that lenient decoding
// skipped in the source, an output shorter than the length the source's container declares,
// and an output that itself does not decode whole. Private to the processor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio-core/records.hpp"
#include "media-io/decoder.hpp"

namespace lumetra::processor::detail {

struct DecodedLengths {
  std::uint64_t source_frames = 0;
  // The source container's own statement of its length, when it makes one.
  std::optional<std::uint64_t> source_declared_frames = std::nullopt;
  media::SkippedAudio source_skipped = {};
  std::uint32_t source_sample_rate = 0;
  std::uint64_t output_frames = 0;
  media::SkippedAudio output_skipped = {};
  std::uint32_t output_sample_rate = 0;
  // How far the output's length may lie from the source's decoded length at the same rate (the
  // padding and delay a lossy encoder adds); none when it is not judged.
  std::optional<std::uint64_t> length_tolerance_frames = std::nullopt;
};

// The length tolerance of an output: a lossy encoder's delay and padding (a few codec frames),
// nothing for PCM, lossless and frame-gain outputs, which carry every frame as it was.
inline constexpr std::uint64_t kLossyLengthToleranceFrames = 4096;

struct LengthChecks {
  core::CheckStatus output_decodable = core::CheckStatus::Passed;
  core::CheckStatus frame_count_match = core::CheckStatus::Passed;
  // Set when the output skipped packets of its own: it is not committed.
  std::optional<std::string> output_damage = std::nullopt;
  // Set when the output's length lies beyond the tolerance: it is not committed either.
  std::optional<std::string> output_length_wrong = std::nullopt;
  // In this order: the source damage ("Source audio damaged: …") or an output shorter than the
  // declared length, then the frame-count discrepancy.
  std::vector<std::string> warnings = {};
};

LengthChecks check_decoded_lengths(const DecodedLengths& lengths);

}  // namespace lumetra::processor::detail
