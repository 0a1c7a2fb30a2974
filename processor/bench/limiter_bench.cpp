// Speed and peak memory of the true-peak limiter on a 60-minute 44.1 kHz stereo track, and,
// on 5 minutes, of the limiter next to the literal stage-by-stage version (whole-track arrays
// of peaks, target gains and window minima, a scanned look-ahead) that it replaces.
//
// Memory is reported beyond the input, in MB (10^6 bytes) and as a multiple of the input's
// size: `heap` counts the bytes live on the heap through this executable's operator new (the
// output included), `rss` is the growth of the resident set (/proc/self/status VmHWM after
// resetting it through /proc/self/clear_refs; 0 where the kernel does not allow the reset).
// The input is programme material 4 dB over full scale, limited to −1 dBTP, the way the
// pipeline limits a MatchTarget plan whose gain crosses the ceiling.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "limiter_reference.hpp"
#include "processor/limiter.hpp"
#include "signals.hpp"
#include "test-support/peak_memory.hpp"

namespace {

std::atomic<std::size_t> g_live_bytes{0};
std::atomic<std::size_t> g_peak_bytes{0};

void* counted(void* p) {
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  const std::size_t live = g_live_bytes.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = g_peak_bytes.load();
  while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live)) {
  }
  return p;
}

void release(void* p) noexcept {
  if (p != nullptr) {
    g_live_bytes.fetch_sub(malloc_usable_size(p));
    std::free(p);
  }
}

void* aligned(std::size_t size, std::align_val_t alignment) {
  const auto a = static_cast<std::size_t>(alignment);
  return counted(std::aligned_alloc(a, (std::max<std::size_t>(size, 1) + a - 1) / a * a));
}

}  // namespace

void* operator new(std::size_t size) {
  return counted(std::malloc(std::max<std::size_t>(size, 1)));
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void* operator new(std::size_t size, std::align_val_t a) {
  return aligned(size, a);
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return aligned(size, a);
}
void operator delete(void* p) noexcept {
  release(p);
}
void operator delete[](void* p) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}

namespace {

using namespace lumetra::processor;

constexpr std::uint32_t kRate = 44100;
constexpr double kCeilingDbtp = -1.0;

// `minutes` of stereo programme material, +4 dB, built from one generated minute.
std::vector<float> track(int minutes) {
  std::vector<float> minute = lumetra::analyzer::testing::programme(kRate, 60.0);
  for (float& x : minute) {
    x *= 1.585f;
  }
  std::vector<float> out;
  out.reserve(minute.size() * static_cast<std::size_t>(minutes));
  for (int m = 0; m < minutes; ++m) {
    out.insert(out.end(), minute.begin(), minute.end());
  }
  return out;
}

const std::vector<float>& track_60() {
  static const std::vector<float> samples = track(60);
  return samples;
}

const std::vector<float>& track_5() {
  static const std::vector<float> samples = track(5);
  return samples;
}

using lumetra::test::reset_peak_rss;
using lumetra::test::status_kb;

// Runs `limit` once on `input` and reports time and memory beyond the input.
template <class Limit>
void measure(benchmark::State& state, const std::vector<float>& input, Limit limit) {
  const double input_bytes = static_cast<double>(input.size() * sizeof(float));
  const double seconds_of_audio = static_cast<double>(input.size() / 2) / kRate;
  for (auto _ : state) {
    const bool rss_known = reset_peak_rss();
    const std::size_t rss_before_kb = status_kb("VmRSS");
    const std::size_t heap_before = g_live_bytes.load();
    g_peak_bytes.store(heap_before);
    const auto start = std::chrono::steady_clock::now();

    const std::size_t output_samples = limit(input);

    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double heap = static_cast<double>(g_peak_bytes.load() - heap_before);
    const double rss =
        rss_known ? (static_cast<double>(status_kb("VmHWM")) - rss_before_kb) * 1024.0 : 0.0;
    state.SetIterationTime(elapsed);
    state.counters["audio_min"] = seconds_of_audio / 60.0;
    state.counters["x_realtime"] = seconds_of_audio / elapsed;
    state.counters["Mframes/s"] = seconds_of_audio * kRate / elapsed / 1e6;
    state.counters["track_MB"] = input_bytes / 1e6;
    state.counters["heap_MB"] = heap / 1e6;
    state.counters["heap_x_track"] = heap / input_bytes;
    state.counters["rss_MB"] = rss / 1e6;
    state.counters["rss_x_track"] = rss / input_bytes;
    if (output_samples != input.size()) {
      state.SkipWithError("output length differs from the input's");
    }
  }
}

void BM_Limiter(benchmark::State& state, const std::vector<float>& (*input)()) {
  double reduced_percent = 0.0;
  double max_reduction_db = 0.0;
  measure(state, input(), [&](const std::vector<float>& samples) {
    TruePeakLimiter limiter(2, LimiterConfig::for_ceiling_dbtp(kCeilingDbtp, kRate), kRate);
    const auto output = limiter.process_cancellable(samples, nullptr);
    reduced_percent = 100.0 * static_cast<double>(limiter.gain_reduced_frames()) /
                      static_cast<double>(limiter.processed_frames());
    max_reduction_db = limiter.max_gain_reduction_db();
    return output ? output->size() : 0;
  });
  state.counters["reduced_%"] = reduced_percent;
  state.counters["max_GR_dB"] = max_reduction_db;
}

void BM_LiteralLimiter(benchmark::State& state, const std::vector<float>& (*input)()) {
  measure(state, input(), [](const std::vector<float>& samples) {
    return testing::reference_limit(samples, 2,
                                    LimiterConfig::for_ceiling_dbtp(kCeilingDbtp, kRate), kRate)
        .output.size();
  });
}

BENCHMARK_CAPTURE(BM_Limiter, 60min_stereo_44k1, track_60)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Limiter, 5min_stereo_44k1, track_5)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_LiteralLimiter, 5min_stereo_44k1, track_5)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
