// lumetra: the desktop program.
//
//   lumetra [--automation] [FILE-OR-FOLDER...]
//
// Files and folders given are imported by the window (the running one, when there is one).
// --print-build-identity anywhere prints the build identity as one JSON line and exits.
// --automation lets WebKitWebDriver drive the window (end-to-end tests).
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "backend/build_identity.hpp"
#include "shell.hpp"

int main(int argc, char** argv) {
  using namespace lumetra;
  if (backend::wants_build_identity(argc, argv)) {
    std::fputs((backend::build_identity_json(backend::build_identity()) + "\n").c_str(), stdout);
    std::fflush(stdout);
    return 0;
  }
  shell::ShellOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    if (argument == "--automation") {
      options.automation = true;
    } else if (!argument.empty() && !argument.starts_with('-')) {
      std::error_code error;
      const std::filesystem::path absolute = std::filesystem::absolute(argv[i], error);
      options.open_paths.push_back(error ? std::string(argument) : absolute.string());
    }
  }
  return shell::run_desktop_shell(options);
}
