// The true-peak limiter: brings every oversampled peak of a whole track under a ceiling.
//
// A frame is one sample per channel; samples are interleaved f32 at full scale ±1.0. The
// limiter is linked: one gain per frame, applied to every channel of that frame. A track goes
// through either in one call (process_cancellable) or block by block (start_track,
// process_block, finish_track); both give the same samples to the last bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "audio-core/cancellation.hpp"
#include "processor/error.hpp"

namespace lumetra::processor {

struct LimiterConfig {
  // Linear amplitude no true peak of the output may exceed.
  double ceiling = 1.0;
  // How many frames a gain reduction starts before the peak that needs it (the window of
  // the look-ahead minimum); 0 behaves like 1.
  std::uint32_t lookahead_frames = 8;
  // Per-frame recovery factor r in [0, 1]: after a reduction the gain moves from v to
  // v · r + (1 − r), towards 1.0.
  double release_coefficient = 0.0;

  // The settings the processing pipeline uses for a requested ceiling in dBTP: a ceiling
  // 0.15 dB below it and never above full scale, a 5 ms look-ahead (at least 8 frames,
  // rounded half away from zero) and a 50 ms release time constant.
  static LimiterConfig for_ceiling_dbtp(double ceiling_dbtp, std::uint32_t sample_rate);
};

// One limiter serves one processing run on one thread; it is not thread-safe. The counters
// add up over every call on the same limiter.
class TruePeakLimiter {
 public:
  // `sample_rate` selects the oversampling of the true-peak detectors (4x up to 48 kHz, 2x up
  // to 96 kHz, none above). Counters start at 0.
  TruePeakLimiter(std::uint16_t channels, const LimiterConfig& config, std::uint32_t sample_rate);
  TruePeakLimiter(TruePeakLimiter&&) noexcept;
  TruePeakLimiter& operator=(TruePeakLimiter&&) noexcept;
  ~TruePeakLimiter();

  // Limits the floor(samples.size() / channels) whole frames of `samples` and returns them,
  // the same length, as a new buffer; a trailing partial frame is dropped (no frames for a
  // limiter of 0 channels). Input whose true peak stays under the ceiling comes back
  // bit-identical. Besides the output, the call holds O(channels + look-ahead) state; it
  // never allocates per sample.
  //
  // `cancel` (nullptr: cannot be cancelled) is read every 4096 frames of each pass, frame 0
  // included; when raised, the call ends with `Cancelled` and its output is discarded (the
  // counters keep what they had reached).
  std::expected<std::vector<float>, ProcessorError> process_cancellable(
      std::span<const float> samples, const core::CancellationFlag* cancel);

  // Block by block: start_track, then process_block (or process_block_gains) for each block of
  // the track, then finish_track (or finish_track_gains). Only the detectors, the look-ahead
  // window and one safety block are held.
  //
  // Starts a track with fresh detector state.
  void start_track();
  // Limits the whole frames of `input` (its size a multiple of channels) and writes the frames
  // whose look-ahead window is now complete into `output`, which must have room for
  // input.size() samples. Returns the samples written: the output lags the input by at most
  // latency_frames(). Allocates nothing.
  std::size_t process_block(std::span<const float> input, std::span<float> output);
  // The same, writing only each completed frame's gain (room for input.size() / channels gains);
  // returns the gains written. The output sample of channel c of frame i is gains[i] · input[i, c]
  // (f32 product), times safety_scale() when that is below 1.
  std::size_t process_block_gains(std::span<const float> input, std::span<float> gains);
  // Both at once: the gains into `gains` and the same frames' samples (before any safety scale)
  // into `output`; returns the frames written.
  std::size_t process_block_gains(std::span<const float> input, std::span<float> gains,
                                  std::span<float> output);
  // Writes the frames still held into `output` (room for latency_frames() × channels samples)
  // and ends the track; returns the samples written.
  std::size_t finish_track(std::span<float> output);
  // The same for the gains (room for latency_frames() gains); returns the gains written.
  std::size_t finish_track_gains(std::span<float> gains);
  // The same for both (room for latency_frames() gains and frames); returns the frames written.
  std::size_t finish_track_gains(std::span<float> gains, std::span<float> output);
  // After finish_track: the uniform scale (< 1) the whole output of the track needs because its
  // own true peak went over the ceiling (the safety pass): each output sample is then multiplied
  // by it, as process_cancellable does. 1 when it needs none. Not yet in max_gain_reduction_db().
  float safety_scale() const { return safety_scale_; }
  // Lowers the ceiling region by region for the tracks started after it: frame j of a track is
  // limited under ceiling() · scales[j / region_frames] (frames past the last region, and every
  // frame with an empty `scales`, under ceiling() itself). The safety pass still measures against
  // ceiling(). `scales` (each at most 1) must outlive those tracks.
  void set_ceiling_scales(std::span<const float> scales, std::uint32_t region_frames);
  // Frames the block output lags behind the input: look-ahead − 1 (0 for a look-ahead of 0).
  std::uint32_t latency_frames() const { return window_ - 1; }

  // Largest gain reduction applied by the tracks finished so far, in dB (positive = reduction),
  // including the uniform scaling of process_cancellable's safety pass; 0 when the limiter
  // never acted.
  double max_gain_reduction_db() const { return max_gain_reduction_db_; }
  // Frames whose gain was below 0.9999 (about −0.0009 dB); smaller dips are applied but not
  // counted.
  std::uint64_t gain_reduced_frames() const { return gain_reduced_frames_; }
  std::uint64_t processed_frames() const { return processed_frames_; }

  std::uint16_t channels() const { return channels_; }
  double ceiling() const { return ceiling_; }
  std::uint32_t lookahead_frames() const { return lookahead_frames_; }
  double release_coefficient() const { return release_coefficient_; }
  std::uint32_t sample_rate() const { return sample_rate_; }

 private:
  // Immutable after construction.
  std::uint16_t channels_;
  double ceiling_;
  std::uint32_t lookahead_frames_;
  double release_coefficient_;
  std::uint32_t sample_rate_;

  // Counters, updated by process_cancellable() and the block calls.
  double max_gain_reduction_db_ = 0.0;
  std::uint64_t gain_reduced_frames_ = 0;
  std::uint64_t processed_frames_ = 0;

  // Region scales of the ceiling (set_ceiling_scales); empty when there are none.
  std::span<const float> ceiling_scales_;
  std::uint32_t scale_region_frames_ = 1;

  // The track in progress (see limiter.cpp).
  struct TrackState;
  std::uint32_t window_;
  std::unique_ptr<TrackState> track_;
  float safety_scale_ = 1.0f;
  // The lowest counted gain since it was last added to max_gain_reduction_db_.
  double lowest_gain_ = 1.0;

  // Gains frame `frame` of the track, writes its samples at `to` and its gain at `gain_to` (where
  // not null) and measures it.
  void emit(std::size_t frame, float* to, float* gain_to);
  std::size_t process(std::span<const float> input, float* output, float* gains);
  std::size_t finish(float* output, float* gains);
  // Adds the lowest gain counted so far to max_gain_reduction_db_.
  void count_lowest_gain();
  // The safety detectors take the widened output block.
  void measure_safety_block();
};

}  // namespace lumetra::processor
