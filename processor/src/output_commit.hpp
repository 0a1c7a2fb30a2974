// The verified output's last steps: the temporary file that is removed unless committed, and
// the commit that moves it to its destination. Private to the processor.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "processor/error.hpp"

namespace lumetra::processor::detail {

// Removes the temporary output when processing ends without committing it.
class TemporaryOutput {
 public:
  explicit TemporaryOutput(std::filesystem::path path) : path_(std::move(path)) {}
  TemporaryOutput(const TemporaryOutput&) = delete;
  TemporaryOutput& operator=(const TemporaryOutput&) = delete;
  ~TemporaryOutput() {
    if (!committed_) {
      std::error_code ignored;
      std::filesystem::remove(path_, ignored);
    }
  }

  const std::filesystem::path& path() const { return path_; }
  // The file now has its destination name; nothing is left to remove.
  void mark_committed() { committed_ = true; }

 private:
  std::filesystem::path path_;
  bool committed_ = false;
};

// Moves the verified temporary output to the destination. Without `replaced_fingerprint` nothing
// at the destination is ever replaced; with it, only a file with exactly that fingerprint is.
std::expected<void, ProcessorError> commit(const std::filesystem::path& temporary,
                                           const std::filesystem::path& destination,
                                           const std::optional<std::string>& replaced_fingerprint);

}  // namespace lumetra::processor::detail
