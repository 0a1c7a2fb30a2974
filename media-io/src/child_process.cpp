#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

// posix_spawn's attribute objects, destroyed on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    actions_ready_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    attributes_ready_ = ::posix_spawnattr_init(&attributes_) == 0;
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (actions_ready_) {
      ::posix_spawn_file_actions_destroy(&actions_);
    }
    if (attributes_ready_) {
      ::posix_spawnattr_destroy(&attributes_);
    }
  }

  bool ready() const { return actions_ready_ && attributes_ready_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
  bool actions_ready_ = false;
  bool attributes_ready_ = false;
};

// Connects the child's descriptor `target` as asked; a pipe's parent end goes to `parent_end`,
// its child end to `child_end` (closed in the parent after the spawn).
int connect_stream(SpawnSetup& setup, Stream stream, int target, posix::UniqueFd& parent_end,
                   posix::UniqueFd& child_end) {
  if (stream == Stream::Null) {
    const int flags = target == STDIN_FILENO ? O_RDONLY : O_WRONLY;
    return ::posix_spawn_file_actions_addopen(setup.actions(), target, "/dev/null", flags, 0);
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
  // dup2 onto the standard descriptor clears its close-on-exec flag in the child.
  return ::posix_spawn_file_actions_adddup2(setup.actions(), child_end.get(), target);
}

ExitStatus decode_status(int status) {
  if (WIFEXITED(status)) {
    return {WEXITSTATUS(status), 0};
  }
  return {std::nullopt, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

}  // namespace

std::expected<ChildProcess, std::error_code> ChildProcess::spawn(const SpawnRequest& request) {
  SpawnSetup setup;
  if (!setup.ready()) {
    return std::unexpected(errno_code(ENOMEM));
  }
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
    if (const int error =
            connect_stream(setup, s.stream, s.target, *s.parent_end, child_ends[s.target]);
        error != 0) {
      return std::unexpected(errno_code(error));
    }
  }
  // Descriptors that other code opened without close-on-exec must not leak into the child.
  if (const int error = ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);
      error != 0) {
    return std::unexpected(errno_code(error));
  }

  // Own process group (so a kill reaches the child's own children too), no blocked signals
  // inherited from the spawning thread, and the default SIGPIPE action even when this process
  // ignores it.
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  int error = ::posix_spawnattr_setflags(
      setup.attributes(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (error == 0) {
    error = ::posix_spawnattr_setpgroup(setup.attributes(), 0);
  }
  if (error == 0) {
    error = ::posix_spawnattr_setsigmask(setup.attributes(), &no_signals);
  }
  if (error == 0) {
    error = ::posix_spawnattr_setsigdefault(setup.attributes(), &pipe_signal);
  }
  if (error != 0) {
    return std::unexpected(errno_code(error));
  }

  std::vector<char*> argv;
  argv.reserve(request.args.size() + 2);
  argv.push_back(const_cast<char*>(request.program.c_str()));
  for (const std::string& arg : request.args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);

  pid_t pid = -1;
  error = ::posix_spawn(&pid, request.program.c_str(), setup.actions(), setup.attributes(),
                        argv.data(), environ);
  if (error != 0) {
    return std::unexpected(errno_code(error));
  }
  child.pid_ = pid;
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
