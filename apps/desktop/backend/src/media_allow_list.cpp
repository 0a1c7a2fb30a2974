/*
 * Resolves paths before taking the lock, so slow file system calls do not hold up lookups, which
 * compare strings exactly and so need a path that is already canonical.
 */
#include "media_allow_list.hpp"

#include <system_error>

namespace lumetra::backend {

void MediaAllowList::allow(const std::filesystem::path& file) {
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(file, error);
  if (error || !canonical.is_absolute()) {
    return;
  }
  std::lock_guard lock(mutex_);
  allowed_.insert(canonical.native());
}

bool MediaAllowList::contains(const std::filesystem::path& canonical) const {
  std::lock_guard lock(mutex_);
  return allowed_.contains(canonical.native());
}

}  // namespace lumetra::backend
