/*
 * Turns a MetadataError into text by visiting its variant with one lambda per alternative, so an
 * added alternative without a lambda fails to compile.
 */
#include <fmt/format.h>

#include "metadata/metadata.hpp"

namespace lumetra::metadata {
namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace

std::string MetadataError::message() const {
  return std::visit(
      Overloaded{
          [](const Io& e) { return fmt::format("I/O error: {}", e.code.message()); },
          [](const Parse& e) { return fmt::format("Metadata parse error: {}", e.text); },
      },
      kind);
}

}  // namespace lumetra::metadata
