// The external encoder's own cost: feeding samples to a child through the pipe, whole encodes
// through the dispatcher with the real ffmpeg, and how long cancelling a running encode takes.
// Works in a temporary folder made per run; ffmpeg must be on PATH.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "media-io/ffmpeg_encoder.hpp"
#include "media-io/output_writer.hpp"
#include "test-support/temporary_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace lumetra;

class Folder {
 public:
  const fs::path& path() const { return folder_.path(); }

  // An executable shell script `name` in the folder.
  fs::path script(const char* name, const std::string& body) const {
    const fs::path path = folder_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

 private:
  lumetra::test::TemporaryFolder folder_{"lumetra-encoder-bench"};
};

const Folder& folder() {
  static const Folder instance;
  return instance;
}

// `seconds` of stereo at 44.1 kHz, two sines with a little of each other.
const std::vector<float>& test_tone(int seconds) {
  static std::vector<float> samples;
  const std::size_t frames = static_cast<std::size_t>(seconds) * 44100;
  if (samples.size() != frames * 2) {
    samples.resize(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
      const double t = static_cast<double>(i) / 44100.0;
      samples[2 * i] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 220 * t));
      samples[2 * i + 1] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 330 * t));
    }
  }
  return samples;
}

// Three minutes of audio through the pipe into a child that only reads it.
void BM_FeedPipe(benchmark::State& state) {
  const fs::path reader = folder().script("reader", "exec cat > /dev/null");
  const std::vector<float>& samples = test_tone(180);
  for (auto _ : state) {
    const auto pass = media::run_ffmpeg_encode_pass(reader, {}, samples, nullptr, nullptr);
    if (!pass || !pass->succeeded()) {
      state.SkipWithError("pass failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(samples.size() * 4));
}
BENCHMARK(BM_FeedPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

// A whole 30-second output written by the real ffmpeg, by extension (no source file).
void BM_EncodeWithFfmpeg(benchmark::State& state, const char* name) {
  const std::vector<float>& samples = test_tone(30);
  media::SourceEncoding encoding;
  encoding.bit_depth = 16;
  encoding.bitrate_bps = 256000;
  const fs::path output = folder().path() / name;
  for (auto _ : state) {
    const auto written = media::write_audio_file_with_encoding_cancellable_with_hooks(
        output, fs::path(), samples, 2, 44100, encoding, false, nullptr, nullptr);
    if (!written) {
      state.SkipWithError(written.error().message().c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(samples.size() * 4));
}
BENCHMARK_CAPTURE(BM_EncodeWithFfmpeg, flac, "out.flac")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_EncodeWithFfmpeg, aiff, "out.aiff")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_EncodeWithFfmpeg, mp3, "out.mp3")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_EncodeWithFfmpeg, m4a, "out.m4a")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// From raising the flag to the pass returning, with a child that never reads its input.
void BM_CancelLatency(benchmark::State& state) {
  const fs::path stuck = folder().script("stuck", "exec sleep 60");
  const std::vector<float>& samples = test_tone(30);
  for (auto _ : state) {
    core::CancellationFlag cancel;
    std::chrono::steady_clock::time_point raised;
    std::jthread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      raised = std::chrono::steady_clock::now();
      cancel.raise();
    });
    const auto pass = media::run_ffmpeg_encode_pass(stuck, {}, samples, &cancel, nullptr);
    const auto returned = std::chrono::steady_clock::now();
    canceller.join();
    if (pass) {
      state.SkipWithError("not cancelled");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(returned - raised).count());
  }
}
BENCHMARK(BM_CancelLatency)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
