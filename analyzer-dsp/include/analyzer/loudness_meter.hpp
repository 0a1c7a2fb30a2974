// The loudness meter: gated integrated loudness after ITU-R BS.1770-4, short-term (3 s)
// loudness with its maximum and 90th percentile, sample peak and true peak of one stream.
//
// A frame is one sample per channel; samples are interleaved f32 at full scale ±1.0. Unlike a
// textbook meter, every channel has weight 1.0 whatever the channel count, and the K-weighting
// filters are designed for the stream's actual sample rate. A mono stream is measured as a DJ
// mixer plays it, on both sides: as dual mono, its one channel counted twice (+3.01 dB over the
// single channel), which its result says with kDualMonoNote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "analyzer/true_peak.hpp"
#include "audio-core/records.hpp"

namespace lumetra::analyzer {

// A biquad in transposed direct form II; coefficients are normalised so that a0 = 1.
struct Biquad {
  double b0 = 1.0;
  double b1 = 0.0;
  double b2 = 0.0;
  double a1 = 0.0;
  double a2 = 0.0;
  double z1 = 0.0;
  double z2 = 0.0;

  double process(double x) {
    const double y = b0 * x + z1;
    z1 = b1 * x - a1 * y + z2;
    z2 = b2 * x - a2 * y;
    return y;
  }
};

// The two K-weighting stages designed for `sample_rate` Hz, with zeroed states: the high shelf
// (+4 dB above about 1.7 kHz) and the high pass (about 38 Hz), whose numerator is normalised
// so that it has unity gain at the Nyquist frequency.
Biquad k_weighting_high_shelf(std::uint32_t sample_rate);
Biquad k_weighting_high_pass(std::uint32_t sample_rate);

// Both K-weighting stages of one channel as one linear system over their four states
// s = (high shelf z1, z2, high pass z1, z2), the same map as Biquad::process through the shelf
// and then the high pass, written for four frames at once. From the state s before them and
// their inputs x0 … x3:
//   y_k = Σ_i out_from_state[i][k] · s_i + Σ_m out_from_input[m][k] · x_m     (k = 0 … 3)
//   s_r after them = Σ_i state_from_state[i][r] · s_i + Σ_m state_from_input[m][r] · x_m
// so that four frames cost a few vector operations and no frame waits on the one before. The
// tables are built in long double from the biquads' coefficients; the results agree with the
// biquads stepped one by one to rounding (about 1e-15 of the signal).
struct KWeightingSystem {
  double out_from_state[4][4];
  double out_from_input[4][4];
  double state_from_state[4][4];
  double state_from_input[4][4];
};

KWeightingSystem k_weighting_system(const Biquad& high_shelf, const Biquad& high_pass);

// Measures one stream. Not thread-safe: one meter serves one stream on one thread at a time.
// Memory grows by two f64 per 100 ms of audio; nothing else grows with the stream's length.
// The analysis warning of a mono stream measured as dual mono (a note, not a fault).
inline constexpr const char* kDualMonoNote = "MONO_MEASURED_AS_DUAL_MONO";

class AudioAnalyzer {
 public:
  // A meter needs a positive rate and at least one channel; one built with 0 for either
  // ignores every sample and finalizes to the "insufficient audio" result.
  AudioAnalyzer(std::uint32_t sample_rate, std::uint16_t channels);

  // Consumes floor(samples.size() / channels) whole frames; a trailing partial frame is
  // dropped, so the next call starts a new frame at its first sample. Calls may have any
  // size. Allocates only when an energy list grows (once per 100 ms of audio).
  void process_interleaved(std::span<const float> samples);

  // The measurement of everything consumed so far. Frames of an unfinished 100 ms hop are
  // not counted. Leaves the meter unchanged.
  core::AnalysisResult finalize(std::string_view source_fingerprint) const;

 private:
  // Immutable after construction.
  std::uint16_t channels_;
  double channel_weight_;   // 2 for a mono stream (dual mono), else 1
  std::size_t hop_frames_;  // round(0.1 s × rate); a 400 ms block is four hops

  // Stream state.
  std::vector<Biquad> filters_;     // two per channel: [2c] high shelf, [2c + 1] high pass
  KWeightingSystem k_weighting_{};  // the same stages, four frames at a time
  std::vector<TruePeakDetector> detectors_;
  std::vector<double> sub_block_energies_;  // one per 100 ms hop
  std::vector<double> block_energies_;      // one per 400 ms block, every 100 ms
  double sample_peak_ = 0.0;                // linear
  std::size_t hop_frame_count_ = 0;
  double hop_energy_ = 0.0;

  // Workspace of process_interleaved(), sized at construction: one block of frames as f64,
  // channel by channel, and the K-weighted energy of each of those frames.
  std::vector<double> channel_samples_;
  std::vector<double> frame_energies_;
};

}  // namespace lumetra::analyzer
