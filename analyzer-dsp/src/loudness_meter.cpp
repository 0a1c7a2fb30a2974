/*
 * Measures the loudness and peak level of interleaved float audio fed in piece by piece, then
 * turns the running totals into an AnalysisResult. Samples pass in blocks through a split into one
 * column per channel, a true-peak detector for each channel, and K-weighting filters whose squared
 * outputs are summed per frame. Those frame energies collect into 100 ms hops, and each run of
 * four hops yields one overlapping gating block. Filter states, the open hop and the hop and block
 * lists persist between calls, so pieces must arrive in stream order. Finalizing only reads this
 * state: it gates the blocks for integrated loudness and slides a longer window over the hops for
 * short-term values.
 */
#include "analyzer/loudness_meter.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "audio-core/clock.hpp"
#include "simd.hpp"

namespace lumetra::analyzer {
namespace {

// Frames converted and filtered per pass of process_interleaved(); the workspace holds one
// such block per channel (8 KiB each), small enough to stay in the first-level cache.
constexpr std::size_t kBlockFrames = 1024;

constexpr double kSilenceDb = -144.0;
// Levels at or below this skip log10, which would give minus infinity for digital silence;
// short-term windows at or below it are left out.
constexpr double kLinearFloor = 1e-12;
// Block energy of −70 LUFS: 10^((−70 + 0.691) / 10).
constexpr double kAbsoluteGateEnergy = 1.1724653045822981e-07;
constexpr double kPercentileFloorLufs = -36.0;
// Thirty hops of 100 ms make the 3 s short-term window.
constexpr std::size_t kShortTermHops = 30;

// std::round rounds halfway cases away from zero.
double round_half_away(double v) {
  return std::round(v);
}

// Keeps two decimals: −23.456 becomes −2345.6, then −2346, then −23.46.
double round2(double v) {
  return round_half_away(v * 100.0) / 100.0;
}

double level_db(double linear) {
  return linear <= kLinearFloor ? kSilenceDb : 20.0 * std::log10(linear);
}

// Takes a weighted mean square, so an energy of 1.0 reads −0.691 LUFS. Callers pass only positive
// energies, since zero would give minus infinity.
double loudness(double energy) {
  return 10.0 * std::log10(energy) - 0.691;
}

// Sum in list order divided by the count.
double mean(std::span<const double> values) {
  // An empty span would end in 0/0, so callers check for emptiness first or pass a fixed four
  // hops.
  double sum = 0.0;
  for (double v : values) {
    sum += v;
  }
  return sum / static_cast<double>(values.size());
}

using simd::Vec4;
using Lanes = long long __attribute__((vector_size(4 * sizeof(long long))));

[[gnu::always_inline]] inline Vec4 lane(Vec4 v, long long i) {
  return __builtin_shuffle(v, Lanes{i, i, i, i});
}

[[gnu::always_inline]] inline Vec4 splat(double x) {
  return Vec4{x, x, x, x};
}

// Σ_i v_i · rows[i], summed pairwise.
[[gnu::always_inline]] inline Vec4 combine(const Vec4 (&v)[4], const double (&rows)[4][4]) {
  return (v[0] * simd::load(rows[0]) + v[1] * simd::load(rows[1])) +
         (v[2] * simd::load(rows[2]) + v[3] * simd::load(rows[3]));
}

// Both K-weighting stages of G channels, adding every y² to its frame's energy in channel
// order: four frames at a time through the linear system, the last frames of the call (fewer
// than four) through the biquads. `stages` holds the high shelf and the high pass of each
// channel in turn; their states are the system's.
template <std::size_t G>
[[gnu::always_inline]] inline void weigh_channels(const KWeightingSystem& system, Biquad* stages,
                                                  const double* samples, std::size_t stride,
                                                  std::size_t frames, double* energies) {
  Vec4 state[G];
#pragma GCC unroll 4
  for (std::size_t g = 0; g < G; ++g) {
    // The lane order (shelf z1, z2, then high-pass z1, z2) must match the order of s[0..3] in
    // k_weighting_system(), or the tables would mix up the states.
    state[g] = Vec4{stages[2 * g].z1, stages[2 * g].z2, stages[2 * g + 1].z1, stages[2 * g + 1].z2};
  }
  std::size_t j = 0;
  for (; j + 4 <= frames; j += 4) {
    // Starts from what earlier channels left here, so the caller has to zero the energies before
    // the first channel of a block.
    Vec4 energy = simd::load(energies + j);
#pragma GCC unroll 4
    for (std::size_t g = 0; g < G; ++g) {
      const double* x = samples + g * stride + j;
      // Both y and the next state depend on the state before these four frames, so its lanes are
      // broadcast before state[g] is overwritten.
      const Vec4 s[4] = {lane(state[g], 0), lane(state[g], 1), lane(state[g], 2),
                         lane(state[g], 3)};
      const Vec4 in[4] = {splat(x[0]), splat(x[1]), splat(x[2]), splat(x[3])};
      const Vec4 y = combine(s, system.out_from_state) + combine(in, system.out_from_input);
      state[g] = combine(s, system.state_from_state) + combine(in, system.state_from_input);
      energy += y * y;
    }
    std::memcpy(energies + j, &energy, sizeof energy);
  }
#pragma GCC unroll 4
  for (std::size_t g = 0; g < G; ++g) {
    // The states go back to the biquads before the tail loop, which continues from them and leaves
    // them ready for the next call.
    stages[2 * g].z1 = state[g][0];
    stages[2 * g].z2 = state[g][1];
    stages[2 * g + 1].z1 = state[g][2];
    stages[2 * g + 1].z2 = state[g][3];
  }
  // kBlockFrames is a multiple of four, so only the last block of a process_interleaved() call can
  // get here.
  for (; j < frames; ++j) {
    for (std::size_t g = 0; g < G; ++g) {
      const double y = stages[2 * g + 1].process(stages[2 * g].process(samples[g * stride + j]));
      energies[j] += y * y;
    }
  }
}

LUMETRA_SIMD_CLONES void weigh_two_channels(const KWeightingSystem& system, Biquad* stages,
                                            const double* samples, std::size_t stride,
                                            std::size_t frames, double* energies) {
  weigh_channels<2>(system, stages, samples, stride, frames, energies);
}

LUMETRA_SIMD_CLONES void weigh_one_channel(const KWeightingSystem& system, Biquad* stages,
                                           const double* samples, std::size_t stride,
                                           std::size_t frames, double* energies) {
  weigh_channels<1>(system, stages, samples, stride, frames, energies);
}

}  // namespace

Biquad k_weighting_high_shelf(std::uint32_t sample_rate) {
  // The coefficients are derived for the given rate, which must not be zero; the constructor
  // creates no filters in that case. Dividing by a0 makes the leading feedback coefficient 1,
  // which the recurrence leaves implicit.
  const double k = std::tan(5284.078578647628 / static_cast<double>(sample_rate));
  const double q = 0.7071752369554196;
  const double vh = 1.5848647011308556;
  const double vb = 1.2589140960092773;
  const double a0 = 1.0 + k / q + k * k;
  Biquad f;
  f.b0 = (vh + vb * k / q + k * k) / a0;
  f.b1 = 2.0 * (k * k - vh) / a0;
  f.b2 = (vh - vb * k / q + k * k) / a0;
  f.a1 = 2.0 * (k * k - 1.0) / a0;
  f.a2 = (1.0 - k / q + k * k) / a0;
  return f;
}

Biquad k_weighting_high_pass(std::uint32_t sample_rate) {
  const double k = std::tan(119.8061151453059 / static_cast<double>(sample_rate));
  const double q = 0.5003270373238773;
  const double a0 = 1.0 + k / q + k * k;
  Biquad f;
  // The three numerator terms sum to zero, so a constant offset in the signal adds no energy once
  // the filter has settled.
  f.b0 = 1.0 / a0;
  f.b1 = -2.0 / a0;
  f.b2 = 1.0 / a0;
  f.a1 = 2.0 * (k * k - 1.0) / a0;
  f.a2 = (1.0 - k / q + k * k) / a0;
  return f;
}

KWeightingSystem k_weighting_system(const Biquad& high_shelf, const Biquad& high_pass) {
  using Long = long double;
  // One step of both stages, as Biquad::process computes it, in long double.
  const auto step = [&](Long(&s)[4], Long x) {
    // Both stages run in series, the shelf's y1 being the high pass's input. The new states are
    // held in temporaries because each z1 update still needs the old z2.
    const Long y1 = Long{high_shelf.b0} * x + s[0];
    const Long shelf_z1 = Long{high_shelf.b1} * x - Long{high_shelf.a1} * y1 + s[1];
    const Long shelf_z2 = Long{high_shelf.b2} * x - Long{high_shelf.a2} * y1;
    const Long y = Long{high_pass.b0} * y1 + s[2];
    const Long pass_z1 = Long{high_pass.b1} * y1 - Long{high_pass.a1} * y + s[3];
    const Long pass_z2 = Long{high_pass.b2} * y1 - Long{high_pass.a2} * y;
    s[0] = shelf_z1;
    s[1] = shelf_z2;
    s[2] = pass_z1;
    s[3] = pass_z2;
    return y;
  };
  // The system is linear: each table row is the response of four steps to one unit state or
  // one unit input.
  KWeightingSystem system{};
  // Sources 0 to 3 set one state to 1, sources 4 to 7 one input. Source 5, for example, feeds {0,
  // 1, 0, 0} from rest and fills row 1 of the input tables; its first output is 0 because the
  // impulse arrives one frame later.
  for (int source = 0; source < 8; ++source) {
    Long s[4] = {};
    Long x[4] = {};
    if (source < 4) {
      s[source] = 1;
    } else {
      x[source - 4] = 1;
    }
    double(&out)[4][4] = source < 4 ? system.out_from_state : system.out_from_input;
    double(&next)[4][4] = source < 4 ? system.state_from_state : system.state_from_input;
    const int row = source % 4;
    for (int k = 0; k < 4; ++k) {
      // step() advances s, so k has to run in time order. Rounding to double happens only when a
      // finished value is stored.
      out[row][k] = static_cast<double>(step(s, x[k]));
    }
    for (int r = 0; r < 4; ++r) {
      next[row][r] = static_cast<double>(s[r]);
    }
  }
  return system;
}

// A zero rate is treated as zero channels, which makes processing a no-op and finalize() report
// insufficient data. Mono gets weight 2, as if the same signal played on two channels. That weight
// is computed from channels_, so channels_ must be declared before it in the class.
AudioAnalyzer::AudioAnalyzer(std::uint32_t sample_rate, std::uint16_t channels)
    : channels_(sample_rate == 0 ? std::uint16_t{0} : channels),
      channel_weight_(channels_ == 1 ? 2.0 : 1.0) {
  // Rates below 5 Hz would round the hop to no frames at all.
  hop_frames_ = std::max<std::size_t>(
      1, static_cast<std::size_t>(round_half_away(0.1 * static_cast<double>(sample_rate))));
  filters_.reserve(2 * static_cast<std::size_t>(channels_));
  detectors_.reserve(channels_);
  for (std::uint16_t c = 0; c < channels_; ++c) {
    // Each channel owns two neighbouring entries, shelf at 2c and high pass at 2c + 1;
    // weigh_channels() indexes them that way.
    filters_.push_back(k_weighting_high_shelf(sample_rate));
    filters_.push_back(k_weighting_high_pass(sample_rate));
    detectors_.push_back(TruePeakDetector::new_with_rate(sample_rate));
  }
  if (channels_ > 0) {
    // One table set serves every channel because all filter pairs have the same coefficients and
    // differ only in state.
    k_weighting_ = k_weighting_system(filters_[0], filters_[1]);
  }
  channel_samples_.assign(static_cast<std::size_t>(channels_) * kBlockFrames, 0.0);
  frame_energies_.assign(channels_ > 0 ? kBlockFrames : 0, 0.0);
}

void AudioAnalyzer::process_interleaved(std::span<const float> samples) {
  const std::size_t channels = channels_;
  if (channels == 0) {
    return;
  }
  // Samples beyond the last whole frame are ignored and not carried over: seven stereo samples
  // give three frames. Each call should therefore hold whole frames.
  const std::size_t frames = samples.size() / channels;

  for (std::size_t first = 0; first < frames; first += kBlockFrames) {
    const std::size_t count = std::min(kBlockFrames, frames - first);
    const float* source = samples.data() + first * channels;

    // Fills the columns that the detectors and filters below read, so it has to come first. A
    // short last block leaves old samples past count, hence the explicit lengths.
    sample_peak_ = std::max(
        sample_peak_,
        simd::deinterleave(source, count, channels, channel_samples_.data(), kBlockFrames));
    for (std::size_t c = 0; c < channels; ++c) {
      detectors_[c].push_block(
          std::span<const double>(channel_samples_.data() + c * kBlockFrames, count));
    }

    std::fill_n(frame_energies_.data(), count, 0.0);
    std::size_t c = 0;
    // Channels go in pairs, each using four biquads; with five channels, 0–1 and 2–3 are paired
    // and 4 is handled alone.
    for (; c + 2 <= channels; c += 2) {
      weigh_two_channels(k_weighting_, filters_.data() + 2 * c,
                         channel_samples_.data() + c * kBlockFrames, kBlockFrames, count,
                         frame_energies_.data());
    }
    if (c < channels) {
      weigh_one_channel(k_weighting_, filters_.data() + 2 * c,
                        channel_samples_.data() + c * kBlockFrames, kBlockFrames, count,
                        frame_energies_.data());
    }

    // The frames of this block in runs that end where a hop ends.
    for (std::size_t j = 0; j < count;) {
      // With 4410-frame hops, four blocks supply 4096 frames; the fifth adds a run of 314 that
      // closes the hop, then a run of 710 that opens the next. The open hop is never full here, so
      // a run is at least one frame.
      const std::size_t run = std::min(count - j, hop_frames_ - hop_frame_count_);
      hop_energy_ += simd::sum(std::span<const double>(frame_energies_.data() + j, run));
      hop_frame_count_ += run;
      j += run;
      if (hop_frame_count_ < hop_frames_) {
        continue;
      }
      sub_block_energies_.push_back(channel_weight_ * hop_energy_ /
                                    static_cast<double>(hop_frame_count_));
      hop_frame_count_ = 0;
      hop_energy_ = 0.0;
      const std::size_t hops = sub_block_energies_.size();
      // From the fourth hop on, every hop adds a block that shares three hops with the one before,
      // so ten hops give seven blocks. An unfinished hop never reaches the results.
      if (hops >= 4) {
        block_energies_.push_back(
            mean(std::span<const double>(sub_block_energies_).subspan(hops - 4)));
      }
    }
  }
}

core::AnalysisResult AudioAnalyzer::finalize(std::string_view source_fingerprint) const {
  const double sample_peak_db = level_db(sample_peak_);
  double true_peak = 0.0;
  for (const TruePeakDetector& detector : detectors_) {
    true_peak = std::max(true_peak, detector.running_max());
  }
  const double true_peak_db = level_db(true_peak);

  core::AnalysisResult result;
  result.source_fingerprint = std::string(source_fingerprint);

  // Fewer than four complete hops were collected, so only the peaks can be reported.
  if (block_energies_.empty()) {
    result.sample_peak_dbfs = sample_peak_db;
    result.true_peak_dbtp = true_peak_db;
    result.is_silent_or_insufficient = true;
    result.warnings = {"INSUFFICIENT_AUDIO_DATA"};
    return result;
  }

  std::vector<double> gated;
  gated.reserve(block_energies_.size());
  for (double energy : block_energies_) {
    if (energy >= kAbsoluteGateEnergy) {
      gated.push_back(energy);
    }
  }
  if (gated.empty()) {
    result.integrated_lufs = -70.0;
    result.representative_dj_lufs = -70.0;
    result.sample_peak_dbfs = sample_peak_db;
    result.true_peak_dbtp = true_peak_db;
    result.is_silent_or_insufficient = true;
    result.warnings = {"ALL_BLOCKS_BELOW_ABSOLUTE_GATE"};
    return result;
  }

  const double absolute_lufs = loudness(mean(gated));
  // Inverts loudness() at 10 LU below the first mean, which amounts to a tenth of its energy: a
  // mean of 0.01 gives a gate of 0.001.
  const double relative_gate = std::pow(10.0, (absolute_lufs - 10.0 + 0.691) / 10.0);
  std::erase_if(gated, [&](double energy) { return energy < relative_gate; });
  const double integrated_lufs = gated.empty() ? absolute_lufs : loudness(mean(gated));

  std::vector<double> short_term;
  const std::span<const double> hops(sub_block_energies_);
  // Adding on the left avoids unsigned underflow when there are fewer than 30 hops; the loop then
  // runs zero times. With 35 hops it yields six windows.
  for (std::size_t start = 0; start + kShortTermHops <= hops.size(); ++start) {
    double sum = 0.0;
    for (double energy : hops.subspan(start, kShortTermHops)) {
      sum += energy;
    }
    const double m = sum / static_cast<double>(kShortTermHops);
    if (m > kLinearFloor) {
      short_term.push_back(loudness(m));
    }
  }

  std::optional<double> short_term_max;
  if (!short_term.empty()) {
    short_term_max = *std::max_element(short_term.begin(), short_term.end());
  }

  // Filtered and sorted as a copy. If no window is louder than the floor, the percentile falls
  // back to the integrated loudness.
  std::vector<double> loud = short_term;
  std::erase_if(loud, [](double lufs) { return !(lufs > kPercentileFloorLufs); });
  double percentile = integrated_lufs;
  if (!loud.empty()) {
    std::sort(loud.begin(), loud.end());
    const double count = static_cast<double>(loud.size());
    // Twenty values give index 18. Three give 2.7, rounded to 3 and clamped to 2, the last
    // element.
    const auto index =
        std::min(static_cast<std::size_t>(round_half_away(count * 0.9)), loud.size() - 1);
    percentile = loud[index];
  }

  // Compares the unrounded levels. This assignment replaces the whole list, so it must precede the
  // mono note appended below.
  if (true_peak_db > sample_peak_db + 0.1) {
    result.warnings = {"INTER_SAMPLE_PEAKS_DETECTED"};
  }
  if (channels_ == 1) {
    result.warnings.emplace_back(kDualMonoNote);
  }
  result.analyzed_timestamp_utc = core::unix_now_seconds();
  result.integrated_lufs = round2(integrated_lufs);
  // Stays unset when no short-term window qualified, for instance with less than 3 s of audio.
  if (short_term_max) {
    result.short_term_max_lufs = round2(*short_term_max);
  }
  result.short_term_percentile_lufs = round2(percentile);
  result.representative_dj_lufs = round2(percentile);
  result.sample_peak_dbfs = round2(sample_peak_db);
  result.true_peak_dbtp = round2(true_peak_db);
  result.is_silent_or_insufficient = false;
  result.analyzer_version = core::kAnalyzerVersion;
  return result;
}

}  // namespace lumetra::analyzer
