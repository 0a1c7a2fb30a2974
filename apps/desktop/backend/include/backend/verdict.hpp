// The one verdict of a processed track, as the window shows it: a function of the back end's
// check statuses and the plan. The window computes it on the page; lumetra-cli's audit report
// computes it here from the same table of line meanings (findings.json, embedded at build
// time) and passes the same table of cases (verdict-cases.json) in the tests of both.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio-core/json.hpp"

namespace lumetra::backend {

// One warning line of the back end as the user reads it.
struct Finding {
  std::string kind;        // "warning" (to look at) or "note" (how the output was made)
  std::string raw;         // the line as the back end wrote it
  std::string text;        // the text shown
  bool deviation = false;  // the loudness-deviation line
  // Gain (dB) given up after writing to keep the output under the ceiling.
  double shortfall_db = 0.0;
};

struct Verdict {
  // "Pending", "Verified", "UpToDate", "HeadroomShortfall", "Warnings", "CheckFailed",
  // "Failed" or "Cancelled".
  std::string kind;
  std::string tone;   // "good", "warn", "bad" or "muted"
  std::string label;  // the Library's status word; the stage itself while pending
  std::vector<Finding> warnings;
  std::vector<Finding> notes;
};

Finding finding(std::string_view raw);

// `plan` and `verification` in their JSON forms. The plan is taken to be the one the output
// was made with (a re-plan for other settings after processing is the window's case only).
Verdict track_verdict(std::string_view stage, const std::optional<core::Json>& plan,
                      const std::optional<core::Json>& verification);

}  // namespace lumetra::backend
