// The checks of a written output that do not stop its commit (its tags, the Serato auto-gain) and
// the verification record reported for it. Private to the processor.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "audio-core/records.hpp"
#include "branches.hpp"
#include "length_check.hpp"
#include "processor/pipeline.hpp"

namespace lumetra::processor::detail {

struct TagCheck {
  core::CheckStatus status = core::CheckStatus::Failed;
  bool verified = false;
  std::optional<std::string> warning = std::nullopt;
  // The output lost tags the source has, or its own cannot be read: it is not committed.
  bool lost = false;
  // Each source tag item or chunk missing, changed or left stale in the output, by name.
  std::vector<std::string> item_warnings = {};
  // The stale items and chunks removed on purpose.
  std::vector<std::string> notes = {};
};

// The tags and, of a WAV or AIFF file, the chunks; `audio_offset_frames` is where the output's
// audio lies against the source's (the alignment check), which moves the chunks' sample positions.
TagCheck compare_tags(const core::ProcessingPlan& plan, const std::filesystem::path& source_path,
                      const std::filesystem::path& output_path, const ProcessingHooks& hooks,
                      std::optional<std::int64_t> audio_offset_frames);

// What became of the source's Serato auto-gain: the note that it was removed, or the warning
// that the output still has one. Nothing when the source has none.
struct SeratoCheck {
  std::optional<std::string> note = std::nullopt;
  std::optional<std::string> warning = std::nullopt;
};

SeratoCheck check_serato_auto_gain(const std::filesystem::path& source_path,
                                   const std::filesystem::path& output_path);

core::OutputVerification build_verification(const core::ProcessingPlan& plan,
                                            std::string source_fingerprint,
                                            const BranchResult& branch,
                                            const detail::LengthChecks& lengths,
                                            const TagCheck& tags, const SeratoCheck& serato);

}  // namespace lumetra::processor::detail
