/*
 * Sends each diagnostic line to one process-wide sink, or to standard error while the sink is
 * empty; one mutex covers writing and swapping.
 */
#include "audio-core/diagnostics.hpp"

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

namespace lumetra::core {
namespace {

struct Diagnostics {
  std::mutex mutex;
  DiagnosticSink sink;  // guarded by `mutex`; empty: standard error
};

Diagnostics& diagnostics() {
  static Diagnostics instance;
  return instance;
}

}  // namespace

void write_diagnostic(std::string_view line) {
  Diagnostics& shared = diagnostics();
  const std::lock_guard lock(shared.mutex);
  if (shared.sink) {
    // Runs with the mutex held, so a sink must not call either function here.
    shared.sink(line);
    return;
  }
  const std::string text = std::string(line) + "\n";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

DiagnosticSink set_diagnostic_sink(DiagnosticSink sink) {
  Diagnostics& shared = diagnostics();
  const std::lock_guard lock(shared.mutex);
  return std::exchange(shared.sink, std::move(sink));
}

}  // namespace lumetra::core
