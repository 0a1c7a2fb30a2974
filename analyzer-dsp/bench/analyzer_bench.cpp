// Throughput of the true-peak detector and the loudness meter, in samples per second (one
// sample = one channel of one frame), with libebur128 on the same samples as the reference.
// Input: one minute of 44.1 kHz stereo programme material, already decoded to f32 in memory.
#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "analyzer/fine_peak.hpp"
#include "analyzer/loudness_meter.hpp"
#include "analyzer/true_peak.hpp"
#include "signals.hpp"

namespace {

using namespace lumetra::analyzer;

constexpr std::uint32_t kRate = 44100;

const std::vector<float>& stereo() {
  static const std::vector<float> samples = testing::programme(kRate, 60.0);
  return samples;
}

// The same minute driven hard into a soft clipper: dense material whose peaks sit near its
// maximum all the time, as in loud masters (the detector's and the meter's worst case).
const std::vector<float>& dense_stereo() {
  static const std::vector<float> samples = [] {
    std::vector<float> out = stereo();
    for (float& x : out) {
      x = 0.95f * std::tanh(6.0f * x);
    }
    return out;
  }();
  return samples;
}

// Argument 0: the programme material, 1: its dense version.
const std::vector<float>& material(std::int64_t which) {
  return which == 0 ? stereo() : dense_stereo();
}

std::vector<double> left_channel(std::int64_t which) {
  std::vector<double> out;
  for (std::size_t i = 0; i < material(which).size(); i += 2) {
    out.push_back(material(which)[i]);
  }
  return out;
}

void set_rate(benchmark::State& state, std::size_t samples_per_iteration) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * samples_per_iteration));
}

// The meter's path: one channel in blocks of 1024 samples. Arguments: rate, material.
void BM_TruePeakDetectorBlocks(benchmark::State& state) {
  const std::vector<double> x = left_channel(state.range(1));
  for (auto _ : state) {
    TruePeakDetector detector =
        TruePeakDetector::new_with_rate(static_cast<std::uint32_t>(state.range(0)));
    for (std::size_t at = 0; at < x.size(); at += 1024) {
      detector.push_block(std::span(x).subspan(at, std::min<std::size_t>(1024, x.size() - at)));
    }
    benchmark::DoNotOptimize(detector.running_max());
  }
  set_rate(state, x.size());
}
BENCHMARK(BM_TruePeakDetectorBlocks)
    ->ArgsProduct({{44100, 96000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// The limiter's path: one push() per sample, each returning its own peak.
void BM_TruePeakDetectorPush(benchmark::State& state) {
  const std::vector<double> x = left_channel(0);
  for (auto _ : state) {
    TruePeakDetector detector =
        TruePeakDetector::new_with_rate(static_cast<std::uint32_t>(state.range(0)));
    double sum = 0.0;
    for (double v : x) {
      sum += detector.push(v);
    }
    benchmark::DoNotOptimize(sum);
  }
  set_rate(state, x.size());
}
BENCHMARK(BM_TruePeakDetectorPush)->Arg(44100)->Arg(96000)->Unit(benchmark::kMillisecond);

// The fine inter-sample peak check of a written output, stereo in analysis-sized blocks. The
// argument sets its 16x level in dB relative to the material's sample peak: -40 reads the whole
// minute at 16x (the worst case), -1 only the stretches near the peak (a ceiling check), +20
// none (4x screening and skipping only). "fine_share" is the part read at 16x, "refined_share"
// the part read again by the long interpolator.
void BM_FinePeakChecker(benchmark::State& state) {
  const std::vector<float>& x = stereo();
  float sample_peak = 0.0f;
  for (float v : x) {
    sample_peak = std::max(sample_peak, std::abs(v));
  }
  const double check_from = sample_peak * std::pow(10.0, static_cast<double>(state.range(0)) / 20);
  std::uint64_t fine_frames = 0;
  std::uint64_t refined_frames = 0;
  for (auto _ : state) {
    FinePeakChecker checker(2, check_from);
    for (std::size_t at = 0; at < x.size(); at += 1 << 16) {
      checker.process_interleaved(
          std::span(x).subspan(at, std::min<std::size_t>(1 << 16, x.size() - at)));
    }
    checker.finish();
    benchmark::DoNotOptimize(checker.peak());
    fine_frames = checker.fine_frames();
    refined_frames = checker.refined_frames();
  }
  state.counters["fine_share"] = static_cast<double>(fine_frames) / static_cast<double>(x.size());
  state.counters["refined_share"] =
      static_cast<double>(refined_frames) / static_cast<double>(x.size());
  set_rate(state, x.size());
}
BENCHMARK(BM_FinePeakChecker)->Arg(-40)->Arg(-1)->Arg(20)->Unit(benchmark::kMillisecond);

// The whole meter: detectors, K-weighting, hops and blocks, fed in decoder-sized chunks.
// Arguments: samples per call, material.
void BM_AudioAnalyzer(benchmark::State& state) {
  const std::vector<float>& x = material(state.range(1));
  const auto chunk = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    AudioAnalyzer meter(kRate, 2);
    for (std::size_t at = 0; at < x.size(); at += chunk) {
      meter.process_interleaved(std::span(x).subspan(at, std::min(chunk, x.size() - at)));
    }
    benchmark::DoNotOptimize(meter.finalize(""));
  }
  set_rate(state, x.size());
}
BENCHMARK(BM_AudioAnalyzer)
    ->ArgsProduct({{2 * 1152, 2 * 4096}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

void run_libebur128(benchmark::State& state, int mode) {
  const std::vector<float>& x = stereo();
  for (auto _ : state) {
    ebur128_state* meter = ebur128_init(2, kRate, mode);
    ebur128_add_frames_float(meter, x.data(), x.size() / 2);
    double value = 0.0;
    if (mode & EBUR128_MODE_I) {
      ebur128_loudness_global(meter, &value);
    }
    if (mode & EBUR128_MODE_TRUE_PEAK) {
      ebur128_true_peak(meter, 0, &value);
    }
    benchmark::DoNotOptimize(value);
    ebur128_destroy(&meter);
  }
  set_rate(state, x.size());
}

// Integrated, short-term, sample and true peak: what the meter computes.
void BM_Libebur128AllModes(benchmark::State& state) {
  run_libebur128(
      state, EBUR128_MODE_I | EBUR128_MODE_S | EBUR128_MODE_SAMPLE_PEAK | EBUR128_MODE_TRUE_PEAK);
}
BENCHMARK(BM_Libebur128AllModes)->Unit(benchmark::kMillisecond);

// libebur128's true peak alone (stereo), the reference for the detector.
void BM_Libebur128TruePeakOnly(benchmark::State& state) {
  run_libebur128(state, EBUR128_MODE_TRUE_PEAK);
}
BENCHMARK(BM_Libebur128TruePeakOnly)->Unit(benchmark::kMillisecond);

void BM_Libebur128WithoutTruePeak(benchmark::State& state) {
  run_libebur128(state, EBUR128_MODE_I | EBUR128_MODE_S | EBUR128_MODE_SAMPLE_PEAK);
}
BENCHMARK(BM_Libebur128WithoutTruePeak)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
