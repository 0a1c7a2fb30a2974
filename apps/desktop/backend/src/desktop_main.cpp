// lumetra: the desktop program.
//
//   lumetra [--automation] [--demo] [FILE-OR-FOLDER...]
//   lumetra --help | --version | --print-build-identity
//
// Files and folders given are imported by the window (the running one, when there is one);
// --demo imports the demo tracks with them.
// --print-build-identity anywhere prints the build identity as one JSON line and exits.
// --automation lets WebKitWebDriver drive the window (end-to-end tests). --help and --version
// print and exit; any other option is refused before a window opens.
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "audio-core/records.hpp"
#include "backend/build_identity.hpp"
#include "backend/desktop_services.hpp"
#include "shell.hpp"

namespace {

constexpr const char* kUsage =
    "usage: lumetra [--demo] [FILE-OR-FOLDER...]\n"
    "       lumetra --help | --version | --print-build-identity\n"
    "\n"
    "Opens Lumetra's window (or brings the running one forward) and imports the files and\n"
    "folders given; --demo imports five demo tracks to try it with. lumetra-cli runs the\n"
    "same work from a terminal.\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace lumetra;
  if (backend::wants_build_identity(argc, argv)) {
    std::fputs((backend::build_identity_json(backend::build_identity()) + "\n").c_str(), stdout);
    std::fflush(stdout);
    return 0;
  }
  shell::ShellOptions options;
  bool demo = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    if (argument == "--help" || argument == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (argument == "--version") {
      std::printf("lumetra %s\n", core::kAppVersion);
      return 0;
    }
    if (argument == "--automation") {
      options.automation = true;
    } else if (argument == "--demo") {
      demo = true;
    } else if (argument.starts_with('-') && argument != "-") {
      std::fprintf(stderr, "lumetra: unknown option %s\nsee lumetra --help\n", argv[i]);
      return 2;
    } else if (!argument.empty() && !argument.starts_with('-')) {
      std::error_code error;
      const std::filesystem::path absolute = std::filesystem::absolute(argv[i], error);
      options.open_paths.push_back(error ? std::string(argument) : absolute.string());
    }
  }
  if (demo) {
    auto paths = backend::demo_track_paths();
    if (!paths) {
      std::fprintf(stderr, "lumetra: cannot prepare the demo tracks: %s\n", paths.error().c_str());
      return 1;
    }
    options.open_paths.insert(options.open_paths.end(), paths->begin(), paths->end());
  }
  return shell::run_desktop_shell(options);
}
