/*
 * Measures the loudness and peaks of audio as it streams in. Each pass splits up to 1024 frames
 * into channels, updates the peaks from the unfiltered samples, applies K-weighting and sums the
 * squared results per frame. Those energies are averaged into 100 ms hops, and every four
 * successive hops into a 400 ms block. Filter states and the unfinished hop carry over from call
 * to call, and finalize() gates and converts the collected lists without changing them.
 */
#include "analyzer/loudness_meter.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "audio-core/clock.hpp"
#include "simd.hpp"

namespace lumetra::analyzer {
namespace {

// Frames converted and filtered per pass of process_interleaved(); the workspace holds one
// such block per channel (8 KiB each), small enough to stay in the first-level cache.
constexpr std::size_t kBlockFrames = 1024;

constexpr double kSilenceDb = -144.0;
// Serves as the floor for linear peaks in level_db() and for short-term energies in finalize(),
// keeping zero out of the logarithm.
constexpr double kLinearFloor = 1e-12;
// Block energy of −70 LUFS: 10^((−70 + 0.691) / 10).
constexpr double kAbsoluteGateEnergy = 1.1724653045822981e-07;
constexpr double kPercentileFloorLufs = -36.0;
// 30 hops of 100 ms make the 3 s short-term window.
constexpr std::size_t kShortTermHops = 30;

// std::round rounds halfway cases away from zero.
double round_half_away(double v) {
  return std::round(v);
}

// Two decimals: -9.456 becomes -945.6, then -946, then -9.46.
double round2(double v) {
  return round_half_away(v * 100.0) / 100.0;
}

double level_db(double linear) {
  return linear <= kLinearFloor ? kSilenceDb : 20.0 * std::log10(linear);
}

// Mean-square energy to LUFS; an energy of 1.0 gives -0.691. The energy must be above zero.
double loudness(double energy) {
  return 10.0 * std::log10(energy) - 0.691;
}

// Sum in list order divided by the count.
double mean(std::span<const double> values) {
  // An empty list would give 0/0, so callers pass at least one value.
  double sum = 0.0;
  for (double v : values) {
    sum += v;
  }
  return sum / static_cast<double>(values.size());
}

// Both K-weighting stages of G channels at once (independent recursions keep the processor
// busy while each waits on its own feedback), adding every y² to its frame's energy in
// channel order. `stages` holds the high shelf and the high pass of each channel in turn.
template <std::size_t G>
void weigh_channels(std::span<Biquad, 2 * G> stages, const double* samples, std::size_t stride,
                    std::size_t frames, double* energies) {
  // Plain local arrays with every loop over them unrolled, so that the compiler keeps the
  // coefficients and states in registers (copies of Biquad objects end up on the stack).
  double b0[2 * G], b1[2 * G], b2[2 * G], a1[2 * G], a2[2 * G], z1[2 * G], z2[2 * G];
#pragma GCC unroll 8
  for (std::size_t s = 0; s < 2 * G; ++s) {
    b0[s] = stages[s].b0;
    b1[s] = stages[s].b1;
    b2[s] = stages[s].b2;
    a1[s] = stages[s].a1;
    a2[s] = stages[s].a2;
    z1[s] = stages[s].z1;
    z2[s] = stages[s].z2;
  }
  for (std::size_t j = 0; j < frames; ++j) {
#pragma GCC unroll 4
    for (std::size_t g = 0; g < G; ++g) {
      // Channels lie one after another, `stride` samples apart, however few frames are in use.
      double x = samples[g * stride + j];
#pragma GCC unroll 2
      // Stage 2g is the shelf and 2g + 1 the high pass; x carries the output of the first into the
      // second.
      for (std::size_t s = 2 * g; s < 2 * g + 2; ++s) {
        // Biquad::process on the locals: the same operations in the same order.
        const double y = b0[s] * x + z1[s];
        z1[s] = b1[s] * x - a1[s] * y + z2[s];
        z2[s] = b2[s] * x - a2[s] * y;
        x = y;
      }
      // Channels are summed with equal weight, not averaged: the same signal in two channels has
      // twice the energy of one, about 3 LU more.
      energies[j] += x * x;
    }
  }
#pragma GCC unroll 8
  for (std::size_t s = 0; s < 2 * G; ++s) {
    // Only the states have changed; without this the next block would start from stale feedback
    // and click.
    stages[s].z1 = z1[s];
    stages[s].z2 = z2[s];
  }
}

}  // namespace

// The tangent adapts the filter to the sample rate. The coefficients give a gain of 1 at 0 Hz,
// rising to vh (about +4 dB) at half the sample rate.
Biquad k_weighting_high_shelf(std::uint32_t sample_rate) {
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

// The numerator 1, -2, 1 sums to zero, so a constant offset is blocked completely, while the gain
// at half the sample rate is 1.
Biquad k_weighting_high_pass(std::uint32_t sample_rate) {
  const double k = std::tan(119.8061151453059 / static_cast<double>(sample_rate));
  const double q = 0.5003270373238773;
  const double a0 = 1.0 + k / q + k * k;
  Biquad f;
  f.b0 = 1.0 / a0;
  f.b1 = -2.0 / a0;
  f.b2 = 1.0 / a0;
  f.a1 = 2.0 * (k * k - 1.0) / a0;
  f.a2 = (1.0 - k / q + k * k) / a0;
  return f;
}

// A rate of 0 is treated as no channels: process_interleaved() then does nothing and finalize()
// reports insufficient audio. The hop is rounded to whole frames, so 44100 Hz gives 4410 and 11025
// Hz gives 1103.
AudioAnalyzer::AudioAnalyzer(std::uint32_t sample_rate, std::uint16_t channels)
    : channels_(sample_rate == 0 ? std::uint16_t{0} : channels) {
  // Rates below 5 Hz would round the hop to no frames at all.
  hop_frames_ = std::max<std::size_t>(
      1, static_cast<std::size_t>(round_half_away(0.1 * static_cast<double>(sample_rate))));
  filters_.reserve(2 * static_cast<std::size_t>(channels_));
  detectors_.reserve(channels_);
  for (std::uint16_t c = 0; c < channels_; ++c) {
    // Shelf first, then high pass: weigh_channels() relies on this order and on two stages per
    // channel.
    filters_.push_back(k_weighting_high_shelf(sample_rate));
    filters_.push_back(k_weighting_high_pass(sample_rate));
    detectors_.push_back(TruePeakDetector::new_with_rate(sample_rate));
  }
  channel_samples_.assign(static_cast<std::size_t>(channels_) * kBlockFrames, 0.0);
  frame_energies_.assign(channels_ > 0 ? kBlockFrames : 0, 0.0);
}

void AudioAnalyzer::process_interleaved(std::span<const float> samples) {
  const std::size_t channels = channels_;
  if (channels == 0) {
    return;
  }
  // Samples after the last whole frame are dropped, not kept for the next call, so callers must
  // pass whole frames.
  const std::size_t frames = samples.size() / channels;
  const std::span<Biquad> stages(filters_);

  for (std::size_t first = 0; first < frames; first += kBlockFrames) {
    const std::size_t count = std::min(kBlockFrames, frames - first);
    const float* source = samples.data() + first * channels;

    simd::deinterleave(source, count, channels, channel_samples_.data(), kBlockFrames);
    for (std::size_t c = 0; c < channels; ++c) {
      const std::span<const double> block(channel_samples_.data() + c * kBlockFrames, count);
      sample_peak_ = std::max(sample_peak_, simd::max_abs(block));
      detectors_[c].push_block(block);
    }

    // weigh_channels() adds to these values, so the previous pass must be cleared first.
    std::fill_n(frame_energies_.data(), count, 0.0);
    std::size_t c = 0;
    // Channels go in pairs, with an odd last one alone: five channels make two pairs and one
    // single. The stages of channel c start at 2c.
    for (; c + 2 <= channels; c += 2) {
      weigh_channels<2>(stages.subspan(2 * c).first<4>(),
                        channel_samples_.data() + c * kBlockFrames, kBlockFrames, count,
                        frame_energies_.data());
    }
    if (c < channels) {
      weigh_channels<1>(stages.subspan(2 * c).first<2>(),
                        channel_samples_.data() + c * kBlockFrames, kBlockFrames, count,
                        frame_energies_.data());
    }

    // Locals: the members would be reloaded after every store to the energy lists.
    double hop_energy = hop_energy_;
    std::size_t hop_frame_count = hop_frame_count_;
    const std::size_t hop_frames = hop_frames_;
    for (std::size_t j = 0; j < count; ++j) {
      hop_energy += frame_energies_[j];
      // A hop may span passes and calls: at 48 kHz it takes 4800 frames, more than four passes of
      // 1024.
      if (++hop_frame_count < hop_frames) {
        continue;
      }
      sub_block_energies_.push_back(hop_energy / static_cast<double>(hop_frame_count));
      hop_frame_count = 0;
      hop_energy = 0.0;
      const std::size_t hops = sub_block_energies_.size();
      // From the fourth hop on, each new hop completes a block that shares three hops with the one
      // before, so 1 s of audio gives 7 blocks. An unfinished hop at the end never enters a block.
      if (hops >= 4) {
        block_energies_.push_back(
            mean(std::span<const double>(sub_block_energies_).subspan(hops - 4)));
      }
    }
    hop_energy_ = hop_energy;
    hop_frame_count_ = hop_frame_count;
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

  // Reached with fewer than four full hops, under about 0.4 s, or with no channels. The peaks are
  // still reported, here and in the next early return, but unrounded.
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
    // Gating compares energies directly, so digital silence never reaches the logarithm.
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
  // Inverts loudness() at 10 LU below the mean of the blocks that passed the first gate, which is
  // a tenth of their mean energy: a mean of 0.01 sets the gate at 0.001.
  const double relative_gate = std::pow(10.0, (absolute_lufs - 10.0 + 0.691) / 10.0);
  std::erase_if(gated, [&](double energy) { return energy < relative_gate; });
  const double integrated_lufs = gated.empty() ? absolute_lufs : loudness(mean(gated));

  std::vector<double> short_term;
  const std::span<const double> hops(sub_block_energies_);
  // The window moves one hop at a time: 10 s of audio, or 100 hops, gives 71 windows. Under 30
  // hops there are none, and the short-term maximum stays unset.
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

  std::vector<double> loud = short_term;
  std::erase_if(loud, [](double lufs) { return !(lufs > kPercentileFloorLufs); });
  // Stands when no window is louder than -36 LUFS, as in short or quiet files.
  double percentile = integrated_lufs;
  if (!loud.empty()) {
    std::sort(loud.begin(), loud.end());
    const double count = static_cast<double>(loud.size());
    // Position in ascending order: 71 values give 63.9, rounded to index 64. The clamp matters for
    // short lists: one value gives 0.9, rounded to 1, which is past the end.
    const auto index =
        std::min(static_cast<std::size_t>(round_half_away(count * 0.9)), loud.size() - 1);
    percentile = loud[index];
  }

  // Compared before rounding, so two-decimal results may seem to disagree with the warning right
  // at the 0.1 dB limit.
  if (true_peak_db > sample_peak_db + 0.1) {
    result.warnings = {"INTER_SAMPLE_PEAKS_DETECTED"};
  }
  result.analyzed_timestamp_utc = core::unix_now_seconds();
  result.integrated_lufs = round2(integrated_lufs);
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
