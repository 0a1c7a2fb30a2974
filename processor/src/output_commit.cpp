#include "output_commit.hpp"

#include "error_mapping.hpp"
#include "media-io/probe.hpp"
#include "output_files.hpp"

namespace lumetra::processor::detail {

namespace fs = std::filesystem;

std::expected<void, ProcessorError> commit(const fs::path& temporary, const fs::path& destination,
                                           const std::optional<std::string>& replaced_fingerprint) {
  const auto exists = entry_exists(destination);
  if (!exists) {
    return std::unexpected(io_error(exists.error()));
  }
  if (*exists) {
    if (!replaced_fingerprint) {
      return std::unexpected(destination_exists(destination));
    }
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(destination, error))) {
      return std::unexpected(destination_exists(destination));
    }
    const auto current = media::compute_file_fingerprint(destination);
    if (!current || *current != *replaced_fingerprint) {
      return std::unexpected(destination_exists(destination));
    }
    // rename(2) swaps the name over atomically: readers see the old file or the new one.
    fs::rename(temporary, destination, error);
    if (error) {
      return std::unexpected(io_error(error));
    }
    return {};
  }
  if (const std::error_code error = rename_no_replace(temporary, destination)) {
    // Someone took the name since the check above; anything else is the system's failure.
    if (error == std::errc::file_exists) {
      return std::unexpected(destination_exists(destination));
    }
    return std::unexpected(io_error(error));
  }
  return {};
}

}  // namespace lumetra::processor::detail
