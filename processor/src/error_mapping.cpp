/*
 * Builds ProcessorError values from lower-layer errors and for refused paths. The converters test
 * for cancellation before wrapping, so callers have one Cancelled kind to check, whichever layer
 * stopped.
 */
#include "error_mapping.hpp"

#include <utility>
#include <variant>

#include "audio-core/text.hpp"

namespace lumetra::processor::detail {

namespace fs = std::filesystem;

ProcessorError io_error(std::error_code error) {
  // Comparing with std::errc tests the condition, so an equivalent code from another category
  // matches too.
  if (error == std::errc::operation_canceled) {
    return ProcessorError::cancelled();
  }
  return {ProcessorError::Io{error}};
}

ProcessorError media_error(media::MediaIoError error) {
  if (std::holds_alternative<media::MediaIoError::Cancelled>(error.kind)) {
    return ProcessorError::cancelled();
  }
  return {ProcessorError::MediaIo{std::move(error)}};
}

ProcessorError analyzer_error(analyzer::AnalyzerError error) {
  if (std::holds_alternative<analyzer::AnalyzerError::Cancelled>(error.kind)) {
    return ProcessorError::cancelled();
  }
  return {ProcessorError::Analyzer{std::move(error)}};
}

// Already wrapped in std::unexpected, so a function returning std::expected with a ProcessorError
// can return it directly, whatever its value type.
std::unexpected<ProcessorError> cancelled() {
  return std::unexpected(ProcessorError::cancelled());
}

ProcessorError same_path(const fs::path& source_path) {
  return {ProcessorError::SamePath{"Destination path resolves to source file: " +
                                   core::path_lossy(source_path)}};
}

ProcessorError destination_exists(const fs::path& destination) {
  return {ProcessorError::DestinationExists{destination}};
}

}  // namespace lumetra::processor::detail
