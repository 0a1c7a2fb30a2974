// The lower layers' errors as this layer's: their cancellations become our own Cancelled, every
// other error is wrapped as it is. Private to the processor.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

#include "analyzer/error.hpp"
#include "media-io/error.hpp"
#include "processor/error.hpp"

namespace lumetra::processor::detail {

// A fingerprint read stopped by the cancel flag is the user's cancellation, not an I/O failure.
ProcessorError io_error(std::error_code error);
// The media layer's Cancelled is the caller's flag: it becomes our own Cancelled.
ProcessorError media_error(media::MediaIoError error);
ProcessorError analyzer_error(analyzer::AnalyzerError error);
std::unexpected<ProcessorError> cancelled();
ProcessorError same_path(const std::filesystem::path& source_path);
ProcessorError destination_exists(const std::filesystem::path& destination);

}  // namespace lumetra::processor::detail
