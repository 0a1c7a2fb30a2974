// One write of the output: unchanged or uniformly scaled, or through the true-peak limiter (a pass
// over the source that keeps the limiter's gains, then the write that applies them). Private to
// the processor.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "processor/error.hpp"
#include "processor/pipeline.hpp"

namespace lumetra::processor::detail {

// What the limiter did to the output last written.
struct Limiting {
  bool limited = false;
  double max_gain_reduction_db = 0.0;
  std::uint64_t gain_reduced_frames = 0;
};

// Writes the output unchanged or scaled by `shaper`.
std::expected<Limiting, ProcessorError> write_unlimited(OutputShaper shaper,
                                                        const WriteOutput& write_output);

// Limits the track under `ceiling_dbtp`: one pass over the source through the limiter, which
// keeps every frame's gain in a file, then one write applying those gains and the limiter's
// safety scale: the output process_cancellable would give, to the last bit. When the output's
// samples are written as they are (`exact_output`: every path but a lossy re-encode), the pass
// also takes the fine reading of the limited samples, and a reading above the ceiling lowers the
// scale so that the written output lands just under it: no second write.
std::expected<Limiting, ProcessorError> write_limited(std::uint16_t channels, double ceiling_dbtp,
                                                      std::uint32_t sample_rate, bool exact_output,
                                                      const std::filesystem::path& gain_folder,
                                                      const ScanSource& scan_source,
                                                      const WriteOutput& write_output);

}  // namespace lumetra::processor::detail
