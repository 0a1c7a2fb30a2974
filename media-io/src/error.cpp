/*
 * Builds the text of a MediaIoError by visiting the alternative held in its kind: a fixed prefix,
 * then the stored detail, except for a cancellation, which has none.
 */
#include "media-io/error.hpp"

#include <fmt/format.h>

namespace lumetra::media {
namespace {

// Merges the lambdas it is built from into one visitor; the using declaration brings their call
// operators into one overload set, so the argument's type picks the lambda.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace

std::string MediaIoError::message() const {
  // No lambda here is a catch-all, so an alternative added to kind needs its own or this stops
  // compiling.
  return std::visit(
      Overloaded{
          [](const Io& e) { return fmt::format("I/O error: {}", e.text); },
          [](const Decode& e) { return fmt::format("Audio decode error: {}", e.message); },
          [](const Unsupported& e) {
            return fmt::format("Unsupported format or codec: {}", e.message);
          },
          [](const Wav& e) { return fmt::format("WAV error: {}", e.text); },
          [](const Encoder& e) { return fmt::format("FFmpeg encode failed: {}", e.text); },
          [](const Cancelled&) { return std::string("Operation cancelled"); },
      },
      kind);
}

}  // namespace lumetra::media
