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
#include <cstdio>
#include <future>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "audio-core/json.hpp"
#include "backend/cli_batch.hpp"
#include "backend/commands.hpp"
#include "backend/startup.hpp"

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

int usage() {
  std::fputs(backend::cli::usage_text().c_str(), stderr);
  return kExitRejected;
}

}  // namespace

int main(int argc, char** argv) {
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
  if (argc < 3 || argc > 4 || std::string_view(argv[1]) != "call") {
    return usage();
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

  const backend::CommandRegistry registry = backend::build_command_registry();
  if (registry.find(command) == nullptr) {
    print_line(stderr, "command " + command + " not found");
    return kExitRejected;
  }
  auto state = backend::create_app_state();
  if (!state) {
    print_line(stderr, state.error());
    return kExitFailed;
  }

  const backend::HostPort host = make_cli_host();
  backend::WorkerPool pool;
  backend::Dispatcher dispatcher(registry, *state, host, pool);
  std::promise<backend::DispatchReply> answer;
  dispatcher.dispatch(command, *args, [&answer](backend::DispatchReply reply) {
    answer.set_value(std::move(reply));
  });
  const backend::DispatchReply reply = answer.get_future().get();
  switch (reply.kind) {
    case backend::DispatchReply::Kind::Ok:
      std::fputs((core::to_json_text(reply.value) + "\n").c_str(), stdout);
      std::fflush(stdout);
      return 0;
    case backend::DispatchReply::Kind::Failed:
      print_line(stderr, reply.error);
      return kExitFailed;
    case backend::DispatchReply::Kind::Rejected:
      print_line(stderr, reply.error);
      return kExitRejected;
  }
  return kExitFailed;
}
