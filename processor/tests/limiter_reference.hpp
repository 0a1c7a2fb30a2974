// The limiter as its definition reads, stage by stage over whole-track arrays: per-frame
// peaks, target gains, a scanned look-ahead minimum, smoothing, application, safety pass.
// Slow and memory-hungry on purpose; the real limiter must agree with it bit for bit.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "analyzer/true_peak.hpp"
#include "processor/limiter.hpp"

namespace lumetra::processor::testing {

struct ReferenceResult {
  std::vector<float> output;
  std::vector<float> gains;  // per frame, before the safety pass
  double max_gain_reduction_db = 0.0;
  std::uint64_t gain_reduced_frames = 0;
  float safety_scale = 1.0f;  // 1 when the safety pass left the output alone
};

inline ReferenceResult reference_limit(std::span<const float> samples, std::size_t channels,
                                       const LimiterConfig& config, std::uint32_t sample_rate) {
  using analyzer::TruePeakDetector;
  ReferenceResult result;
  const std::size_t n = channels == 0 ? 0 : samples.size() / channels;
  if (samples.size() < channels || n == 0) {
    return result;
  }

  std::vector<TruePeakDetector> detectors(channels, TruePeakDetector::new_with_rate(sample_rate));
  std::vector<double> peak(n);
  for (std::size_t i = 0; i < n; ++i) {
    double p = 0.0;
    for (std::size_t c = 0; c < channels; ++c) {
      p = std::max(p, detectors[c].push(static_cast<double>(samples[i * channels + c])));
    }
    peak[i] = p;
  }

  std::vector<double> g(n);
  for (std::size_t i = 0; i < n; ++i) {
    g[i] = peak[i] > config.ceiling ? config.ceiling / peak[i] : 1.0;
  }

  std::vector<double> m(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t e = std::min<std::size_t>(i + config.lookahead_frames, n);
    double smallest = g[i];
    for (std::size_t k = i + 1; k < e; ++k) {
      smallest = std::min(smallest, g[k]);
    }
    m[i] = smallest;
  }

  const double r = config.release_coefficient;
  double v = m[0];
  result.gains.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double w = m[i];
    if (w < v) {
      v = w;
    } else {
      v = std::min(w, v * r + (1.0 - r));
    }
    if (v < 0.9999) {
      ++result.gain_reduced_frames;
      result.max_gain_reduction_db = std::max(result.max_gain_reduction_db, -20.0 * std::log10(v));
    }
    result.gains[i] = static_cast<float>(v);
  }

  result.output.resize(n * channels);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t c = 0; c < channels; ++c) {
      result.output[i * channels + c] = result.gains[i] * samples[i * channels + c];
    }
  }

  std::vector<TruePeakDetector> fresh(channels, TruePeakDetector::new_with_rate(sample_rate));
  double d = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t c = 0; c < channels; ++c) {
      d = std::max(d, fresh[c].push(static_cast<double>(result.output[i * channels + c])));
    }
  }
  if (d > config.ceiling) {
    const auto s = static_cast<float>(config.ceiling / d);
    for (float& x : result.output) {
      x *= s;
    }
    result.max_gain_reduction_db += -20.0 * std::log10(static_cast<double>(s));
    result.safety_scale = s;
  }
  return result;
}

// The true peak of interleaved samples as a fresh detector per channel measures it.
inline double true_peak(std::span<const float> samples, std::size_t channels,
                        std::uint32_t sample_rate) {
  std::vector<analyzer::TruePeakDetector> detectors(
      channels, analyzer::TruePeakDetector::new_with_rate(sample_rate));
  double d = 0.0;
  for (std::size_t k = 0; k < samples.size() / channels * channels; ++k) {
    d = std::max(d, detectors[k % channels].push(static_cast<double>(samples[k])));
  }
  return d;
}

}  // namespace lumetra::processor::testing
