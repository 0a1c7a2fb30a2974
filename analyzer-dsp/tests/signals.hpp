// Test and benchmark signals, synthesised in code: interleaved f32 at full scale ±1.0.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <numeric>
#include <random>
#include <vector>

namespace lumetra::analyzer::testing {

// A phase-continuous sine, identical in every channel, built segment by segment.
class ToneBuilder {
 public:
  ToneBuilder(std::uint32_t sample_rate, std::uint16_t channels, double frequency_hz,
              double phase_degrees = 0.0)
      : rate_(sample_rate),
        channels_(channels),
        step_(2.0 * std::numbers::pi * frequency_hz / sample_rate),
        phase_(phase_degrees * std::numbers::pi / 180.0) {
    // An integral frequency repeats exactly every rate / gcd(rate, frequency) samples: one
    // table of that length makes long tones cheap to synthesise.
    if (frequency_hz == std::floor(frequency_hz)) {
      period_.resize(sample_rate / std::gcd(sample_rate, static_cast<std::uint32_t>(frequency_hz)));
      for (std::size_t k = 0; k < period_.size(); ++k) {
        period_[k] = value_at(k);
      }
    }
  }

  // `seconds` more of the tone at `amplitude` (linear peak); a fade ramps linearly in and out.
  ToneBuilder& linear(double seconds, double amplitude, double fade_seconds = 0.0) {
    const auto frames = static_cast<std::size_t>(std::llround(seconds * rate_));
    const auto fade = static_cast<std::size_t>(std::llround(fade_seconds * rate_));
    const std::size_t first = samples_.size();
    samples_.resize(first + frames * channels_);
    float* out = samples_.data() + first;
    for (std::size_t j = 0; j < frames; ++j, ++n_) {
      double gain = amplitude;
      if (fade > 0) {
        gain *= std::min(
            {1.0, static_cast<double>(j) / fade, static_cast<double>(frames - 1 - j) / fade});
      }
      const double unit = period_.empty() ? value_at(n_) : period_[n_ % period_.size()];
      const auto value = static_cast<float>(gain * unit);
      std::fill_n(out + j * channels_, channels_, value);
    }
    return *this;
  }
  ToneBuilder& dbfs(double seconds, double peak_dbfs) {
    return linear(seconds, std::pow(10.0, peak_dbfs / 20.0));
  }

  const std::vector<float>& samples() const { return samples_; }

 private:
  double value_at(std::size_t n) const { return std::sin(step_ * static_cast<double>(n) + phase_); }

  std::uint32_t rate_;
  std::uint16_t channels_;
  double step_;
  double phase_;
  std::vector<double> period_;
  std::size_t n_ = 0;
  std::vector<float> samples_;
};

inline std::vector<float> sine(std::uint32_t sample_rate, std::uint16_t channels,
                               double frequency_hz, double amplitude, double seconds,
                               double phase_degrees = 0.0) {
  return ToneBuilder(sample_rate, channels, frequency_hz, phase_degrees)
      .linear(seconds, amplitude)
      .samples();
}

// Stereo "programme material": kick, hats, bass and a pad with different content left and
// right, an intro, a quiet breakdown and loud sections, peaking near -1 dBFS. Deterministic.
inline std::vector<float> programme(std::uint32_t sample_rate, double seconds) {
  const auto frames = static_cast<std::size_t>(seconds * sample_rate);
  std::vector<float> out(2 * frames);
  std::mt19937 noise(12345);
  const double fs = sample_rate;
  const double two_pi = 2.0 * std::numbers::pi;
  const double bass_notes[] = {55.0, 65.41, 49.0, 73.42};
  double hat_state = 0.0;
  for (std::size_t j = 0; j < frames; ++j) {
    const double t = j / fs;
    const double bar = std::fmod(t, 8.0);
    // Arrangement: intro, drop, breakdown, drop (every 8 s).
    const double section = bar < 2.0 ? 0.35 : bar < 6.0 ? 1.0 : 0.06;
    const double beat = std::fmod(t, 0.5);
    const double kick =
        0.55 * std::exp(-beat / 0.09) *
        std::sin(two_pi * (45.0 * beat + 60.0 * 0.03 * (1.0 - std::exp(-beat / 0.03))));
    const double white = static_cast<double>(noise()) / 4294967296.0 * 2.0 - 1.0;
    const double hat_env = std::exp(-std::fmod(t + 0.25, 0.5) / 0.02);
    const double hat = 0.12 * hat_env * (white - hat_state);
    hat_state = white;
    const double note = bass_notes[static_cast<std::size_t>(t / 2.0) % 4];
    const double bass =
        0.18 * (std::sin(two_pi * note * t) + 0.5 * std::sin(two_pi * 2 * note * t) +
                0.25 * std::sin(two_pi * 3 * note * t));
    const double pad_l = 0.07 * (std::sin(two_pi * 440.0 * t) + std::sin(two_pi * 554.37 * t) +
                                 std::sin(two_pi * 659.26 * t));
    const double pad_r = 0.07 * (std::sin(two_pi * 441.5 * t) + std::sin(two_pi * 553.0 * t) +
                                 std::sin(two_pi * 660.8 * t));
    const double drums = bar < 6.0 ? kick : 0.0;
    out[2 * j] = static_cast<float>(section * (drums + 0.8 * hat + bass) +
                                    pad_l * (bar < 6.0 ? 1.0 : 2.5) * section);
    out[2 * j + 1] = static_cast<float>(section * (drums + 1.2 * hat + 0.9 * bass) +
                                        pad_r * (bar < 6.0 ? 1.0 : 2.5) * section);
  }
  return out;
}

}  // namespace lumetra::analyzer::testing
