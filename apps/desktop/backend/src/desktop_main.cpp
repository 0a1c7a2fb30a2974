// lumetra: the desktop program.
#include <cstdio>

#include "backend/build_identity.hpp"

int main(int argc, char** argv) {
  using namespace lumetra::backend;
  if (wants_build_identity(argc, argv)) {
    std::fputs((build_identity_json(build_identity()) + "\n").c_str(), stdout);
    std::fflush(stdout);
    return 0;
  }
  std::fputs(
      "Lumetra: the desktop window is not part of this build yet; "
      "use lumetra-cli to run commands.\n",
      stderr);
  return 1;
}
