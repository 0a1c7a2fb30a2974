// Micro benchmarks of media-io: the content fingerprint, decoding to interleaved float, the
// MPEG frame walk, the MP3 frame gain, the AAC walk and opening a decoder. Inputs are made once per
// run in a temporary folder with the ffmpeg executable.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "media-io/aac_gain.hpp"
#include "media-io/decoder.hpp"
#include "media-io/inspect.hpp"
#include "media-io/mp3_gain.hpp"
#include "media-io/mpeg_header.hpp"
#include "media-io/probe.hpp"
#include "media-io/wav_writer.hpp"
#include "test-support/temporary_folder.hpp"

namespace {

namespace fs = std::filesystem;
using lumetra::media::AudioStreamDecoder;

// 30 s of noisy stereo music-like signal in the formats the decoder sees most.
class Inputs {
 public:
  // One ffmpeg run turns a single generated signal into five files, so the decode and open
  // benchmarks compare formats on the same audio.
  Inputs() {
    folder_ = lumetra::test::make_temporary_folder("lumetra-media-io-bench");
    // The bar separates the two channel expressions. Each peaks at about 0.4 + 0.2 * 0.5 = 0.5,
    // which leaves headroom before clipping in the integer formats.
    const std::string signal =
        "aevalsrc=exprs=0.4*sin(2*PI*220*t)+0.2*(random(0)-0.5)|"
        "0.4*sin(2*PI*330*t)+0.2*(random(1)-0.5):s=44100:d=30";
    // The single quotes keep the folder one shell word; a suffix such as /s16.wav joins directly
    // onto the closing quote.
    const std::string out = "'" + folder_.string() + "'";
    // Codec options apply to the output file that follows them, so each one must stay in front of
    // its own path.
    const std::string command =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i \"" + signal + "\"" +
        " -c:a pcm_s16le " + out + "/s16.wav -c:a pcm_s24le " + out + "/s24.wav" +
        " -c:a flac -sample_fmt s16 " + out + "/s16.flac -c:a libmp3lame -b:a 320k " + out +
        "/cbr.mp3 -c:a aac -b:a 256k " + out + "/aac.m4a";
    if (std::system(command.c_str()) != 0) {
      std::abort();
    }
  }
  ~Inputs() {
    // Passing an error code keeps remove_all from throwing on filesystem errors, since an
    // exception leaving a destructor would end the process.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  fs::path operator/(const char* name) const { return folder_ / name; }

 private:
  fs::path folder_;
};

// Built on the first call and shared afterwards. Callers use it before their timing loop, which
// keeps the ffmpeg run out of the measurements.
const Inputs& inputs() {
  static const Inputs made;
  return made;
}

void BM_Fingerprint(benchmark::State& state) {
  const fs::path path = inputs() / "s16.wav";
  // The reported rate is based on the whole file size, however much of the file the fingerprint
  // reads.
  const auto size = static_cast<std::int64_t>(fs::file_size(path));
  for (auto _ : state) {
    benchmark::DoNotOptimize(lumetra::media::compute_file_fingerprint(path));
  }
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_Fingerprint)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Decode(benchmark::State& state, const char* name) {
  const fs::path path = inputs() / name;
  std::int64_t frames = 0;
  // Declared outside the loop so that one buffer serves all chunks and iterations.
  std::vector<float> chunk;
  for (auto _ : state) {
    // Decoding uses up the stream, so each iteration opens a new decoder and its time includes
    // that opening.
    auto decoder = AudioStreamDecoder::open(path);
    while (decoder->next_chunk(chunk).value_or(false)) {
      // Samples are interleaved: a stereo chunk of 2048 floats adds 1024 frames.
      frames += static_cast<std::int64_t>(chunk.size() / decoder->channels());
    }
  }
  // The total over all iterations is divided by the elapsed time; without UseRealTime that is CPU
  // time.
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_Decode, s16_wav, "s16.wav")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, s24_wav, "s24.wav")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, flac, "s16.flac")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, mp3, "cbr.mp3")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, aac_m4a, "aac.m4a")->Unit(benchmark::kMillisecond);

void BM_OpenDecoder(benchmark::State& state, const char* name) {
  const fs::path path = inputs() / name;
  for (auto _ : state) {
    // The result is a temporary destroyed within the iteration, so tearing the decoder down is
    // timed too.
    benchmark::DoNotOptimize(AudioStreamDecoder::open(path));
  }
}
BENCHMARK_CAPTURE(BM_OpenDecoder, s16_wav, "s16.wav")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_OpenDecoder, flac, "s16.flac")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_OpenDecoder, mp3, "cbr.mp3")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_OpenDecoder, aac_m4a, "aac.m4a")->Unit(benchmark::kMicrosecond);

void BM_InspectMp3Bitrate(benchmark::State& state) {
  const fs::path path = inputs() / "cbr.mp3";
  for (auto _ : state) {
    benchmark::DoNotOptimize(lumetra::media::inspect_mp3_bitrate(path));
  }
}
BENCHMARK(BM_InspectMp3Bitrate)->Unit(benchmark::kMicrosecond);

// The in-memory frame gain over a 30 s 320 kbit/s file: one copy and one frame walk.
void BM_Mp3FrameGain(benchmark::State& state) {
  std::ifstream in(inputs() / "cbr.mp3", std::ios::binary);
  // The extra parentheses around the first iterator stop this line from being parsed as a function
  // declaration.
  std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A view, not a copy: chars must stay alive and unresized while bytes is in use.
  const auto bytes = std::as_bytes(std::span(chars));
  for (auto _ : state) {
    // The input is read-only, so every iteration starts from the same bytes and the gain does not
    // add up.
    benchmark::DoNotOptimize(lumetra::media::apply_mp3_lossless_frame_gain(bytes, -3));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_Mp3FrameGain)->Unit(benchmark::kMicrosecond);

// The AAC walk over a 30 s 256 kbit/s M4A held in memory: every access unit read to its end
// through the Huffman codebooks (what the AAC gain does before it rewrites a bit).
void BM_AacWalk(benchmark::State& state) {
  std::ifstream in(inputs() / "aac.m4a", std::ios::binary);
  std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto bytes = std::as_bytes(std::span(chars));
  for (auto _ : state) {
    benchmark::DoNotOptimize(lumetra::media::read_aac_track_layout(bytes));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_AacWalk)->Unit(benchmark::kMillisecond);

// Converts and writes 10 s of stereo 44.1 kHz float samples as WAV. To a file in the bench
// folder (page cache, no sync) and to /dev/null, which leaves the conversion and the write
// calls alone.
void BM_WriteWav(benchmark::State& state, std::uint16_t bits, bool is_float, bool to_null) {
  std::vector<float> samples(441000 * 2);
  // The fixed seed gives repeated runs the same samples.
  std::mt19937 random(1);
  // The range goes past full scale on purpose of coverage: about 0.1 / 2.1, or 5%, of the samples
  // lie outside -1 to 1.
  std::uniform_real_distribution<float> any(-1.05f, 1.05f);
  for (float& sample : samples) {
    sample = any(random);
  }
  // Only the chosen branch is evaluated, so the null variants do not trigger the creation of the
  // inputs.
  const fs::path path = to_null ? fs::path("/dev/null") : inputs() / "written.wav";
  for (auto _ : state) {
    if (!lumetra::media::write_wav_with_format_cancellable(path, samples, 2, 44100, bits, is_float,
                                                           nullptr)) {
      state.SkipWithError("WAV write failed");
      // SkipWithError does not leave the loop by itself.
      break;
    }
  }
  // Counts single samples, 882000 per iteration, so the rates of different bit depths compare
  // directly.
  state.counters["samples/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(samples.size()),
      benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_WriteWav, s16_file, 16, false, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_WriteWav, s24_file, 24, false, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_WriteWav, s32_file, 32, false, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_WriteWav, f32_file, 32, true, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_WriteWav, s16_null, 16, false, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_WriteWav, s24_null, 24, false, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
