#include "analyzer/fine_peak.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <span>
#include <vector>

#include "analyzer/fft.hpp"
#include "analyzer/true_peak.hpp"

namespace lumetra::analyzer {
namespace {

double db(double linear) {
  return 20.0 * std::log10(linear);
}

// Stereo white noise at `gain`, hard-clipped at ±`clip`: a club master's worst case, whose peaks
// sit between the samples.
std::vector<float> clipped_noise(std::size_t frames, double gain, double clip, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> normal(0.0, gain);
  std::vector<float> out(2 * frames);
  for (float& x : out) {
    x = static_cast<float>(std::clamp(normal(random), -clip, clip));
  }
  return out;
}

// An independent reconstruction of the largest inter-sample value of one channel, close to the
// ideal one: 32 points per sample period, a 256-tap Blackman-windowed sinc, in double precision.
double reference_peak(const std::vector<float>& interleaved, std::size_t channel) {
  constexpr int kPoints = 32;
  constexpr int kHalf = 128;
  std::vector<double> x;
  for (std::size_t i = channel; i < interleaved.size(); i += 2) {
    x.push_back(interleaved[i]);
  }
  double best = 0.0;
  const auto n = static_cast<long>(x.size());
  for (long k = 0; k < n; ++k) {
    for (int p = 0; p < kPoints; ++p) {
      const double t = k + static_cast<double>(p) / kPoints;
      double sum = 0.0;
      for (long j = std::max(0L, k - kHalf + 1); j <= std::min(n - 1, k + kHalf); ++j) {
        const double u = t - static_cast<double>(j);
        const double sinc =
            u == 0.0 ? 1.0 : std::sin(std::numbers::pi * u) / (std::numbers::pi * u);
        const double w = 0.42 + 0.5 * std::cos(std::numbers::pi * u / kHalf) +
                         0.08 * std::cos(2.0 * std::numbers::pi * u / kHalf);
        sum += x[static_cast<std::size_t>(j)] * sinc * w;
      }
      best = std::max(best, std::abs(sum));
    }
  }
  return best;
}

double four_times_reading(const std::vector<float>& interleaved) {
  double best = 0.0;
  for (std::size_t channel = 0; channel < 2; ++channel) {
    TruePeakDetector detector = TruePeakDetector::new_with_rate(44100);
    for (std::size_t i = channel; i < interleaved.size(); i += 2) {
      detector.push(interleaved[i]);
    }
    best = std::max(best, detector.running_max());
  }
  return best;
}

// Stereo sum of sines below 0.4 of the rate (17.6 kHz) with random phases: band-limited audio
// whose reconstruction any good interpolator agrees on.
std::vector<float> bright_tones(std::size_t frames, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> phase(0.0, 2.0 * std::numbers::pi);
  const double frequencies[] = {9001.0, 12007.0, 15013.0, 17011.0};
  std::vector<float> out(2 * frames);
  for (std::size_t c = 0; c < 2; ++c) {
    for (const double f : frequencies) {
      const double p = phase(random);
      for (std::size_t k = 0; k < frames; ++k) {
        out[2 * k + c] += static_cast<float>(
            0.2 * std::sin(2.0 * std::numbers::pi * f * static_cast<double>(k) / 44100.0 + p));
      }
    }
  }
  return out;
}

double fine_reading(const std::vector<float>& interleaved) {
  FinePeakChecker checker(2, 0.0);
  checker.process_interleaved(interleaved);
  checker.finish();
  return checker.peak();
}

// Band-limited material: the fine reading is, within 0.1 dB (the interpolator's droop at
// 17 kHz), the reconstruction an independent, much longer interpolator finds. Hard-clipped noise:
// the fine reading finds peaks well above the 4x one, and never more than the near-ideal
// reconstruction (whose band reaches closer to the Nyquist frequency than any converter's).
TEST(FinePeakChecker, ReadsBetweenTheFourTimesPoints) {
  for (unsigned seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(seed);
    const std::vector<float> tones = bright_tones(600, seed);
    const double reference = std::max(reference_peak(tones, 0), reference_peak(tones, 1));
    EXPECT_NEAR(db(fine_reading(tones)), db(reference), 0.1);
  }
  const std::vector<float> noise = clipped_noise(600, 1.0, 0.5, 17);
  const double reference = std::max(reference_peak(noise, 0), reference_peak(noise, 1));
  const double fine = db(fine_reading(noise));
  EXPECT_GT(fine, db(four_times_reading(noise)) + 0.3)
      << "the fixture no longer shows what the 4x reading misses";
  EXPECT_LE(fine, db(reference) + 0.05);
}

// The ideal reconstruction at the fine reading's 16 points per sample period, by zero-padding
// the spectrum: exact for the band-limited signal whose samples these are, once the signal has
// silence at both ends (the transform takes it as periodic). The largest |value| of both
// channels; the frame count must be a power of two.
double ideal_peak(const std::vector<float>& interleaved) {
  const std::size_t n = interleaved.size() / 2;
  const std::size_t m = n * kFineOversampling;
  double best = 0.0;
  for (std::size_t channel = 0; channel < 2; ++channel) {
    std::vector<std::complex<double>> x(n);
    for (std::size_t k = 0; k < n; ++k) {
      x[k] = interleaved[2 * k + channel];
    }
    fft(x, false);
    std::vector<std::complex<double>> y(m);
    for (std::size_t k = 0; k < n / 2; ++k) {
      y[k] = x[k];
    }
    for (std::size_t k = n / 2 + 1; k < n; ++k) {
      y[m - n + k] = x[k];
    }
    y[n / 2] = x[n / 2] / 2.0;
    y[m - n / 2] = x[n / 2] / 2.0;
    fft(y, true);
    for (const std::complex<double>& v : y) {
      best = std::max(best, std::abs(v.real()) / static_cast<double>(n));
    }
  }
  return best;
}

// `signal` (stereo) in the middle of 65536 frames of silence: far enough from its own periodic
// images that the transform's reconstruction is the ideal one of the signal alone.
std::vector<float> with_silence(const std::vector<float>& signal) {
  std::vector<float> out(2 * 65536, 0.0f);
  std::copy(signal.begin(), signal.end(), out.begin() + 2 * 30720);
  return out;
}

// What a written output's ceiling is checked with must read what an ideal converter reconstructs,
// on the material whose peaks lie furthest from the samples: clipped masters, tones right under
// the Nyquist frequency, bright harmonics. Clipped white noise, whose band is full up to the
// Nyquist frequency as no converter's is, peaks where samples thousands of periods away still
// count: its reading is within 0.3 dB, where the short interpolator alone is a decibel low.
TEST(FinePeakChecker, ReadsWhatAnIdealReconstructionReadsOnBrightAndClippedMaterial) {
  std::mt19937 random(5);
  std::uniform_real_distribution<double> phase(0.0, 2.0 * std::numbers::pi);
  const std::size_t frames = 4096;
  // Sines with random phases at `frequencies` (Hz at 44.1 kHz), each at `amplitude`, times
  // `drive`, clipped at ±`clip`.
  const auto tones = [&](std::vector<double> frequencies, double amplitude, double drive,
                         double clip) {
    std::vector<float> out(2 * frames);
    for (std::size_t c = 0; c < 2; ++c) {
      std::vector<double> phases;
      for (std::size_t f = 0; f < frequencies.size(); ++f) {
        phases.push_back(phase(random));
      }
      for (std::size_t k = 0; k < frames; ++k) {
        double sum = 0.0;
        for (std::size_t f = 0; f < frequencies.size(); ++f) {
          sum += amplitude * std::sin(2.0 * std::numbers::pi * frequencies[f] *
                                          static_cast<double>(k) / 44100.0 +
                                      phases[f]);
        }
        out[2 * k + c] = static_cast<float>(std::clamp(drive * sum, -clip, clip));
      }
    }
    return out;
  };
  struct Case {
    const char* name;
    std::vector<float> signal;
    double below_db;  // how far under the ideal reading it may lie
    double above_db;  // and over it
  };
  const Case cases[] = {
      {"clipped master", tones({55.0, 110.0, 220.5, 331.0, 440.0, 1250.0}, 0.3, 3.0, 0.9), 0.02,
       0.02},
      {"bright clipped master",
       tones({55.0, 220.5, 1250.0, 9001.0, 15013.0, 18012.0}, 0.25, 2.5, 0.9), 0.02, 0.02},
      {"tones under the Nyquist frequency", tones({19013.0, 20507.0, 21011.0}, 0.3, 1.0, 1.0), 0.02,
       0.02},
      {"bright harmonics", tones({3520.0, 7040.0, 10560.0, 14080.0, 17600.0}, 0.2, 1.0, 1.0), 0.02,
       0.02},
      {"clipped white noise", clipped_noise(frames, 1.0, 0.5, 11), 0.3, 0.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> signal = with_silence(c.signal);
    const double ideal = db(ideal_peak(signal));
    ASSERT_GT(ideal, db(four_times_reading(signal)) + 0.02)
        << "the case no longer peaks between the 4x points";
    // The level of interest well below the peak, and as far below it as a ceiling check puts it.
    for (const double level_db : {12.0, 1.0}) {
      SCOPED_TRACE(level_db);
      FinePeakChecker checker(2, std::pow(10.0, (ideal - level_db) / 20.0));
      for (std::size_t at = 0; at < signal.size(); at += 2 * 1000) {
        checker.process_interleaved(
            std::span(signal).subspan(at, std::min<std::size_t>(2 * 1000, signal.size() - at)));
      }
      checker.finish();
      EXPECT_GE(db(checker.peak()), ideal - c.below_db);
      EXPECT_LE(db(checker.peak()), ideal + c.above_db);
      EXPECT_GT(checker.refined_frames(), 0u);
    }
  }
}

// The level only decides how much is reconstructed at 16x: at and above it the reading is the
// same as when everything is; far below it, nothing is.
TEST(FinePeakChecker, ReconstructsFinelyOnlyNearTheLevel) {
  // Quiet noise with one loud clipped burst in the middle.
  std::vector<float> signal = clipped_noise(44100, 0.01, 1.0, 3);
  const std::vector<float> burst = clipped_noise(1000, 1.0, 0.5, 4);
  std::copy(burst.begin(), burst.end(), signal.begin() + 2 * 20000);

  FinePeakChecker everywhere(2, 0.0);
  everywhere.process_interleaved(signal);
  everywhere.finish();
  FinePeakChecker near_the_peak(2, 0.5 * std::pow(10.0, -1.0 / 20));
  // In pieces that do not line up with its segments.
  for (std::size_t at = 0; at < signal.size(); at += 2 * 999) {
    near_the_peak.process_interleaved(
        std::span(signal).subspan(at, std::min<std::size_t>(2 * 999, signal.size() - at)));
  }
  near_the_peak.finish();
  FinePeakChecker above_everything(2, 4.0);
  above_everything.process_interleaved(signal);
  above_everything.finish();

  EXPECT_EQ(near_the_peak.peak(), everywhere.peak());
  EXPECT_LT(near_the_peak.fine_frames(), everywhere.fine_frames() / 20);
  EXPECT_EQ(above_everything.fine_frames(), 0u);
  float sample_peak = 0.0f;
  for (float x : signal) {
    sample_peak = std::max(sample_peak, std::abs(x));
  }
  EXPECT_EQ(above_everything.peak(), sample_peak);
  EXPECT_GT(everywhere.peak(), sample_peak);
}

// The readings region by region, as a limiter lowers its ceiling only where the fine reading
// lies above it: a burst of clipped noise in the third region of 1024 frames, fed in calls of odd
// sizes, is read there with the whole stream's reading; silence far from it reads nothing, and no
// region reads less than its own samples.
TEST(FinePeakChecker, KeepsTheReadingOfEveryRegion) {
  constexpr std::uint32_t kRegion = 1024;
  std::vector<float> stream(2 * 8 * kRegion, 0.0f);
  const std::vector<float> burst = clipped_noise(300, 1.0, 0.5, 5);
  std::copy(burst.begin(), burst.end(), stream.begin() + 2 * (2 * kRegion + 300));
  FinePeakChecker checker(2, 0.3);
  checker.keep_region_peaks(kRegion);
  for (std::size_t at = 0, size = 1; at < stream.size() / 2; at += size, size = size * 3 % 977) {
    const std::size_t frames = std::min(size, stream.size() / 2 - at);
    checker.process_interleaved(std::span(stream).subspan(2 * at, 2 * frames));
  }
  checker.finish();

  const std::vector<float>& regions = checker.region_peaks();
  ASSERT_GE(regions.size(), 8u);
  EXPECT_EQ(regions[2], static_cast<float>(checker.peak()));
  EXPECT_GT(db(checker.peak()), db(0.5) + 0.3) << "the burst no longer peaks between its samples";
  for (std::size_t r = 0; r < 8; ++r) {
    SCOPED_TRACE(r);
    float samples = 0.0f;
    for (std::size_t i = 2 * r * kRegion; i < 2 * (r + 1) * kRegion; ++i) {
      samples = std::max(samples, std::abs(stream[i]));
    }
    EXPECT_GE(regions[r], samples);
    EXPECT_LE(regions[r], regions[2]);
    if (r == 0 || r >= 4) {
      EXPECT_EQ(regions[r], 0.0f);
    }
  }
}

}  // namespace
}  // namespace lumetra::analyzer
