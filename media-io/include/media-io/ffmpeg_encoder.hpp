// The external encoder: every output format other than WAV is written by an FFmpeg executable
// run as a child process. This header offers the pieces the output dispatcher
// (write_audio_file_with_encoding_cancellable_with_hooks) puts together, and the executable
// search that the encoder-availability check needs on its own.
//
// FFmpeg is relied on only for: "-hide_banner -encoders" listing one encoder per line on
// standard output (first word: flags, beginning with "A" for audio; second word: the name),
// and an encode that reads raw little-endian float32 from standard input until its end, picks
// the container from the output path's extension, exits 0 once the output is complete and
// writes its messages to standard error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio-core/cancellation.hpp"
#include "media-io/encode_hooks.hpp"
#include "media-io/error.hpp"
#include "media-io/probe.hpp"
#include "media-io/sample_stream.hpp"

namespace lumetra::media {

// The environment variable that names the FFmpeg executable ahead of any search.
inline constexpr const char* kFfmpegPathVariable = "LUMETRA_FFMPEG_PATH";

// The FFmpeg executable to run, as an absolute path; the first existing regular file of:
//   1. $LUMETRA_FFMPEG_PATH (when set and valid UTF-8);
//   2. "ffmpeg" in the folder of the running program's own executable;
//   3. "ffmpeg" in each folder of $PATH, in order (empty entries are skipped, never taken as
//      the current folder).
// None when there is no such file. Reads the environment and the file system on every call.
std::optional<std::filesystem::path> resolve_ffmpeg_executable();

// The best AAC encoder `ffmpeg` offers: "libfdk_aac", then "aac_at", then "aac_mf", else FFmpeg's
// own "aac", which is also the answer when the listing cannot be run or fails. The answer is
// kept for the life of the process per executable (by canonical path; the path as given when
// it cannot be canonicalised), so each executable is listed at most once unless two threads
// ask for it at the same moment. Never fails; thread-safe. Blocks while FFmpeg lists.
std::string detect_preferred_aac_encoder(const std::filesystem::path& ffmpeg);

// "-c:a", `encoder` (plus "-aac_tns", "0", "-aac_pns", "0" for FFmpeg's own "aac"), "-b:a" and
// a bit rate in bit/s: the one of 96000, 128000, 160000, 192000, 224000, 256000, 320000
// nearest to `source_bitrate_bps` (a tie goes up), 256000 when it is absent or 0.
std::vector<std::string> build_aac_encoder_args(std::string_view encoder,
                                                std::optional<std::uint64_t> source_bitrate_bps);

// LAME through FFmpeg, following the source:
//   VBR source: "-c:a", "libmp3lame", "-q:a", "0", LAME's highest VBR quality, whatever the
//     source's bit rate (a lower quality gives some music less than its source had);
//   otherwise: "-c:a", "libmp3lame", "-b:a", and the nearest of 96, 112, 128, 160, 192, 224,
//     256, 320 kbit/s as e.g. "192k" (a tie goes up), "320k" when the bit rate is absent or 0.
std::vector<std::string> build_mp3_encoder_args(const SourceEncoding& source);

// Samples per block written to FFmpeg's standard input.
inline constexpr std::size_t kEncoderWriteBlockSamples = 16384;
// How often a pass looks at the child and the cancellation flag.
inline constexpr std::chrono::milliseconds kEncoderPollInterval{10};
// How long an encode pass may go without any progress (a byte taken from its input, a byte of
// its messages, a change of its output file's size) before FFmpeg is taken for hung and stopped.
// Measured from the last progress, so a long track that keeps moving is never stopped.
inline constexpr std::chrono::milliseconds kDefaultEncoderStallLimit{60'000};

// The stall limit of the passes that start from now on (process-wide, thread-safe; the default
// is kDefaultEncoderStallLimit). Tests shorten it.
void set_encoder_stall_limit(std::chrono::milliseconds limit);
std::chrono::milliseconds encoder_stall_limit();

// The Io text of a pass stopped by the stall limit.
std::string encoder_stall_message(std::chrono::milliseconds limit);

struct FfmpegPassResult {
  // FFmpeg's exit code; none when a signal ended it (`signal` says which).
  std::optional<int> exit_code;
  int signal = 0;
  // FFmpeg's standard error as raw bytes, at most 64 KiB: when it says more, its first 32 KiB,
  // the line "...[stderr truncated]..." and a recent stretch of its end.
  std::string diagnostics;

  bool succeeded() const { return exit_code == 0; }
  // Why a pass failed, as one line: FFmpeg's own last line of diagnostics (invalid UTF-8
  // replaced), or, when it said nothing, how it ended ("exited with status 1 and no message",
  // "ended by signal 9 (Killed)").
  std::string failure_text() const;
};

// Runs `ffmpeg` once with `args` (argv[1…]; no shell is involved) and feeds it what `produce`
// gives (called once, on the calling thread) on standard input as raw little-endian float32, in
// blocks of kEncoderWriteBlockSamples, then closes it. Standard output goes to /dev/null;
// standard error is captured by a helper thread. `hooks` is called after every block with
// FFmpeg's process id and the bytes written so far, on the calling thread.
//
// While the pipe is full, and once the input is complete, the calling thread checks every
// kEncoderPollInterval whether FFmpeg exited and whether `cancel` was raised; a raised flag
// kills FFmpeg (and anything it started) at once and gives Cancelled. A write that fails with a
// broken pipe after FFmpeg exited non-zero is not an error (FFmpeg stopped reading because it
// failed; its status and diagnostics tell). A non-zero exit is a result, not an error. An error
// of the producer kills FFmpeg and is returned unchanged.
//
// A pass that makes no progress for encoder_stall_limit() (FFmpeg stopped reading its input, or
// never exits after its end) kills FFmpeg and gives Io with encoder_stall_message.
//
// Errors: Io when FFmpeg cannot be started, the helper thread cannot be created, the exit
// cannot be queried, or writing its input fails otherwise; Io "Encoder writer thread panicked
// unexpectedly" when the progress hook throws; Cancelled. On every path the child has been
// reaped and the helper thread joined when this returns.
std::expected<FfmpegPassResult, MediaIoError> run_ffmpeg_encode_stream_pass(
    const std::filesystem::path& ffmpeg, std::span<const std::string> args,
    const SampleProducer& produce, const core::CancellationFlag* cancel, const EncodeHooks& hooks);

// An encode pass whose FFmpeg is started ahead of its samples: FFmpeg loads its libraries and
// opens its inputs and output while the caller still prepares what it will be fed. Destroying a
// pass that was not fed kills FFmpeg (and anything it started) and reaps it. Keep it on the
// thread that started it (see ChildProcess).
class StartedEncodePass {
 public:
  // Starts `ffmpeg` with `args` as run_ffmpeg_encode_stream_pass does. Errors: Io when FFmpeg
  // cannot be started or the helper thread cannot be created.
  static std::expected<StartedEncodePass, MediaIoError> start(const std::filesystem::path& ffmpeg,
                                                              std::span<const std::string> args);

  StartedEncodePass(StartedEncodePass&&) noexcept;
  StartedEncodePass& operator=(StartedEncodePass&&) noexcept;
  ~StartedEncodePass();

  // The rest of run_ffmpeg_encode_stream_pass, once: feeds what `produce` gives, supervises the
  // child until it exits and answers as that function does.
  std::expected<FfmpegPassResult, MediaIoError> feed(const SampleProducer& produce,
                                                     const core::CancellationFlag* cancel,
                                                     const EncodeHooks& hooks) &&;

 private:
  struct Running;
  explicit StartedEncodePass(std::unique_ptr<Running> running);
  std::unique_ptr<Running> running_;
};

// run_ffmpeg_encode_stream_pass fed with `samples`.
std::expected<FfmpegPassResult, MediaIoError> run_ffmpeg_encode_pass(
    const std::filesystem::path& ffmpeg, std::span<const std::string> args,
    std::span<const float> samples, const core::CancellationFlag* cancel, const EncodeHooks& hooks);

}  // namespace lumetra::media
