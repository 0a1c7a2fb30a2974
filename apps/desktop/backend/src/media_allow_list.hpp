// The files the loopback audio server may serve: those the library learnt from the back end's
// own answers. Kept by canonical path, so "..", "." and symbolic links in a request cannot
// reach anything else. Thread-safe.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_set>

namespace lumetra::backend {

class MediaAllowList {
 public:
  // Stores the canonical path (weakly canonical while the file does not exist yet, so outputs
  // can be allowed before they are written). A path that cannot be resolved is not stored: it
  // could never match a request either.
  void allow(const std::filesystem::path& file);
  // Whether the canonical path `canonical` was allowed.
  bool contains(const std::filesystem::path& canonical) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::string> allowed_;  // guarded by mutex_
};

}  // namespace lumetra::backend
