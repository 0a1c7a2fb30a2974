// The audit report of a processing batch in the two formats the window exports: a JSON array
// (one object per track, two-space indentation) and CSV (a header and one line per track),
// with the same keys, columns, fallbacks and cell rules.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "audio-core/json.hpp"

namespace lumetra::backend::cli {

// One track of the report, as the window keeps it.
struct AuditTrack {
  std::string id;
  std::string file_name;
  std::string path;
  std::string fingerprint;  // of the import; empty when unknown
  std::string stage;        // "Completed", "CompletedWithWarnings", "Failed", "Cancelled", …
  std::optional<std::string> error;
  std::optional<core::Json> plan;          // a ProcessingPlan in its JSON form
  std::optional<core::Json> verification;  // an OutputVerification in its JSON form
};

std::string audit_report_json(const std::vector<AuditTrack>& tracks);
std::string audit_report_csv(const std::vector<AuditTrack>& tracks);

// A number as a script engine prints it: shortest round trip, no exponent from 1e-6 up to
// 1e21, whole numbers without a decimal point.
std::string script_number_text(double value);

// One CSV cell: empty for null or a non-finite number; text trimmed; a leading apostrophe
// before text that a spreadsheet would read as a formula; quotes around separators.
std::string csv_cell(const core::Json& value);

}  // namespace lumetra::backend::cli
