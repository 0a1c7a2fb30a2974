#include "alignment_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <utility>

#include "analyzer/fft.hpp"

namespace lumetra::processor::detail {
namespace {

// A window is compared only when its output side reaches this RMS (−60 dBFS).
constexpr double kSignalRms = 1e-3;
// The best match must correlate at least this well, and better by this margin than the next
// best peak at another offset; otherwise the window tells nothing (a steady tone, noise the
// encoder did not keep).
constexpr double kMinCorrelation = 0.5;
constexpr double kDistinctMargin = 0.1;
// Peaks this close to the best one belong to it.
constexpr std::size_t kPeakWidthFrames = 2;
// Windows tried per region, loudest first, until one gives a clear match.
constexpr std::size_t kTriesPerRegion = 3;

// c[k] = sum over i of o[i] * s[i + k], for k from 0 to s.size() - o.size(): both real signals
// go through one complex FFT (o as the real part, s as the imaginary part).
std::vector<double> cross_correlation(std::span<const float> o, std::span<const float> s) {
  std::size_t n = 1;
  while (n < s.size()) {
    n <<= 1;
  }
  std::vector<std::complex<double>> z(n);
  for (std::size_t i = 0; i < o.size(); ++i) {
    z[i].real(o[i]);
  }
  for (std::size_t i = 0; i < s.size(); ++i) {
    z[i].imag(s[i]);
  }
  analyzer::fft(z, false);
  // O = (Z[k] + conj(Z[-k])) / 2, S = (Z[k] - conj(Z[-k])) / 2i; the product conj(O) * S.
  std::vector<std::complex<double>> product(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::complex<double> a = z[k];
    const std::complex<double> b = std::conj(z[(n - k) % n]);
    const std::complex<double> spectrum_o = (a + b) / 2.0;
    const std::complex<double> spectrum_s = (a - b) / std::complex<double>(0.0, 2.0);
    product[k] = std::conj(spectrum_o) * spectrum_s;
  }
  analyzer::fft(product, true);
  // No lag wraps around: every o[i] * s[i + k] with k in range lies inside the n points.
  std::vector<double> c(s.size() - o.size() + 1);
  for (std::size_t k = 0; k < c.size(); ++k) {
    c[k] = product[k].real() / static_cast<double>(n);
  }
  return c;
}

// The first difference: the low end (bass lines, steady chords) repeats itself within the lag
// range, the high end hardly ever does, so the match is sharp where music sits.
std::vector<float> differenced(std::span<const float> x) {
  std::vector<float> d(x.empty() ? 0 : x.size() - 1);
  for (std::size_t i = 0; i < d.size(); ++i) {
    d[i] = x[i + 1] - x[i];
  }
  return d;
}

double energy(std::span<const float> x) {
  double sum = 0.0;
  for (const float v : x) {
    sum += static_cast<double>(v) * v;
  }
  return sum;
}

std::string milliseconds(std::int64_t frames, std::uint32_t rate) {
  return fmt::format("{:.1f} ms", static_cast<double>(frames) * 1000.0 / rate);
}

}  // namespace

AlignmentCapture::AlignmentCapture(std::uint16_t channels,
                                   std::optional<std::uint64_t> expected_frames)
    : channels_(std::max<std::uint16_t>(channels, 1)),
      tail_(kAlignmentRegionFrames),
      partial_(channels_) {
  fixed_.push_back({.first_frame = 0, .mono = std::vector<float>(kAlignmentRegionFrames)});
  if (expected_frames && *expected_frames > 3 * kAlignmentRegionFrames) {
    fixed_.push_back({.first_frame = *expected_frames / 2 - kAlignmentRegionFrames / 2,
                      .mono = std::vector<float>(kAlignmentRegionFrames)});
  }
  fixed_filled_.assign(fixed_.size(), 0);
  // The ring of the last frames is filled from two regions before the expected end on: a
  // stream of about its stated length is mixed down only there, not from its first frame.
  if (expected_frames && *expected_frames > 2 * kAlignmentRegionFrames) {
    tail_floor_ = *expected_frames - 2 * kAlignmentRegionFrames;
  }
}

void AlignmentCapture::restart(std::uint16_t channels) {
  channels_ = std::max<std::uint16_t>(channels, 1);
  partial_.resize(channels_);
  frames_ = 0;
  tail_first_.reset();
  partial_size_ = 0;
  std::ranges::fill(fixed_filled_, 0);
}

void AlignmentCapture::take(std::span<const float> samples) {
  std::size_t i = 0;
  if (partial_size_ > 0) {
    while (partial_size_ < channels_ && i < samples.size()) {
      partial_[partial_size_++] = samples[i++];
    }
    if (partial_size_ < channels_) {
      return;
    }
    take_frames(partial_.data(), 1);
    partial_size_ = 0;
  }
  const std::size_t whole = (samples.size() - i) / channels_;
  take_frames(samples.data() + i, whole);
  for (i += whole * channels_; i < samples.size(); ++i) {
    partial_[partial_size_++] = samples[i];
  }
}

void AlignmentCapture::take_frames(const float* samples, std::size_t frames) {
  const std::uint64_t begin = frames_;
  const std::uint64_t end = frames_ + frames;
  const float scale = 1.0f / static_cast<float>(channels_);
  const auto mix = [&](std::uint64_t frame) {
    const float* at = samples + (frame - begin) * channels_;
    float sum = 0.0f;
    for (std::uint16_t c = 0; c < channels_; ++c) {
      sum += at[c];
    }
    return sum * scale;
  };
  for (std::size_t r = 0; r < fixed_.size(); ++r) {
    Region& region = fixed_[r];
    const std::uint64_t lo = std::max(begin, region.first_frame);
    const std::uint64_t hi = std::min(end, region.first_frame + kAlignmentRegionFrames);
    for (std::uint64_t f = lo; f < hi; ++f) {
      region.mono[f - region.first_frame] = mix(f);
    }
    if (hi > lo) {
      fixed_filled_[r] = hi - region.first_frame;
    }
  }
  std::uint64_t tail_from = std::max(begin, tail_floor_);
  if (end > kAlignmentRegionFrames) {
    tail_from = std::max(tail_from, end - kAlignmentRegionFrames);
  }
  if (tail_from < end && !tail_first_) {
    tail_first_ = tail_from;
  }
  for (std::uint64_t f = tail_from; f < end; ++f) {
    tail_[f % kAlignmentRegionFrames] = mix(f);
  }
  frames_ = end;
}

std::vector<AlignmentCapture::Region> AlignmentCapture::regions() const {
  std::vector<Region> regions;
  for (std::size_t r = 0; r < fixed_.size(); ++r) {
    const auto filled = static_cast<std::ptrdiff_t>(fixed_filled_[r]);
    regions.push_back(
        {.first_frame = fixed_[r].first_frame,
         .mono = std::vector<float>(fixed_[r].mono.begin(), fixed_[r].mono.begin() + filled)});
  }
  std::uint64_t first = frames_ - std::min<std::uint64_t>(frames_, kAlignmentRegionFrames);
  first = std::max(first, tail_first_.value_or(frames_));
  Region last{.first_frame = first, .mono = {}};
  last.mono.reserve(frames_ - first);
  for (std::uint64_t f = last.first_frame; f < frames_; ++f) {
    last.mono.push_back(tail_[f % kAlignmentRegionFrames]);
  }
  regions.push_back(std::move(last));
  return regions;
}

std::optional<WindowMatch> match_window(std::span<const float> source_around,
                                        std::span<const float> output_window) {
  if (source_around.size() < output_window.size() || output_window.size() < 2 ||
      energy(output_window) < kSignalRms * kSignalRms * static_cast<double>(output_window.size())) {
    return std::nullopt;
  }
  const std::size_t lags = source_around.size() - output_window.size() + 1;
  const std::size_t max_lag = (lags - 1) / 2;
  const std::vector<float> o = differenced(output_window);
  const std::vector<float> s = differenced(source_around);
  const std::size_t n = o.size();
  const double output_energy = energy(o);
  if (output_energy <= 0.0) {
    return std::nullopt;
  }
  // Normalised correlation at every lag k (the output's window against the source from k on).
  std::vector<double> correlation = cross_correlation(o, s);
  double source_energy = energy(std::span<const float>(s).first(n));
  for (std::size_t k = 0; k < lags; ++k) {
    if (k > 0) {
      source_energy += static_cast<double>(s[k + n - 1]) * s[k + n - 1] -
                       static_cast<double>(s[k - 1]) * s[k - 1];
    }
    const double norm = std::sqrt(output_energy * std::max(source_energy, 0.0));
    correlation[k] = norm > 0.0 ? correlation[k] / norm : 0.0;
  }
  const std::size_t best =
      static_cast<std::size_t>(std::ranges::max_element(correlation) - correlation.begin());
  double runner_up = -1.0;
  for (std::size_t k = 1; k + 1 < lags; ++k) {
    const bool peak = correlation[k] >= correlation[k - 1] && correlation[k] >= correlation[k + 1];
    const std::size_t distance = k > best ? k - best : best - k;
    if (peak && distance > kPeakWidthFrames) {
      runner_up = std::max(runner_up, correlation[k]);
    }
  }
  if (correlation[best] < kMinCorrelation || runner_up > correlation[best] - kDistinctMargin) {
    return std::nullopt;
  }
  // The output's window sits max_lag frames into the source's: lag k means the output lies
  // max_lag - k frames after the source.
  return WindowMatch{
      .offset_frames = static_cast<std::int64_t>(max_lag) - static_cast<std::int64_t>(best),
      .correlation = correlation[best]};
}

AlignmentCheck check_alignment(const AlignmentCapture& source, std::uint32_t source_rate,
                               const AlignmentCapture& output, std::uint32_t output_rate) {
  AlignmentCheck check;
  if (source_rate != output_rate) {
    check.status = core::CheckStatus::Failed;
    check.warning =
        fmt::format("Timing alignment failed: the output plays at {} Hz, the source at {} Hz",
                    output_rate, source_rate);
    return check;
  }
  constexpr std::size_t kW = kAlignmentWindowFrames;
  constexpr std::size_t kL = kAlignmentMaxLagFrames;
  const std::vector<AlignmentCapture::Region> sources = source.regions();
  const std::vector<AlignmentCapture::Region> outputs = output.regions();
  std::vector<std::int64_t> offsets;
  for (std::size_t r = 0; r < std::min(sources.size(), outputs.size()); ++r) {
    const AlignmentCapture::Region& s = sources[r];
    const AlignmentCapture::Region& o = outputs[r];
    // Window starts q (absolute frames) with the output's window inside its region and the
    // source's window, widened by the lag range, inside the source's.
    const std::uint64_t lo = std::max(s.first_frame + kL, o.first_frame);
    const std::uint64_t s_end = s.first_frame + s.mono.size();
    const std::uint64_t o_end = o.first_frame + o.mono.size();
    if (s_end < kW + kL || o_end < kW) {
      continue;
    }
    const std::uint64_t hi = std::min(s_end - kW - kL, o_end - kW);
    if (hi < lo) {
      continue;
    }
    std::vector<std::pair<double, std::uint64_t>> candidates;
    for (std::uint64_t q = lo; q <= hi; q += kW / 2) {
      const std::span<const float> window(o.mono.data() + (q - o.first_frame), kW);
      candidates.emplace_back(energy(window), q);
    }
    std::ranges::sort(candidates, std::greater<>());
    for (std::size_t t = 0; t < std::min(candidates.size(), kTriesPerRegion); ++t) {
      const std::uint64_t q = candidates[t].second;
      const auto match = match_window(
          std::span<const float>(s.mono.data() + (q - kL - s.first_frame), kW + 2 * kL),
          std::span<const float>(o.mono.data() + (q - o.first_frame), kW));
      if (match) {
        offsets.push_back(match->offset_frames);
        break;
      }
    }
  }

  const auto source_frames = static_cast<std::int64_t>(source.frames());
  const auto output_frames = static_cast<std::int64_t>(output.frames());
  if (!offsets.empty()) {
    const auto [low, high] = std::ranges::minmax(offsets);
    check.offset_frames = std::abs(high) > std::abs(low) ? high : low;
    if (low != high) {
      check.status = core::CheckStatus::Failed;
      check.warning = fmt::format(
          "Timing alignment failed: the output drifts against the source (from {} to {} frames "
          "along the track)",
          low, high);
      return check;
    }
    if (*check.offset_frames != 0) {
      const std::int64_t offset = *check.offset_frames;
      check.status = core::CheckStatus::Failed;
      check.warning = fmt::format(
          "Timing alignment failed: the output's audio lies {} frames ({}) {} the source's; cue "
          "points and beat grids placed on the source are off by as much",
          std::abs(offset), milliseconds(std::abs(offset), source_rate),
          offset > 0 ? "after" : "before");
      return check;
    }
  }
  if (source_frames != output_frames) {
    const std::int64_t difference = output_frames - source_frames;
    check.status = core::CheckStatus::Failed;
    check.warning =
        fmt::format("Timing alignment failed: the output is {} frames ({}) {} than the source",
                    std::abs(difference), milliseconds(std::abs(difference), source_rate),
                    difference > 0 ? "longer" : "shorter");
    return check;
  }
  if (offsets.empty()) {
    return check;  // NotChecked: nothing in the audio could be placed
  }
  check.status = core::CheckStatus::Passed;
  return check;
}

}  // namespace lumetra::processor::detail
