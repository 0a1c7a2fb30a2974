// lumetra-cli: runs one command of the back end headlessly, against the same library
// database as the desktop program; `analyze` and `process` work on whole folders
// (cli_analyze.cpp, cli_process.cpp).
//
//   lumetra-cli call COMMAND [JSON-ARGS]
//   lumetra-cli analyze|process ARGS...
//   lumetra-cli --help | --version
//
// JSON-ARGS defaults to {}; "-" reads the arguments from standard input (for large ones, such
// as a saved library of thousands of tracks).
//
// Exit status: 0 with the JSON result on stdout; 1 with a command's error text on stderr;
// 2 when the call is rejected (unknown command, undecodable arguments, bad usage).
// Events and progress messages are printed on stderr as JSON lines.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <future>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "audio-core/json.hpp"
#include "backend/cli_batch.hpp"
#include "backend/commands.hpp"
#include "backend/job_control.hpp"
#include "backend/startup.hpp"
#include "cli_batch_common.hpp"

namespace {

using namespace lumetra;

constexpr int kExitFailed = 1;
constexpr int kExitRejected = 2;

std::mutex stderr_mutex;

void print_line(std::FILE* stream, const std::string& line) {
  std::lock_guard lock(stderr_mutex);
  std::fputs(line.c_str(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

backend::HostPort make_cli_host() {
  backend::HostPort host;
  host.emit = [](std::string_view event, const core::Json& payload) {
    print_line(stderr, core::to_json_text(core::Json{{"event", event}, {"payload", payload}}));
  };
  host.open_channel =
      [](const core::Json& value) -> std::expected<backend::ProgressChannel, std::string> {
    return backend::ProgressChannel{[value](const core::Json& message) {
      print_line(stderr, core::to_json_text(core::Json{{"channel", value}, {"message", message}}));
    }};
  };
  return host;
}

// A command line that names no command this program has: one line and where the usage is.
int usage(int argc, char** argv) {
  const std::string problem = argc < 2 ? "no command given"
                              : std::string_view(argv[1]) == "call"
                                  ? "call needs COMMAND and at most one JSON argument"
                                  : "unknown command " + backend::cli::printable(argv[1]);
  return backend::cli::usage_failure({problem});
}

// Ends the running command early on a terminating signal: it raises every cancellation
// flag, so the work stops at its next check and removes what it was writing (the temporary
// output among it); main then exits with 128 + the signal. Runs on its own thread, so
// nothing happens in a signal handler. The signals must be blocked in every thread before
// this starts (main blocks them before any thread exists).
class TerminationWatch {
 public:
  explicit TerminationWatch(const sigset_t& signals) : signals_(signals) {
    thread_ = std::thread([this] {
      int signal = 0;
      while (::sigwait(&signals_, &signal) == 0) {
        if (signal == SIGUSR2) {
          return;  // asked to stop by the destructor
        }
        std::shared_ptr<backend::AppState> state;
        {
          std::lock_guard lock(mutex_);
          received_ = signal;
          state = state_;
        }
        if (state) {
          backend::cancel_processing(*state);
          backend::cancel_analysis(*state);
          state->preview->cancel_active();
        }
      }
    });
  }
  ~TerminationWatch() {
    ::pthread_kill(thread_.native_handle(), SIGUSR2);
    thread_.join();
  }
  TerminationWatch(const TerminationWatch&) = delete;
  TerminationWatch& operator=(const TerminationWatch&) = delete;

  // The state whose work a signal cancels; a signal that came before is applied now.
  void watch(std::shared_ptr<backend::AppState> state) {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
    if (received_ != 0) {
      backend::cancel_processing(*state_);
      backend::cancel_analysis(*state_);
    }
  }
  // The terminating signal received, or 0.
  int received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  sigset_t signals_;
  std::mutex mutex_;
  std::shared_ptr<backend::AppState> state_;  // guarded by mutex_
  int received_ = 0;                          // guarded by mutex_
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away (`lumetra-cli … | head -c1`) makes writes fail instead of ending
  // the program in the middle of writing an output.
  ::signal(SIGPIPE, SIG_IGN);
  // The batch commands handle Ctrl-C themselves.
  if (argc >= 2) {
    const std::string_view first = argv[1];
    const std::vector<std::string> rest(argv + 2, argv + argc);
    if (first == "--help" || first == "-h") {
      std::fputs(backend::cli::usage_text().c_str(), stdout);
      return 0;
    }
    if (first == "--version") {
      std::fputs((std::string("lumetra-cli ") + core::kAppVersion + "\n").c_str(), stdout);
      return 0;
    }
    if (first == "analyze") {
      return backend::cli::run_analyze(rest);
    }
    if (first == "process") {
      return backend::cli::run_process(rest);
    }
  }
  sigset_t terminating;
  sigemptyset(&terminating);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR2}) {
    sigaddset(&terminating, signal);
  }
  ::pthread_sigmask(SIG_BLOCK, &terminating, nullptr);
  TerminationWatch termination(terminating);
  const auto exit_code = [&termination](int code) {
    const int signal = termination.received();
    return signal != 0 ? 128 + signal : code;
  };

  if (argc < 3 || argc > 4 || std::string_view(argv[1]) != "call") {
    return usage(argc, argv);
  }
  const std::string command = argv[2];
  std::string args_text = argc == 4 ? argv[3] : "{}";
  if (args_text == "-") {
    args_text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  auto args = core::parse_json(args_text);
  if (!args) {
    print_line(stderr, "invalid arguments for command `" + command + "`: " + args.error().message);
    return kExitRejected;
  }

  const auto built = backend::build_command_registry();
  if (!built) {
    print_line(stderr, built.error());
    return kExitFailed;
  }
  const backend::CommandRegistry& registry = *built;
  if (registry.find(command) == nullptr) {
    print_line(stderr, "command " + command + " not found");
    return kExitRejected;
  }
  auto state = backend::create_app_state();
  if (!state) {
    print_line(stderr, state.error());
    return kExitFailed;
  }
  // A notice is for a person; the command runs on regardless.
  const auto print_notices = [&state] {
    const auto notices = (*state)->startup_notices.with(
        [](std::vector<std::string>& held) { return std::exchange(held, {}); });
    for (const std::string& notice : notices) {
      print_line(stderr, "warning: " + notice);
    }
  };
  print_notices();

  termination.watch(*state);
  const backend::HostPort host = make_cli_host();
  backend::WorkerPool pool;
  backend::Dispatcher dispatcher(registry, *state, host, pool);
  std::promise<backend::DispatchReply> answer;
  dispatcher.dispatch(command, *args, [&answer](backend::DispatchReply reply) {
    answer.set_value(std::move(reply));
  });
  const backend::DispatchReply reply = answer.get_future().get();
  print_notices();  // those the command itself added (e.g. a saved plan it could not read)
  switch (reply.kind) {
    case backend::DispatchReply::Kind::Ok:
      std::fputs((core::to_json_text(reply.value) + "\n").c_str(), stdout);
      std::fflush(stdout);
      return exit_code(0);
    case backend::DispatchReply::Kind::Failed:
      print_line(stderr, reply.error);
      return exit_code(kExitFailed);
    case backend::DispatchReply::Kind::Rejected:
      print_line(stderr, reply.error);
      return exit_code(kExitRejected);
  }
  return exit_code(kExitFailed);
}
