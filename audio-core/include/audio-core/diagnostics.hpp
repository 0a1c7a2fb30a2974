// Diagnostic lines for the person running the program (a skipped corrupt packet, a delayed
// shutdown): standard error, one line each, unless the program routes them elsewhere.
#pragma once

#include <functional>
#include <string_view>

namespace lumetra::core {

// Receives one line, without its line end. Called with a lock held: it must not write a
// diagnostic itself.
using DiagnosticSink = std::function<void(std::string_view line)>;

// Writes `line` (without a line end) to the current sink; any thread.
void write_diagnostic(std::string_view line);

// Where lines go from now on; an empty sink is standard error. Returns the sink it replaces.
DiagnosticSink set_diagnostic_sink(DiagnosticSink sink);

}  // namespace lumetra::core
