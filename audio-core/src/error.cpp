#include "audio-core/error.hpp"

#include <fmt/format.h>

namespace lumetra::core {
namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace

std::string AudioCoreError::message() const {
  return std::visit(
      Overloaded{
          [](const InvalidValue& e) { return fmt::format("Invalid numerical value: {}", e.value); },
          [](const TargetOutOfRange& e) {
            return fmt::format("Target loudness {} LUFS out of acceptable range [-30.0, 0.0]",
                               e.target_lufs);
          },
          [](const CeilingOutOfRange& e) {
            return fmt::format("True peak ceiling {} dBTP out of acceptable range [-10.0, 0.0]",
                               e.ceiling_dbtp);
          },
      },
      kind);
}

}  // namespace lumetra::core
