#include "child_process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

extern char** environ;

namespace lumetra::media::process {
namespace {

std::error_code errno_code(int error) {
  return {error, std::generic_category()};
}

// Opens the child's end of one standard stream: /dev/null, or a pipe whose other end goes to
// `parent_end`. Both are close-on-exec; the child dup2s its end onto the standard descriptor.
int open_stream(Stream stream, int target, posix::UniqueFd& parent_end,
                posix::UniqueFd& child_end) {
  if (stream == Stream::Null) {
    auto null = posix::open_file("/dev/null", target == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (!null) {
      return null.error().value();
    }
    child_end = std::move(*null);
    return 0;
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return errno;
  }
  posix::UniqueFd read_end(ends[0]);
  posix::UniqueFd write_end(ends[1]);
  const bool child_reads = target == STDIN_FILENO;
  parent_end = std::move(child_reads ? write_end : read_end);
  child_end = std::move(child_reads ? read_end : write_end);
  return 0;
}

// The forked child, up to exec. Only async-signal-safe calls: the parent has other threads.
// On failure the errno goes to `report` (close-on-exec, so a successful exec closes it).
[[noreturn]] void become_child(const int (&streams)[3], int report, const char* program,
                               char* const* argv, pid_t parent) {
  const auto fail = [report]() {
    const int error = errno;
    [[maybe_unused]] const ssize_t written = ::write(report, &error, sizeof error);
    ::_exit(127);
  };
  // Dies with the thread that started it (which owns the ChildProcess and outlives the
  // child), so a killed parent leaves no encoder running. The parent may have died before
  // the request took effect.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    fail();
  }
  if (::getppid() != parent) {
    ::_exit(127);
  }
  // Its own process group, so a kill of the group also ends anything the child started.
  if (::setpgid(0, 0) != 0) {
    fail();
  }
  for (int target = 0; target < 3; ++target) {
    // dup2 onto the standard descriptor clears its close-on-exec flag; a descriptor that is
    // the standard one already keeps it, so it is cleared by hand.
    const int done =
        streams[target] == target ? ::fcntl(target, F_SETFD, 0) : ::dup2(streams[target], target);
    if (done < 0) {
      fail();
    }
  }
  // Descriptors that other code opened without close-on-exec must not leak into the child;
  // the report pipe is close-on-exec already.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    fail();
  }
  // The default SIGPIPE action even when this process ignores it, and no blocked signals.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  if (::sigaction(SIGPIPE, &default_action, nullptr) != 0) {
    fail();
  }
  sigset_t no_signals;
  sigemptyset(&no_signals);
  ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
  ::execve(program, argv, environ);
  fail();
  ::_exit(127);  // not reached: fail() exits
}

ExitStatus decode_status(int status) {
  if (WIFEXITED(status)) {
    return {WEXITSTATUS(status), 0};
  }
  return {std::nullopt, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

}  // namespace

std::expected<ChildProcess, std::error_code> ChildProcess::spawn(const SpawnRequest& request) {
  ChildProcess child;
  posix::UniqueFd child_ends[3];
  const struct {
    Stream stream;
    int target;
    posix::UniqueFd* parent_end;
  } streams[] = {
      {request.stdin_stream, STDIN_FILENO, &child.stdin_},
      {request.stdout_stream, STDOUT_FILENO, &child.stdout_},
      {request.stderr_stream, STDERR_FILENO, &child.stderr_},
  };
  for (const auto& s : streams) {
    if (const int error = open_stream(s.stream, s.target, *s.parent_end, child_ends[s.target]);
        error != 0) {
      return std::unexpected(errno_code(error));
    }
  }
  int report_ends[2];
  if (::pipe2(report_ends, O_CLOEXEC) != 0) {
    return std::unexpected(posix::last_error());
  }
  posix::UniqueFd report_read(report_ends[0]);
  posix::UniqueFd report_write(report_ends[1]);

  // Everything the child needs is prepared here: it may not allocate.
  std::vector<char*> argv;
  argv.reserve(request.args.size() + 2);
  argv.push_back(const_cast<char*>(request.program.c_str()));
  for (const std::string& arg : request.args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  const int child_streams[3] = {child_ends[0].get(), child_ends[1].get(), child_ends[2].get()};
  const pid_t parent = ::getpid();

  // No signal handler of this process may run in the child before exec.
  sigset_t all_signals;
  sigset_t previous;
  sigfillset(&all_signals);
  ::pthread_sigmask(SIG_SETMASK, &all_signals, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) {
    become_child(child_streams, report_write.get(), request.program.c_str(), argv.data(), parent);
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) {
    return std::unexpected(errno_code(fork_error));
  }
  child.pid_ = pid;
  // Set the process group from this side too, so that a group kill cannot miss a child that
  // has not run yet (EACCES after its exec is fine: it has done it itself).
  ::setpgid(pid, pid);

  // The report pipe closes at exec (success) or carries the child's errno.
  (void)report_write.close();
  int child_error = 0;
  ssize_t got = -1;
  do {
    got = ::read(report_read.get(), &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    child.kill_and_reap();
    return std::unexpected(errno_code(child_error));
  }
  return child;  // the child ends close here, so the parent holds only its own ends
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(other.reaped_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess::~ChildProcess() {
  kill_and_reap();
}

std::expected<std::optional<ExitStatus>, std::error_code> ChildProcess::try_wait() {
  return wait_impl(false);
}

std::expected<ExitStatus, std::error_code> ChildProcess::wait() {
  auto status = wait_impl(true);
  if (!status) {
    return std::unexpected(status.error());
  }
  return **status;
}

std::expected<std::optional<ExitStatus>, std::error_code> ChildProcess::wait_impl(bool block) {
  if (reaped_ || pid_ < 0) {
    return reaped_;
  }
  // Look without reaping first: while the exited child is a zombie its process group id
  // cannot be reused, so the group kill below cannot hit an unrelated process.
  siginfo_t info{};
  const int options = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, options) != 0) {
    if (errno != EINTR) {
      return std::unexpected(posix::last_error());
    }
  }
  if (info.si_pid == 0) {
    return std::nullopt;
  }
  kill_and_reap();
  return reaped_;
}

void ChildProcess::kill_and_reap() {
  if (reaped_ || pid_ < 0) {
    return;
  }
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  pid_t waited = -1;
  do {
    waited = ::waitpid(pid_, &status, 0);
  } while (waited < 0 && errno == EINTR);
  // waitpid fails only if the child is not ours to wait for (someone reaped it already).
  reaped_ = waited == pid_ ? decode_status(status) : ExitStatus{std::nullopt, SIGKILL};
}

std::error_code set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return posix::last_error();
  }
  return {};
}

void HeadTailCapture::append(std::string_view piece) {
  if (held_.size() + piece.size() <= kLimit) {
    held_.append(piece);
    return;
  }
  held_.resize(std::min(held_.size(), kHead));
  held_.append(kTruncationMarker);
  const std::size_t room = kLimit - held_.size();
  held_.append(piece.substr(piece.size() - std::min(room, piece.size())));
}

}  // namespace lumetra::media::process
