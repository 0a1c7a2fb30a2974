// The engine's method and check names as a DJ reads them ("PCM gain", "FLAC re-encode", "MP3
// frame gain (lossless)"; "—" for a check not run), from the table the page uses too
// (dj-labels.json, embedded at build time). JSON and CSV files keep the engine's names.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio-core/json.hpp"

namespace lumetra::backend {

// A verification's method or a plan's path for a source of `codec` in `container`; an unknown
// name as it stands.
std::string method_label(std::string_view method, std::string_view codec,
                         std::string_view container);

// A check status ("Passed", "PassedWithWarnings", "Failed", "NotChecked") in words.
std::string check_label(std::string_view status);

// A verdict's status word ("Verified", "Verified, with notes", "Missed target", "Failed") by its
// kind, a failed check by the check its reason names; a kind without a word as it stands.
std::string status_label(std::string_view kind, std::string_view reason_check);

// The verdict reason `name` of the table with its {figures} filled in.
using Figures = std::vector<std::pair<std::string, std::string>>;
std::string reason_text(std::string_view name, const Figures& figures = {});

// "2 missing (TKEY, TBPM)": one kind of tag item of the reason "Tags differ".
std::string tag_items_text(std::string_view kind, const std::vector<std::string>& names);

// The processing errors that name a check: {"pattern", "check", "figures" or "reason"}.
const core::Json& error_rules();

}  // namespace lumetra::backend
