/*
 * Builds a CacheError's display text with one lambda per variant alternative, so a new alternative
 * without its lambda fails to compile.
 */
#include "cache/error.hpp"

#include <fmt/format.h>

namespace lumetra::cache {
namespace {

// Merges the lambdas' call operators into one overload set for std::visit.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace

std::string CacheError::message() const {
  return std::visit(
      Overloaded{
          [](const Database& e) { return fmt::format("Database error: {}", e.text); },
          [](const General& e) { return fmt::format("Cache error: {}", e.text); },
          [](const Serialization& e) { return fmt::format("Serialization error: {}", e.text); },
          [](const LockError&) { return std::string("Lock error"); },
      },
      kind);
}

}  // namespace lumetra::cache
