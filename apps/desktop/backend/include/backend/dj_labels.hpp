// The engine's method and check names as a DJ reads them ("PCM gain", "FLAC re-encode", "MP3
// frame gain (lossless)"; "—" for a check not run), from the table the page uses too
// (dj-labels.json, embedded at build time). JSON and CSV files keep the engine's names.
#pragma once

#include <string>
#include <string_view>

namespace lumetra::backend {

// A verification's method or a plan's path for a source of `codec` in `container`; an unknown
// name as it stands.
std::string method_label(std::string_view method, std::string_view codec,
                         std::string_view container);

// A check status ("Passed", "PassedWithWarnings", "Failed", "NotChecked") in words.
std::string check_label(std::string_view status);

}  // namespace lumetra::backend
