// Speed and peak memory of process_track on a 5-minute 44.1 kHz stereo 16-bit WAV of programme
// material (peaking near −1 dBFS): a constant −3 dB gain, and a MatchTarget plan whose +5 dB
// crosses the −1 dBTP ceiling so that the limiter runs. Each run decodes, gains, (limits,)
// writes, measures, verifies and commits one WAV output.
//
// `rss_MB` is the growth of the resident set during one run (/proc/self/status VmHWM after
// resetting it through /proc/self/clear_refs; 0 where the kernel does not allow the reset),
// also as a multiple of the track held as f32 samples (`track_MB`). Run one benchmark per
// process (--benchmark_filter) for a clean figure: memory freed by a run stays resident.
//
// BM_AlignmentCheck is the timing-alignment check's own share of such a run: both captures fed
// the 5-minute track block by block (as the write and the measurement hand it over) and the
// windows compared; `of_process_pct` sets it against one constant-gain process_track of the same
// track, timed in the same program.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "alignment_check.hpp"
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

void BM_AlignmentCheck(benchmark::State& state) {
  const Workspace& w = workspace();
  const std::vector<float> samples = analyzer::testing::programme(kRate, kSeconds);
  const std::uint64_t frames = samples.size() / 2;
  constexpr std::size_t kBlock = 65536;  // the decoders' blocks
  const auto feed = [&](processor::detail::AlignmentCapture& capture) {
    for (std::size_t at = 0; at < samples.size(); at += kBlock) {
      capture.take(
          std::span<const float>(samples).subspan(at, std::min(kBlock, samples.size() - at)));
    }
  };
  double checked_seconds = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    processor::detail::AlignmentCapture source(2, frames);
    processor::detail::AlignmentCapture output(2, frames);
    feed(source);
    feed(output);
    const auto fed = std::chrono::steady_clock::now();
    const auto check = processor::detail::check_alignment(source, kRate, output, kRate);
    checked_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(checked_seconds);
    state.counters["capture_ms"] = 1e3 * std::chrono::duration<double>(fed - start).count();
    if (check.status != core::CheckStatus::Passed) {
      state.SkipWithError("the track against itself did not pass");
      break;
    }
  }
  core::ProcessingPlan plan;
  plan.target_lufs = -14.0;
  plan.true_peak_ceiling_dbtp = -1.0;
  plan.requested_gain_db = -3.0;
  plan.gain_achievable_without_limiting_db = -3.0;
  plan.applied_gain_db = -3.0;
  plan.destination_path = w.folder / "alignment-reference.wav";
  const auto start = std::chrono::steady_clock::now();
  const auto processed = processor::process_track(plan, w.source, nullptr);
  const double process_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!processed) {
    state.SkipWithError(processed.error().message().c_str());
    return;
  }
  state.counters["process_s"] = process_seconds;
  state.counters["of_process_pct"] = 100.0 * checked_seconds / process_seconds;
  std::error_code ignored;
  fs::remove(plan.destination_path, ignored);
}

BENCHMARK(BM_AlignmentCheck)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
