// The one verdict of a processed track, as the window shows it: a function of the back end's
// check statuses and the plan. The window computes it on the page; lumetra-cli's audit report
// computes it here from the same table of line meanings (findings.json, embedded at build
// time) and passes the same table of cases (verdict-cases.json) in the tests of both. Its words
// and reasons are those of the shared DJ label table (dj_labels.hpp).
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
  std::string check;  // the check the line reports on ("decode", "length", "tags", ...)
  std::optional<std::string> reason;  // the verdict's reason when this line explains its check
  std::string tag_item;               // "missing", "changed" or "stale": a tag counted by name
  std::string tag_name;
};

// Which check a verdict is about ("write", "decode", "length", "ceiling", "tags", "alignment",
// "plan", "target", "shortfall", "warning", "check") and by how much, in one line.
struct VerdictReason {
  std::string check;
  std::string text;
};

struct Verdict {
  // "Pending", "Verified", "UpToDate", "HeadroomShortfall", "Warnings", "CheckFailed",
  // "Failed" or "Cancelled".
  std::string kind;
  std::string tone;   // "good", "warn", "bad" or "muted"
  std::string label;  // the status word ("Verified", "Missed target"...); the stage while pending
  std::optional<VerdictReason> reason;  // none for a plain verified, pending or cancelled track
  std::vector<Finding> warnings;
  std::vector<Finding> notes;
};

Finding finding(std::string_view raw);

// `plan` and `verification` in their JSON forms, `error` the track's processing error. The plan
// is taken to be the one the output was made with (a re-plan for other settings after
// processing is the window's case only).
Verdict track_verdict(std::string_view stage, const std::optional<core::Json>& plan,
                      const std::optional<core::Json>& verification, std::string_view error = {});

}  // namespace lumetra::backend
