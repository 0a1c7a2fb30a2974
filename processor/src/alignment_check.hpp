// Whether an output's audio starts on the same sample as its source's: a few windows of the
// output (near its start, in its middle, at its end) are found again in the source by normalised
// cross-correlation, and the lengths are compared. Cue points, loops and beat grids that a DJ
// program keeps by position stay valid only when both hold. Private to the processor.
//
// Both sides are captured while they are decoded anyway (the source for the write, the output
// for its measurement): AlignmentCapture keeps a mono mix of a few fixed regions, allocated
// once, so the check adds no decoding pass of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio-core/records.hpp"

namespace lumetra::processor::detail {

// The frames compared in one window, and how far (frames, either way) the output may lie from
// the source and still be found: past the largest codec delay a re-encode can add (2257 frames,
// an MP3's priming decoded as audio twice).
inline constexpr std::size_t kAlignmentWindowFrames = 4096;
inline constexpr std::size_t kAlignmentMaxLagFrames = 4096;
// Each captured region: about 1.5 s at 44.1 kHz, where the loudest window is looked for.
inline constexpr std::size_t kAlignmentRegionFrames = std::size_t{1} << 16;

// A mono mix of the regions of one stream that the check compares: its first frames, the
// frames around the middle of its expected length (when that is known) and its last frames.
// Regions sit at the same frame positions in the source and its output, so that they can be
// compared position by position.
class AlignmentCapture {
 public:
  // A mono region at a fixed place in the stream.
  struct Region {
    std::uint64_t first_frame = 0;
    std::vector<float> mono;  // the frames captured so far, from first_frame on
  };

  AlignmentCapture(std::uint16_t channels, std::optional<std::uint64_t> expected_frames);

  // Forgets what was taken: the stream, of `channels`, is decoded again from its start.
  void restart(std::uint16_t channels);
  // The next interleaved samples of the stream; a chunk may end inside a frame. Allocates
  // nothing.
  void take(std::span<const float> samples);

  std::uint64_t frames() const { return frames_; }
  // The regions captured, the last frames in order (as a region of their own) last.
  std::vector<Region> regions() const;

 private:
  void take_frames(const float* samples, std::size_t frames);

  std::uint16_t channels_;
  std::vector<Region> fixed_;
  std::vector<std::size_t> fixed_filled_;
  std::vector<float> tail_;                  // ring of the last frames
  std::uint64_t tail_floor_ = 0;             // no frame before it goes into the ring
  std::optional<std::uint64_t> tail_first_;  // the first frame that went into it
  std::uint64_t frames_ = 0;
  std::vector<float> partial_;  // the samples of a frame that a chunk cut, channels_ - 1 at most
  std::size_t partial_size_ = 0;
};

struct AlignmentCheck {
  core::CheckStatus status = core::CheckStatus::NotChecked;
  // Frames the output lies after the source (negative: before); absent when no window could
  // be compared.
  std::optional<std::int64_t> offset_frames = std::nullopt;
  // Why the check failed.
  std::optional<std::string> warning = std::nullopt;
};

// Where `output` lies against `source`, in one window of each (mono, at the same position):
// the offset in frames and the normalised correlation there; absent when the window holds too
// little signal or its best match is not clearly better than another (a steady tone matches
// itself one period later).
struct WindowMatch {
  std::int64_t offset_frames = 0;
  double correlation = 0.0;
};
std::optional<WindowMatch> match_window(std::span<const float> source_around,
                                        std::span<const float> output_window);

// Compares the two captures: Passed when every window that could be compared lies at offset 0
// and both streams have the same rate and the same length; Failed when one lies elsewhere or
// the lengths or rates differ; NotChecked when the lengths agree but no window held a clear
// signal.
AlignmentCheck check_alignment(const AlignmentCapture& source, std::uint32_t source_rate,
                               const AlignmentCapture& output, std::uint32_t output_rate);

}  // namespace lumetra::processor::detail
