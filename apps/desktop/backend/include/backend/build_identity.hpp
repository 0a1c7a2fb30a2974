// The identity of this build, injected at build time.
#pragma once

#include <string>

namespace lumetra::backend {

struct BuildIdentity {
  std::string git_commit;  // 40 lower-case hex digits
  bool git_dirty = false;  // the working tree differed from the commit
  std::string lock_hash;   // SHA-256 of dependencies.lock, 64 lower-case hex digits
  std::string app_version;
};

BuildIdentity build_identity();

// The compact JSON line printed by "--print-build-identity" (without the newline).
std::string build_identity_json(const BuildIdentity& identity);

// True when "--print-build-identity" is one of the arguments (the program path included).
bool wants_build_identity(int argc, const char* const* argv);

}  // namespace lumetra::backend
