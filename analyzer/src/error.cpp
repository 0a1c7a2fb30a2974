/*
 * Turns an AnalyzerError into text by visiting its variant. Overloaded merges the lambdas into one
 * callable, so an alternative added without a lambda of its own fails to compile.
 */
#include "analyzer/error.hpp"

namespace lumetra::analyzer {
namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace

std::string AnalyzerError::message() const {
  return std::visit(
      Overloaded{
          [](const Io& e) { return "I/O error: " + e.error.message(); },
          [](const MediaIo& e) { return "Media I/O error: " + e.error.message(); },
          [](const AnalysisFailed& e) { return "Audio analysis failed: " + e.reason; },
          [](const Cancelled&) { return std::string("Operation cancelled"); },
      },
      kind);
}

}  // namespace lumetra::analyzer
