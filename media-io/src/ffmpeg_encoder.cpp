#include "media-io/ffmpeg_encoder.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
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
// The size asked for FFmpeg's input pipe (the system's default is 64 KiB).
constexpr int kEncoderPipeBytes = 1 << 20;
constexpr std::size_t kDiagnosticsPieceBytes = 4096;

// What the supervisor shares with the two helper threads of a pass (sequentially consistent).
struct PassSignals {
  // The pass was cancelled: the helpers finish at once, without error.
  std::atomic<bool> stop{false};
  // FFmpeg has been reaped: what it wrote is in the pipes; nothing more will come or go.
  std::atomic<bool> child_exited{false};
};

// The stall limit of passes started from now on; see set_encoder_stall_limit.
std::atomic<std::int64_t> g_stall_limit_ms{kDefaultEncoderStallLimit.count()};

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The bytes a process has read and written through system calls so far (rchar + wchar of
// /proc/<pid>/io); none when that cannot be read.
std::optional<std::uint64_t> process_io_bytes(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::optional<std::uint64_t> total;
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:" || key == "wchar:") {
      total = total.value_or(0) + value;
    }
  }
  return total;
}

// Whether a pass still moves: any thread notes progress with touch(); the supervising thread
// asks stalled(), which also counts as progress what FFmpeg reads and writes itself (its source,
// its output: the rewrite that moves an MP4's index to the front is nothing else) and a change
// of the output file's size.
class StallWatch {
 public:
  StallWatch(std::chrono::milliseconds limit, pid_t pid, fs::path output)
      : limit_(limit), pid_(pid), output_(std::move(output)) {}

  void touch() noexcept { last_progress_ns_ = steady_now_ns(); }

  // Supervising thread only.
  bool stalled() {
    const std::int64_t now = steady_now_ns();
    if (now - last_look_ns_ >= nanoseconds(kLookInterval)) {
      last_look_ns_ = now;
      std::optional<std::uintmax_t> size;
      if (!output_.empty()) {
        std::error_code error;
        const std::uintmax_t bytes = fs::file_size(output_, error);
        size = error ? std::nullopt : std::optional<std::uintmax_t>(bytes);
      }
      const std::optional<std::uint64_t> io = process_io_bytes(pid_);
      if (size != output_size_ || io != io_bytes_) {
        output_size_ = size;
        io_bytes_ = io;
        touch();
      }
    }
    return now - last_progress_ns_ >= nanoseconds(limit_);
  }

  std::chrono::milliseconds limit() const { return limit_; }

 private:
  // How often the supervisor looks at FFmpeg's own reading and writing and at its output.
  static constexpr std::chrono::milliseconds kLookInterval{250};

  static std::int64_t nanoseconds(std::chrono::milliseconds span) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(span).count();
  }

  const std::chrono::milliseconds limit_;
  const pid_t pid_;
  const fs::path output_;  // FFmpeg's output (its last argument); empty when unknown
  std::atomic<std::int64_t> last_progress_ns_{steady_now_ns()};
  // Supervising thread only.
  std::int64_t last_look_ns_ = 0;
  std::optional<std::uintmax_t> output_size_;
  std::optional<std::uint64_t> io_bytes_;
};

MediaIoError stalled_error(const StallWatch& watch) {
  return MediaIoError{MediaIoError::Io{encoder_stall_message(watch.limit())}};
}

std::error_code broken_pipe() {
  return std::make_error_code(std::errc::broken_pipe);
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

// SIGPIPE blocked on the calling thread while it feeds FFmpeg, so a write to a pipe that FFmpeg
// closed fails with EPIPE instead of ending the process; a signal left pending is discarded and
// the thread's mask restored at the end.
class PipeSignalBlocked {
 public:
  PipeSignalBlocked() {
    sigemptyset(&pipe_signal_);
    sigaddset(&pipe_signal_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal_, &previous_);
  }
  PipeSignalBlocked(const PipeSignalBlocked&) = delete;
  PipeSignalBlocked& operator=(const PipeSignalBlocked&) = delete;
  ~PipeSignalBlocked() {
    sigset_t pending;
    sigemptyset(&pending);
    if (::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      const timespec no_wait{};
      ::sigtimedwait(&pipe_signal_, nullptr, &no_wait);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  sigset_t pipe_signal_;
  sigset_t previous_;
};

// The reader thread: FFmpeg's standard error into a head-and-tail capture, read in 4 KiB
// pieces until its end, a read error, cancellation, or (once FFmpeg is reaped) until nothing
// more is buffered. A failure of the thread itself leaves the capture empty.
std::string collect_diagnostics(posix::UniqueFd errors, const PassSignals& signals,
                                StallWatch& watch) noexcept {
  try {
    process::HeadTailCapture capture;
    std::array<char, kDiagnosticsPieceBytes> piece;
    for (;;) {
      const ssize_t got = ::read(errors.get(), piece.data(), piece.size());
      if (got > 0) {
        watch.touch();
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

// Feeds FFmpeg's standard input from the calling thread, in blocks of
// kEncoderWriteBlockSamples. While the pipe is full it waits in short polls, watching the
// cancellation flag and whether FFmpeg is still there.
class PipeFeeder {
 public:
  PipeFeeder(ChildProcess& child, posix::UniqueFd input, const core::CancellationFlag* cancel,
             const EncodeHooks& hooks, StallWatch& watch)
      : child_(child), input_(std::move(input)), cancel_(cancel), hooks_(hooks), watch_(watch) {
    pending_.reserve(kEncoderWriteBlockSamples);
  }

  // Takes samples; what fills a block goes to FFmpeg.
  std::expected<void, MediaIoError> take(std::span<const float> samples) {
    if (core::is_cancelled(cancel_)) {
      return fail(MediaIoError::cancelled());
    }
    while (!samples.empty()) {
      if (pending_.empty() && samples.size() >= kEncoderWriteBlockSamples) {
        if (auto sent = send(samples.first(kEncoderWriteBlockSamples)); !sent) {
          return sent;
        }
        samples = samples.subspan(kEncoderWriteBlockSamples);
        continue;
      }
      const std::size_t count =
          std::min(kEncoderWriteBlockSamples - pending_.size(), samples.size());
      pending_.insert(pending_.end(), samples.begin(), samples.begin() + count);
      samples = samples.subspan(count);
      if (pending_.size() == kEncoderWriteBlockSamples) {
        if (auto sent = send(pending_); !sent) {
          return sent;
        }
        pending_.clear();
      }
    }
    return {};
  }

  // Sends what is left and closes the pipe: FFmpeg sees the end of its input.
  std::expected<void, MediaIoError> finish() {
    if (!pending_.empty()) {
      if (auto sent = send(pending_); !sent) {
        return sent;
      }
      pending_.clear();
    }
    (void)input_.close();
    return {};
  }

  void close() { (void)input_.close(); }

  // The failure of the feeding itself (not of the producer), if any.
  const std::optional<MediaIoError>& failure() const { return failure_; }
  // Whether the pipe broke because FFmpeg stopped reading.
  bool pipe_broken() const { return pipe_broken_; }

 private:
  std::expected<void, MediaIoError> fail(MediaIoError error) {
    failure_ = error;
    return std::unexpected(std::move(error));
  }

  std::expected<void, MediaIoError> send(std::span<const float> block) {
    std::span<const std::byte> bytes = little_endian_bytes(block, scratch_);
    const std::size_t size = bytes.size();
    while (!bytes.empty()) {
      const ssize_t put = ::write(input_.get(), bytes.data(), bytes.size());
      if (put > 0) {
        watch_.touch();
        bytes = bytes.subspan(static_cast<std::size_t>(put));
        continue;
      }
      if (put < 0 && errno == EINTR) {
        continue;
      }
      if (put < 0 && errno == EPIPE) {
        pipe_broken_ = true;
        return fail(MediaIoError::io(broken_pipe()));
      }
      if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return fail(MediaIoError::io(posix::last_error()));
      }
      if (core::is_cancelled(cancel_)) {
        return fail(MediaIoError::cancelled());
      }
      // FFmpeg is gone, but something it started still holds the pipe open.
      const auto exited = child_.try_wait();
      if (!exited) {
        return fail(MediaIoError::io(exited.error()));
      }
      if (*exited) {
        pipe_broken_ = true;
        return fail(MediaIoError::io(broken_pipe()));
      }
      if (watch_.stalled()) {
        return fail(stalled_error(watch_));
      }
      pollfd room{input_.get(), POLLOUT, 0};
      ::poll(&room, 1, kPollMilliseconds);
    }
    bytes_written_ += size;
    if (hooks_ && *hooks_) {
      try {
        (*hooks_)(static_cast<std::uint32_t>(child_.pid()), bytes_written_);
      } catch (...) {
        return fail(MediaIoError{MediaIoError::Io{"Encoder writer thread panicked unexpectedly"}});
      }
    }
    return {};
  }

  ChildProcess& child_;
  posix::UniqueFd input_;
  const core::CancellationFlag* cancel_;
  const EncodeHooks& hooks_;
  StallWatch& watch_;
  std::vector<float> pending_;
  std::vector<std::byte> scratch_;
  std::size_t bytes_written_ = 0;
  std::optional<MediaIoError> failure_;
  bool pipe_broken_ = false;
};

}  // namespace

// One FFmpeg child and the thread reading its standard error. Its destructor kills the child
// and whatever it started, reaps it, and joins the reader.
struct StartedEncodePass::Running {
  Running(ChildProcess started, std::chrono::milliseconds stall_limit, fs::path output)
      : child(std::move(started)), watch(stall_limit, child.pid(), std::move(output)) {}
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() {
    signals.stop = true;
    child.kill_and_reap();
    if (reader.joinable()) {
      reader.join();
    }
  }

  ChildProcess child;
  posix::UniqueFd input;
  PassSignals signals;
  StallWatch watch;
  std::string diagnostics;  // written by the reader until it is joined
  std::jthread reader;
};

StartedEncodePass::StartedEncodePass(std::unique_ptr<Running> running)
    : running_(std::move(running)) {}
StartedEncodePass::StartedEncodePass(StartedEncodePass&&) noexcept = default;
StartedEncodePass& StartedEncodePass::operator=(StartedEncodePass&&) noexcept = default;
StartedEncodePass::~StartedEncodePass() = default;

std::expected<StartedEncodePass, MediaIoError> StartedEncodePass::start(
    const fs::path& ffmpeg, std::span<const std::string> args) {
  const process::SpawnRequest request{.program = ffmpeg,
                                      .args = {args.begin(), args.end()},
                                      .stdin_stream = process::Stream::Pipe,
                                      .stdout_stream = process::Stream::Null,
                                      .stderr_stream = process::Stream::Pipe};
  auto spawned = ChildProcess::spawn(request);
  if (!spawned) {
    return std::unexpected(MediaIoError::io(spawned.error()));
  }
  // FFmpeg's output is its last argument; a relative or missing one is simply not watched.
  fs::path output;
  if (!args.empty() && fs::path(args.back()).is_absolute()) {
    output = args.back();
  }
  auto running =
      std::make_unique<Running>(std::move(*spawned), encoder_stall_limit(), std::move(output));
  running->input = running->child.take_stdin();
  posix::UniqueFd errors = running->child.take_stderr();
  for (const int fd : {running->input.get(), errors.get()}) {
    if (const std::error_code error = process::set_nonblocking(fd)) {
      return std::unexpected(MediaIoError::io(error));  // Running's destructor kills the child
    }
  }
  // A larger pipe lets the producer run ahead of FFmpeg instead of waiting for it every 64 KiB.
  // Best effort: the system may refuse (pipe-max-size, the user's pipe pages), and the default
  // works, only slower.
  (void)::fcntl(running->input.get(), F_SETPIPE_SZ, kEncoderPipeBytes);
  try {
    running->reader = std::jthread([state = running.get(), errors = std::move(errors)]() mutable {
      state->diagnostics = collect_diagnostics(std::move(errors), state->signals, state->watch);
    });
  } catch (const std::system_error& error) {
    return std::unexpected(MediaIoError::io(error.code()));
  }
  return StartedEncodePass(std::move(running));
}

std::expected<FfmpegPassResult, MediaIoError> StartedEncodePass::feed(
    const SampleProducer& produce, const core::CancellationFlag* cancel,
    const EncodeHooks& hooks) && {
  // Whatever happens, FFmpeg is gone and the reader joined when this returns.
  const std::unique_ptr<Running> running = std::move(running_);
  if (!running) {
    return std::unexpected(MediaIoError::io(std::make_error_code(std::errc::invalid_argument)));
  }
  ChildProcess& child = running->child;
  const PipeSignalBlocked no_pipe_signal;
  // FFmpeg may have waited a while for its samples; that was not its stall.
  running->watch.touch();
  PipeFeeder feeder(child, std::move(running->input), cancel, hooks, running->watch);
  auto produced = produce([&feeder](std::span<const float> block) { return feeder.take(block); });
  if (produced) {
    produced = feeder.finish();
  }
  feeder.close();
  // A broken pipe is FFmpeg's failure to tell once it has exited; any other failure, the
  // producer's own included, ends the pass (and FFmpeg) at once.
  if (!produced && !feeder.pipe_broken()) {
    return std::unexpected(std::move(produced.error()));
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
      return std::unexpected(MediaIoError::cancelled());
    }
    if (running->watch.stalled()) {
      return std::unexpected(stalled_error(running->watch));  // `running` kills FFmpeg
    }
    std::this_thread::sleep_for(kEncoderPollInterval);
  }

  running->signals.child_exited = true;
  running->reader.join();
  if (core::is_cancelled(cancel)) {
    return std::unexpected(MediaIoError::cancelled());
  }
  FfmpegPassResult result{status.code, status.signal, std::move(running->diagnostics)};
  if (!produced && result.succeeded()) {
    return std::unexpected(std::move(produced.error()));
  }
  return result;
}

std::string FfmpegPassResult::failure_text() const {
  const std::string_view marker =
      core::trim_ascii_space(process::HeadTailCapture::kTruncationMarker);
  std::string_view rest = diagnostics;
  while (!rest.empty()) {
    const std::size_t end = rest.rfind('\n');
    const std::string_view line =
        core::trim_ascii_space(end == std::string_view::npos ? rest : rest.substr(end + 1));
    rest = rest.substr(0, end == std::string_view::npos ? 0 : end);
    if (!line.empty() && line != marker) {
      return core::utf8_lossy(line);
    }
  }
  if (exit_code) {
    return "exited with status " + std::to_string(*exit_code) + " and no message";
  }
  const char* name = ::strsignal(signal);
  return "ended by signal " + std::to_string(signal) +
         (name != nullptr ? std::string(" (") + name + ")" : std::string());
}

void set_encoder_stall_limit(std::chrono::milliseconds limit) {
  g_stall_limit_ms = limit.count();
}

std::chrono::milliseconds encoder_stall_limit() {
  return std::chrono::milliseconds(g_stall_limit_ms.load());
}

std::string encoder_stall_message(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  const std::string span =
      ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms);
  return fmt::format(
      "FFmpeg made no progress for {} (it stopped reading its input or never finished its "
      "output) and was stopped",
      span);
}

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
    // What LAME spends at a quality depends on the music far more than on the quality itself,
    // so no quality below the highest is sure to keep the source's bit rate: the highest is.
    return {"-c:a", "libmp3lame", "-q:a", "0"};
  }
  constexpr std::array<std::uint64_t, 8> kRates = {96000,  112000, 128000, 160000,
                                                   192000, 224000, 256000, 320000};
  const std::uint64_t rate = bitrate == 0 ? 320000 : nearest_rate(bitrate, kRates);
  return {"-c:a", "libmp3lame", "-b:a", std::to_string(rate / 1000) + "k"};
}

std::expected<FfmpegPassResult, MediaIoError> run_ffmpeg_encode_pass(
    const fs::path& ffmpeg, std::span<const std::string> args, std::span<const float> samples,
    const core::CancellationFlag* cancel, const EncodeHooks& hooks) {
  return run_ffmpeg_encode_stream_pass(ffmpeg, args, produce_samples(samples), cancel, hooks);
}

std::expected<FfmpegPassResult, MediaIoError> run_ffmpeg_encode_stream_pass(
    const fs::path& ffmpeg, std::span<const std::string> args, const SampleProducer& produce,
    const core::CancellationFlag* cancel, const EncodeHooks& hooks) {
  auto started = StartedEncodePass::start(ffmpeg, args);
  if (!started) {
    return std::unexpected(std::move(started.error()));
  }
  return std::move(*started).feed(produce, cancel, hooks);
}

}  // namespace lumetra::media
