// What a file already at a planned destination is: Lumetra's own output of this source, made
// with the same settings ("Up to date") or with others ("Outdated output"), or a file Lumetra did
// not write or whose bytes changed since, which is never replaced. Plain functions, shared by
// the processing command and the batch command line.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "audio-core/json.hpp"
#include "audio-core/records.hpp"
#include "cache/library_database.hpp"
#include "cache/records.hpp"

namespace lumetra::backend {

enum class ExistingOutput {
  None,      // nothing at the destination
  UpToDate,  // this source's output with the plan's target, ceiling and mode, bytes unchanged
  Outdated,  // this source's output with other settings, bytes unchanged
  Foreign,   // anything else
};

std::string_view enum_name(ExistingOutput state);

struct ExistingOutputCheck {
  ExistingOutput state = ExistingOutput::None;
  // The converted_outputs row of an UpToDate or Outdated output.
  std::optional<cache::ConvertedOutputRecord> record;
};

// Classifies whatever is at `plan.destination_path` through the converted_outputs row of that
// path (`database` may be null: then every existing file is Foreign) and the fingerprints of the
// source and of the file. Errors are texts (a file that cannot be read, a database failure).
std::expected<ExistingOutputCheck, std::string> classify_existing_output(
    cache::LibraryDatabase* database, const core::ProcessingPlan& plan,
    const std::filesystem::path& source_path);

// Whether a row was made with the plan's target, ceiling and mode.
bool same_settings(const cache::ConvertedOutputRecord& record, const core::ProcessingPlan& plan);

// The verification of an up-to-date output: the one its row kept, field for field, with the
// note that it was kept. A row that kept none gives the fingerprints, the measured loudness and
// true peak, every other check NotChecked, kVerificationNotKeptWarning and the note; its status
// is PassedWithWarnings (Failed over the ceiling), never Passed.
core::OutputVerification up_to_date_verification(const core::ProcessingPlan& plan,
                                                 const cache::ConvertedOutputRecord& record);

// The note of a kept output, and the failure of an outdated one left in place.
inline constexpr std::string_view kUpToDateNote =
    "Up to date: the existing output was made by Lumetra from this source with the same target, "
    "ceiling and mode";
std::string outdated_output_error(const std::filesystem::path& destination);
inline constexpr std::string_view kVerificationNotKeptWarning =
    "The library kept only the loudness and true peak of this output, not its checks; process it "
    "again to verify it";

}  // namespace lumetra::backend
