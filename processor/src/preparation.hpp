// The checks and openings before anything is written: the source exists and is not the
// destination, the destination's name is free (or may be replaced), and the source is opened for
// decoding. Private to the processor.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "audio-core/cancellation.hpp"
#include "audio-core/records.hpp"
#include "media-io/decoder.hpp"
#include "media-io/probe.hpp"
#include "processor/error.hpp"

namespace lumetra::processor::detail {

// Everything preparation learns about the run.
struct Prepared {
  std::filesystem::path destination_folder;
  std::string source_fingerprint;
  media::AudioStreamDecoder decoder;
  media::SourceEncoding encoding;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::string output_extension;
  // The source's samples as its container states or estimates them; absent when unknown.
  std::optional<std::uint64_t> expected_samples;
};

// Checks the source and the destination and opens the source; creates nothing but the
// destination folder.
std::expected<Prepared, ProcessorError> prepare(const core::ProcessingPlan& plan,
                                                const std::filesystem::path& source_path,
                                                const core::CancellationFlag* cancel,
                                                bool may_replace);

}  // namespace lumetra::processor::detail
