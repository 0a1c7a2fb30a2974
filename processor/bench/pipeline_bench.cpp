// Speed and peak memory of process_track on a 5-minute 44.1 kHz stereo 16-bit WAV of programme
// material (peaking near −1 dBFS): a constant −3 dB gain, and a MatchTarget plan whose +5 dB
// crosses the −1 dBTP ceiling so that the limiter runs. Each run decodes, gains, (limits,)
// writes, measures, verifies and commits one WAV output.
//
// `rss_MB` is the growth of the resident set during one run (/proc/self/status VmHWM after
// resetting it through /proc/self/clear_refs; 0 where the kernel does not allow the reset),
// also as a multiple of the track held as f32 samples (`track_MB`). Run one benchmark per
// process (--benchmark_filter) for a clean figure: memory freed by a run stays resident.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "media-io/wav_writer.hpp"
#include "processor/pipeline.hpp"
#include "signals.hpp"
#include "test-support/peak_memory.hpp"
#include "test-support/temporary_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace lumetra;

constexpr std::uint32_t kRate = 44100;
constexpr double kSeconds = 300.0;

struct Workspace {
  fs::path folder;
  fs::path source;
};

void remove_workspace();

// The source WAV, written on first use into a folder removed when the program ends.
const Workspace& workspace() {
  static const Workspace w = [] {
    const fs::path folder = lumetra::test::make_temporary_folder("lumetra-pipeline-bench");
    Workspace made{folder, folder / "source.wav"};
    const std::vector<float> samples = analyzer::testing::programme(kRate, kSeconds);
    if (!media::write_wav_pcm_cancellable(made.source, samples, 2, kRate, 16, nullptr)) {
      std::abort();
    }
    return made;
  }();
  static const bool registered = (std::atexit(remove_workspace), true);
  (void)registered;
  return w;
}

void remove_workspace() {
  std::error_code ignored;
  fs::remove_all(workspace().folder, ignored);
}

using lumetra::test::reset_peak_rss;
using lumetra::test::status_kb;

void BM_ProcessTrack(benchmark::State& state, core::ProcessingMode mode, double gain_db) {
  const Workspace& w = workspace();
  core::ProcessingPlan plan;
  plan.target_lufs = -14.0;
  plan.true_peak_ceiling_dbtp = -1.0;
  plan.mode = mode;
  plan.requested_gain_db = gain_db;
  plan.gain_achievable_without_limiting_db = gain_db > 0.0 ? 0.0 : gain_db;
  plan.applied_gain_db = gain_db;
  plan.selected_path = core::ProcessingPath::PcmRewrite;
  const double track_bytes = kSeconds * kRate * 2 * sizeof(float);
  int run = 0;
  for (auto _ : state) {
    plan.destination_path = w.folder / ("out-" + std::to_string(run++) + ".wav");
    const bool rss_known = reset_peak_rss();
    const std::size_t rss_before_kb = status_kb("VmRSS");
    const auto start = std::chrono::steady_clock::now();

    const auto result = processor::process_track(plan, w.source, nullptr);

    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double rss =
        rss_known ? (static_cast<double>(status_kb("VmHWM")) - rss_before_kb) * 1024.0 : 0.0;
    state.SetIterationTime(elapsed);
    if (!result) {
      state.SkipWithError(result.error().message().c_str());
      break;
    }
    state.counters["x_realtime"] = kSeconds / elapsed;
    state.counters["track_MB"] = track_bytes / 1e6;
    state.counters["rss_MB"] = rss / 1e6;
    state.counters["rss_x_track"] = rss / track_bytes;
    state.SetLabel(result->actual_processing_method);
    std::error_code ignored;
    fs::remove(plan.destination_path, ignored);
  }
}

BENCHMARK_CAPTURE(BM_ProcessTrack, 5min_constant_gain, core::ProcessingMode::PreserveDynamics, -3.0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ProcessTrack, 5min_limiter, core::ProcessingMode::MatchTarget, 5.0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
