// Child processes for the external encoder: started from an argument vector (never a shell),
// in a process group of their own so that killing the group also ends anything the child
// started, and always reaped. Private to media-io.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "posix_file.hpp"

namespace lumetra::media::process {

// How one standard stream of the child is connected.
enum class Stream {
  Null,  // /dev/null
  Pipe,  // a pipe whose other end the parent takes with take_stdin/take_stdout/take_stderr
};

struct SpawnRequest {
  // Run as is: no PATH search, so give an absolute path.
  std::filesystem::path program;
  // The arguments after argv[0] (which is `program`).
  std::vector<std::string> args;
  Stream stdin_stream = Stream::Null;
  Stream stdout_stream = Stream::Null;
  Stream stderr_stream = Stream::Null;
};

// The exit of a reaped child, decoded from its wait status.
struct ExitStatus {
  std::optional<int> code;  // none when a signal ended the child
  int signal = 0;           // the signal that ended it, else 0
};

// One running or finished child. Its descriptors are close-on-exec in the parent, so no other
// child inherits them; the child itself gets only its three standard streams (every other
// descriptor is closed in it), the parent's environment, a clear signal mask and the default
// SIGPIPE action.
//
// The destructor kills the child's process group and reaps the child if that has not happened
// yet, so no child outlives its owner. The child is also killed (SIGKILL) when the thread that
// started it ends, which covers the owner being killed outright: keep the object on the thread
// that spawned it. Not thread-safe: one thread owns the object (the pipe
// ends it hands out may go to other threads).
class ChildProcess {
 public:
  // Errors: the operating system's, e.g. the program cannot be executed (ENOENT, EACCES).
  static std::expected<ChildProcess, std::error_code> spawn(const SpawnRequest& request);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // The parent's ends of the pipes (blocking, close-on-exec); empty when that stream is not a
  // pipe or was already taken.
  posix::UniqueFd take_stdin() { return std::move(stdin_); }
  posix::UniqueFd take_stdout() { return std::move(stdout_); }
  posix::UniqueFd take_stderr() { return std::move(stderr_); }

  // Without blocking: none while the child runs. Once it has exited, whatever is left of its
  // process group is killed, the child is reaped and its status returned (also on later calls).
  std::expected<std::optional<ExitStatus>, std::error_code> try_wait();

  // Blocks until the child exits, then as try_wait.
  std::expected<ExitStatus, std::error_code> wait();

  // Kills the child's process group (and the child, should it have left the group) with
  // SIGKILL and reaps the child. Does nothing once the child was reaped.
  void kill_and_reap();

 private:
  ChildProcess() = default;
  std::expected<std::optional<ExitStatus>, std::error_code> wait_impl(bool block);

  pid_t pid_ = -1;
  std::optional<ExitStatus> reaped_;
  posix::UniqueFd stdin_;
  posix::UniqueFd stdout_;
  posix::UniqueFd stderr_;
};

// Sets O_NONBLOCK on `fd`.
std::error_code set_nonblocking(int fd);

// A bounded capture of a child's diagnostics that keeps their beginning and a recent stretch
// of their end. Bytes are appended until kLimit are held; a piece that would go past kLimit
// cuts the capture back to its first kHead bytes, appends kTruncationMarker and then as much
// of the piece (its end) as fits.
class HeadTailCapture {
 public:
  static constexpr std::size_t kLimit = 64 * 1024;
  static constexpr std::size_t kHead = 32 * 1024;
  static constexpr std::string_view kTruncationMarker = "\n...[stderr truncated]...\n";

  void append(std::string_view piece);
  const std::string& bytes() const { return held_; }
  std::string take() { return std::move(held_); }

 private:
  std::string held_;
};

}  // namespace lumetra::media::process
