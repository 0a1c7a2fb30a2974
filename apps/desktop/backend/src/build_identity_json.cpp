/*
 * Turns a build identity into one line of JSON text and tells from the command line whether it was
 * asked for.
 */
#include <string_view>

#include "audio-core/json.hpp"
#include "backend/build_identity.hpp"

namespace lumetra::backend {

std::string build_identity_json(const BuildIdentity& identity) {
  const core::Json line{
      {"git_commit", identity.git_commit},
      {"git_dirty", identity.git_dirty},
      {"lock_hash", identity.lock_hash},
      {"app_version", identity.app_version},
  };
  return line.dump();
}

bool wants_build_identity(int argc, const char* const* argv) {
  // argv[0] is compared too, and an argc of zero gives false.
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--print-build-identity") {
      return true;
    }
  }
  return false;
}

}  // namespace lumetra::backend
