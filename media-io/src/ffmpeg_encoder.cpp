#include "media-io/ffmpeg_encoder.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "audio-core/text.hpp"
#include "child_process.hpp"
#include "posix_file.hpp"

namespace lumetra::media {
namespace {

namespace fs = std::filesystem;
using process::ChildProcess;

// --- Finding FFmpeg -----------------------------------------------------------------------

std::optional<fs::path> existing_regular_file(const fs::path& candidate) {
  std::error_code error;
  if (candidate.empty() || !fs::is_regular_file(candidate, error)) {
    return std::nullopt;
  }
  fs::path absolute = fs::absolute(candidate, error);
  return error ? candidate : absolute;
}

// --- AAC encoder detection ----------------------------------------------------------------

// The process-wide answers of detect_preferred_aac_encoder, by executable; never emptied.
struct AacEncoderCache {
  std::mutex mutex;
  std::map<fs::path, std::string> by_executable;  // guarded by `mutex`
};

AacEncoderCache& preferred_aac_encoder_cache() {
  static AacEncoderCache cache;
  return cache;
}

fs::path cache_key(const fs::path& ffmpeg) {
  std::error_code error;
  fs::path canonical = fs::canonical(ffmpeg, error);
  return error ? ffmpeg : canonical;
}

// The best of the AAC encoders named in `listing` ("-encoders" output).
std::string preferred_aac_encoder_in(std::string_view listing) {
  constexpr std::array<std::string_view, 3> kPreference = {"libfdk_aac", "aac_at", "aac_mf"};
  std::array<bool, kPreference.size()> offered{};
  while (!listing.empty()) {
    const std::size_t end = listing.find('\n');
    std::string_view line = listing.substr(0, end);
    listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    constexpr std::string_view kBlank = " \t";
    std::array<std::string_view, 2> words;
    for (std::string_view& word : words) {
      const std::size_t start = line.find_first_not_of(kBlank);
      line = start == std::string_view::npos ? std::string_view() : line.substr(start);
      const std::size_t stop = std::min(line.find_first_of(kBlank), line.size());
      word = line.substr(0, stop);
      line.remove_prefix(stop);
    }
    if (!words[0].starts_with('A')) {
      continue;
    }
    for (std::size_t i = 0; i < kPreference.size(); ++i) {
      offered[i] = offered[i] || words[1] == kPreference[i];
    }
  }
  for (std::size_t i = 0; i < kPreference.size(); ++i) {
    if (offered[i]) {
      return std::string(kPreference[i]);
    }
  }
  return "aac";
}

// Runs "ffmpeg -hide_banner -encoders"; "aac" when that cannot be run or fails.
std::string list_preferred_aac_encoder(const fs::path& ffmpeg) {
  auto child = ChildProcess::spawn({.program = ffmpeg,
                                    .args = {"-hide_banner", "-encoders"},
                                    .stdin_stream = process::Stream::Null,
                                    .stdout_stream = process::Stream::Pipe,
                                    .stderr_stream = process::Stream::Null});
  if (!child) {
    return "aac";
  }
  posix::UniqueFd output = child->take_stdout();
  std::string listing;
  std::array<char, 4096> piece;
  for (;;) {
    const ssize_t got = ::read(output.get(), piece.data(), piece.size());
    if (got > 0) {
      listing.append(piece.data(), static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  (void)output.close();
  const auto status = child->wait();
  if (!status || status->code != 0) {
    return "aac";
  }
  return preferred_aac_encoder_in(core::utf8_lossy(listing));
}

// --- Bit rates ----------------------------------------------------------------------------

// The rate of `rates` (ascending) nearest to `value`; a tie goes to the higher rate.
std::uint64_t nearest_rate(std::uint64_t value, std::span<const std::uint64_t> rates) {
  const auto distance = [value](std::uint64_t rate) {
    return rate > value ? rate - value : value - rate;
  };
  std::uint64_t best = rates.front();
  for (const std::uint64_t rate : rates) {
    if (distance(rate) <= distance(best)) {
      best = rate;
    }
  }
  return best;
}

// --- One encode pass ----------------------------------------------------------------------

constexpr int kPollMilliseconds = static_cast<int>(kEncoderPollInterval.count());
constexpr std::size_t kDiagnosticsPieceBytes = 4096;

// What the supervisor shares with the two helper threads of a pass (sequentially consistent).
struct PassSignals {
  // The pass was cancelled: the helpers finish at once, without error.
  std::atomic<bool> stop{false};
  // FFmpeg has been reaped: what it wrote is in the pipes; nothing more will come or go.
  std::atomic<bool> child_exited{false};
};

struct WriterOutcome {
  enum class Kind { Finished, Failed, Panicked };
  Kind kind = Kind::Finished;
  std::error_code error;  // for Failed
};

std::error_code broken_pipe() {
  return std::make_error_code(std::errc::broken_pipe);
}

// Writes all of `bytes` to the non-blocking pipe `fd`. While the pipe is full it waits in
// short polls so that it can give up: false when the pass was cancelled, a broken pipe when
// FFmpeg is gone but something it started still holds the pipe open.
std::expected<bool, std::error_code> write_all_watching(int fd, std::span<const std::byte> bytes,
                                                        const PassSignals& signals) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(put));
      continue;
    }
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return std::unexpected(posix::last_error());
    }
    if (signals.stop) {
      return false;
    }
    if (signals.child_exited) {
      return std::unexpected(broken_pipe());
    }
    pollfd room{fd, POLLOUT, 0};
    ::poll(&room, 1, kPollMilliseconds);
  }
  return true;
}

// The samples of `block` as little-endian float32 bytes: the samples' own memory on a
// little-endian machine, else converted into `scratch`.
std::span<const std::byte> little_endian_bytes(std::span<const float> block,
                                               std::vector<std::byte>& scratch) {
  if constexpr (std::endian::native == std::endian::little) {
    return std::as_bytes(block);
  } else {
    scratch.resize(block.size_bytes());
    for (std::size_t i = 0; i < block.size(); ++i) {
      const auto swapped = std::byteswap(std::bit_cast<std::uint32_t>(block[i]));
      std::memcpy(scratch.data() + i * 4, &swapped, 4);
    }
    return scratch;
  }
}

// The writer thread: feeds `samples` to FFmpeg and then closes its standard input. SIGPIPE is
// blocked on this thread (and only here), so a write to a pipe that FFmpeg closed fails with
// EPIPE instead of ending the process; the signal left pending is discarded.
WriterOutcome feed_samples(posix::UniqueFd input, std::span<const float> samples,
                           std::uint32_t process_id, const EncodeHooks& hooks,
                           const PassSignals& signals) noexcept {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  WriterOutcome outcome;
  try {
    std::vector<std::byte> scratch;
    std::size_t bytes_written = 0;
    for (std::size_t offset = 0; offset < samples.size(); offset += kEncoderWriteBlockSamples) {
      if (signals.stop) {
        break;
      }
      const auto block =
          samples.subspan(offset, std::min(kEncoderWriteBlockSamples, samples.size() - offset));
      const auto bytes = little_endian_bytes(block, scratch);
      const auto written = write_all_watching(input.get(), bytes, signals);
      if (!written) {
        outcome = {WriterOutcome::Kind::Failed, written.error()};
        break;
      }
      if (!*written) {
        break;
      }
      bytes_written += bytes.size();
      if (hooks && *hooks) {
        (*hooks)(process_id, bytes_written);
      }
    }
  } catch (...) {
    outcome = {WriterOutcome::Kind::Panicked, {}};
  }
  (void)input.close();  // FFmpeg now sees the end of its input

  sigset_t pending;
  sigemptyset(&pending);
  if (::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
    const timespec no_wait{};
    ::sigtimedwait(&pipe_signal, nullptr, &no_wait);
  }
  return outcome;
}

// The reader thread: FFmpeg's standard error into a head-and-tail capture, read in 4 KiB
// pieces until its end, a read error, cancellation, or (once FFmpeg is reaped) until nothing
// more is buffered. A failure of the thread itself leaves the capture empty.
std::string collect_diagnostics(posix::UniqueFd errors, const PassSignals& signals) noexcept {
  try {
    process::HeadTailCapture capture;
    std::array<char, kDiagnosticsPieceBytes> piece;
    for (;;) {
      const ssize_t got = ::read(errors.get(), piece.data(), piece.size());
      if (got > 0) {
        capture.append(std::string_view(piece.data(), static_cast<std::size_t>(got)));
        continue;
      }
      if (got == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        break;
      }
      if (errno == EINTR) {
        continue;
      }
      if (signals.stop || signals.child_exited) {
        break;
      }
      pollfd ready{errors.get(), POLLIN, 0};
      ::poll(&ready, 1, kPollMilliseconds);
    }
    return capture.take();
  } catch (...) {
    return {};
  }
}

// Runs after everything else of a pass on every early return: FFmpeg and whatever it started
// are killed and reaped, and the helper threads told to stop (their jthreads join next).
class PassCleanup {
 public:
  PassCleanup(ChildProcess& child, PassSignals& signals) : child_(child), signals_(signals) {}
  PassCleanup(const PassCleanup&) = delete;
  PassCleanup& operator=(const PassCleanup&) = delete;
  ~PassCleanup() {
    signals_.stop = true;
    child_.kill_and_reap();
  }

 private:
  ChildProcess& child_;
  PassSignals& signals_;
};

// One child fed with samples and supervised by the calling thread (see run_ffmpeg_encode_pass).
std::expected<FfmpegPassResult, MediaIoError> run_supervised_process_with_hooks(
    const process::SpawnRequest& request, std::span<const float> samples,
    const core::CancellationFlag* cancel, const EncodeHooks& hooks) {
  auto spawned = ChildProcess::spawn(request);
  if (!spawned) {
    return std::unexpected(MediaIoError::io(spawned.error()));
  }
  ChildProcess& child = *spawned;
  posix::UniqueFd input = child.take_stdin();
  posix::UniqueFd errors = child.take_stderr();
  for (const int fd : {input.get(), errors.get()}) {
    if (const std::error_code error = process::set_nonblocking(fd)) {
      return std::unexpected(MediaIoError::io(error));  // the child's destructor kills it
    }
  }

  // Declaration order is destruction order reversed: on an early return `cleanup` kills the
  // child and raises `stop` first, then the jthreads join, then the rest goes.
  PassSignals signals;
  WriterOutcome writer_outcome;
  std::string diagnostics;
  const auto process_id = static_cast<std::uint32_t>(child.pid());
  std::jthread writer;
  std::jthread reader;
  const PassCleanup cleanup(child, signals);
  try {
    writer = std::jthread([&, input = std::move(input)]() mutable {
      writer_outcome = feed_samples(std::move(input), samples, process_id, hooks, signals);
    });
    reader = std::jthread([&, errors = std::move(errors)]() mutable {
      diagnostics = collect_diagnostics(std::move(errors), signals);
    });
  } catch (const std::system_error& error) {
    return std::unexpected(MediaIoError::io(error.code()));
  }

  process::ExitStatus status;
  for (;;) {
    const auto exited = child.try_wait();
    if (!exited) {
      return std::unexpected(MediaIoError::io(exited.error()));
    }
    if (*exited) {
      status = **exited;
      break;
    }
    if (core::is_cancelled(cancel)) {
      signals.stop = true;
      child.kill_and_reap();
      writer.join();
      reader.join();
      return std::unexpected(MediaIoError::cancelled());
    }
    std::this_thread::sleep_for(kEncoderPollInterval);
  }

  signals.child_exited = true;
  writer.join();
  reader.join();
  if (writer_outcome.kind == WriterOutcome::Kind::Panicked) {
    return std::unexpected(
        MediaIoError{MediaIoError::Io{"Encoder writer thread panicked unexpectedly"}});
  }
  if (core::is_cancelled(cancel)) {
    return std::unexpected(MediaIoError::cancelled());
  }
  FfmpegPassResult result{status.code, status.signal, std::move(diagnostics)};
  if (writer_outcome.kind == WriterOutcome::Kind::Failed &&
      !(writer_outcome.error == broken_pipe() && !result.succeeded())) {
    return std::unexpected(MediaIoError::io(writer_outcome.error));
  }
  return result;
}

}  // namespace

std::optional<fs::path> resolve_ffmpeg_executable() {
  if (const char* variable = std::getenv(kFfmpegPathVariable);
      variable != nullptr && core::is_valid_utf8(variable)) {
    if (auto found = existing_regular_file(variable)) {
      return found;
    }
  }
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (!error) {
    if (auto found = existing_regular_file(self.parent_path() / "ffmpeg")) {
      return found;
    }
  }
  if (const char* search = std::getenv("PATH")) {
    std::string_view folders = search;
    while (!folders.empty()) {
      const std::size_t end = folders.find(':');
      const std::string_view folder = folders.substr(0, end);
      folders = end == std::string_view::npos ? std::string_view() : folders.substr(end + 1);
      if (folder.empty()) {
        continue;
      }
      if (auto found = existing_regular_file(fs::path(folder) / "ffmpeg")) {
        return found;
      }
    }
  }
  return std::nullopt;
}

std::string detect_preferred_aac_encoder(const fs::path& ffmpeg) {
  AacEncoderCache& cache = preferred_aac_encoder_cache();
  const fs::path key = cache_key(ffmpeg);
  {
    const std::lock_guard lock(cache.mutex);
    if (const auto hit = cache.by_executable.find(key); hit != cache.by_executable.end()) {
      return hit->second;
    }
  }
  // Listed outside the lock: two threads may list the same executable at once; the later
  // answer replaces the earlier, equal one.
  std::string answer = list_preferred_aac_encoder(ffmpeg);
  const std::lock_guard lock(cache.mutex);
  cache.by_executable[key] = answer;
  return answer;
}

std::vector<std::string> build_aac_encoder_args(std::string_view encoder,
                                                std::optional<std::uint64_t> source_bitrate_bps) {
  constexpr std::array<std::uint64_t, 7> kRates = {96000,  128000, 160000, 192000,
                                                   224000, 256000, 320000};
  const std::uint64_t rate =
      source_bitrate_bps.value_or(0) == 0 ? 256000 : nearest_rate(*source_bitrate_bps, kRates);
  std::vector<std::string> args = {"-c:a", std::string(encoder)};
  if (encoder == "aac") {
    // FFmpeg's own encoder: temporal noise shaping and perceptual noise substitution off.
    args.insert(args.end(), {"-aac_tns", "0", "-aac_pns", "0"});
  }
  args.insert(args.end(), {"-b:a", std::to_string(rate)});
  return args;
}

std::vector<std::string> build_mp3_encoder_args(const SourceEncoding& source) {
  const std::uint64_t bitrate = source.bitrate_bps.value_or(0);
  if (source.is_vbr) {
    const std::uint64_t rate = bitrate == 0 ? 192000 : bitrate;
    const char* quality = rate >= 220000 ? "0" : rate >= 180000 ? "2" : rate >= 150000 ? "4" : "5";
    return {"-c:a", "libmp3lame", "-q:a", quality};
  }
  constexpr std::array<std::uint64_t, 8> kRates = {96000,  112000, 128000, 160000,
                                                   192000, 224000, 256000, 320000};
  const std::uint64_t rate = bitrate == 0 ? 320000 : nearest_rate(bitrate, kRates);
  return {"-c:a", "libmp3lame", "-b:a", std::to_string(rate / 1000) + "k"};
}

std::expected<FfmpegPassResult, MediaIoError> run_ffmpeg_encode_pass(
    const fs::path& ffmpeg, std::span<const std::string> args, std::span<const float> samples,
    const core::CancellationFlag* cancel, const EncodeHooks& hooks) {
  const process::SpawnRequest request{.program = ffmpeg,
                                      .args = {args.begin(), args.end()},
                                      .stdin_stream = process::Stream::Pipe,
                                      .stdout_stream = process::Stream::Null,
                                      .stderr_stream = process::Stream::Pipe};
  return run_supervised_process_with_hooks(request, samples, cancel, hooks);
}

}  // namespace lumetra::media
