/*
 * Turns an AudioCoreError into display text by visiting its variant and formatting whichever
 * alternative it holds.
 */
#include "audio-core/error.hpp"

#include <fmt/format.h>

#include <cmath>

namespace lumetra::core {
namespace {

// Joins several lambdas into one callable for std::visit; an alternative that no lambda accepts
// fails to compile.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// Shortest round-trip decimal ("-35", "0.5"); a value that is not a number reads "NaN".
std::string shortest(double value) {
  // fmt would print "nan" or "-nan"; infinities still go through fmt.
  return std::isnan(value) ? std::string("NaN") : fmt::format("{}", value);
}

}  // namespace

std::string AudioCoreError::message() const {
  return std::visit(
      Overloaded{
          [](const InvalidValue& e) { return fmt::format("Invalid numerical value: {}", e.value); },
          [](const TargetOutOfRange& e) {
            return fmt::format("Target loudness {} LUFS out of acceptable range [-30.0, 0.0]",
                               shortest(e.target_lufs));
          },
          [](const CeilingOutOfRange& e) {
            return fmt::format("True peak ceiling {} dBTP out of acceptable range [-10.0, 0.0]",
                               shortest(e.ceiling_dbtp));
          },
      },
      kind);
}

}  // namespace lumetra::core
