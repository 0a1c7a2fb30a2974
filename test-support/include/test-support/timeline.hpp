// Where an output's audio lies against its source's: decodings by outside decoders (the real
// ffmpeg and mpg123 executables, gapless or trimming nothing) and the offset between two
// decodings by cross-correlation. For the tests of every library that writes audio.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumetra::test {

// How an outside decoder treats the encoder delay and padding a file declares.
enum class Trimming {
  Gapless,  // as a gapless player: LAME tag, MP4 edit list (FFmpeg trims the priming only)
  None,     // everything the encoder wrote, delay and padding included
};

inline std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// The mono mix of `command`'s standard output, read as raw little-endian float32.
inline std::vector<float> read_float_output(const std::string& command) {
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    throw std::runtime_error("cannot run: " + command);
  }
  std::vector<float> samples;
  float block[4096];
  for (;;) {
    const std::size_t got = std::fread(block, sizeof(float), 4096, pipe);
    samples.insert(samples.end(), block, block + got);
    if (got < 4096) {
      break;
    }
  }
  if (::pclose(pipe) != 0) {
    throw std::runtime_error("decoder failed: " + command);
  }
  return samples;
}

// `path` decoded by the ffmpeg executable to one channel (the mean of all), at its own rate.
inline std::vector<float> ffmpeg_decode_mono(const std::filesystem::path& path, Trimming trimming) {
  std::string command = "ffmpeg -nostdin -v error";
  if (trimming == Trimming::None) {
    // The decoder reports the delay and padding instead of dropping them; the MP4 reader
    // ignores the edit list.
    command += " -flags2 +skip_manual";
    const std::string extension = path.extension().string();
    if (extension == ".m4a" || extension == ".mp4") {
      command += " -ignore_editlist 1";
    }
  }
  command += " -i " + shell_quoted("file:" + std::filesystem::absolute(path).string()) +
             " -f f32le -ac 1 pipe:1";
  return read_float_output(command);
}

// `path` (an MP3) decoded by the mpg123 executable to one channel; gapless unless told not to.
inline std::vector<float> mpg123_decode_mono(const std::filesystem::path& path, Trimming trimming) {
  std::string command = "mpg123 -q -e f32 -m -s";
  if (trimming == Trimming::None) {
    command += " --no-gapless";
  }
  command += " " + shell_quoted(std::filesystem::absolute(path).string()) + " 2>/dev/null";
  return read_float_output(command);
}

struct Alignment {
  // Frames by which `candidate` lies late against `reference` (negative: early).
  long offset = 0;
  // Normalised correlation at that offset: near 1 when the candidate is the reference's audio
  // (a gain does not change it), low when the window matched nothing.
  double correlation = 0.0;
};

// The offset, within ±`max_lag` frames, at which a window of `window` frames of `reference`
// starting at `start` best matches `candidate`, by normalised cross-correlation. None when the
// window or the lags do not fit both signals.
inline std::optional<Alignment> find_alignment(const std::vector<float>& reference,
                                               const std::vector<float>& candidate,
                                               std::size_t start, std::size_t window,
                                               long max_lag) {
  if (start < static_cast<std::size_t>(max_lag) ||
      start + window + static_cast<std::size_t>(max_lag) > candidate.size() ||
      start + window > reference.size()) {
    return std::nullopt;
  }
  double reference_energy = 0.0;
  for (std::size_t i = start; i < start + window; ++i) {
    reference_energy += double{reference[i]} * reference[i];
  }
  std::optional<Alignment> best;
  for (long lag = -max_lag; lag <= max_lag; ++lag) {
    const float* shifted = candidate.data() + static_cast<long>(start) + lag;
    double product = 0.0;
    double energy = 0.0;
    for (std::size_t i = 0; i < window; ++i) {
      product += double{reference[start + i]} * shifted[i];
      energy += double{shifted[i]} * shifted[i];
    }
    const double correlation = energy > 0.0 && reference_energy > 0.0
                                   ? product / std::sqrt(energy * reference_energy)
                                   : 0.0;
    if (!best || correlation > best->correlation) {
      best = Alignment{.offset = lag, .correlation = correlation};
    }
  }
  return best;
}

}  // namespace lumetra::test
