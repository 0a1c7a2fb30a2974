// lumetra: the desktop program.
//
//   lumetra [--automation]
//
// --print-build-identity anywhere prints the build identity as one JSON line and exits.
// --automation lets WebKitWebDriver drive the window (end-to-end tests).
#include <cstdio>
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
    if (std::string_view(argv[i]) == "--automation") {
      options.automation = true;
    }
  }
  return shell::run_desktop_shell(options);
}
