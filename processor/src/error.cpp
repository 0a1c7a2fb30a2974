/*
 * Turns a ProcessorError into text by visiting its variant with one lambda for each kind of error.
 * Errors wrapped from other layers keep their own message behind a prefix naming the layer.
 */
#include "processor/error.hpp"

#include "audio-core/text.hpp"

namespace lumetra::processor {
namespace {

// Merges the lambdas' call operators into one overload set, so std::visit picks the lambda by the
// alternative held. An alternative that no lambda accepts does not compile.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace

std::string ProcessorError::message() const {
  return std::visit(
      Overloaded{
          [](const Io& e) { return "I/O error: " + (e.text.empty() ? e.error.message() : e.text); },
          [](const AudioCore& e) { return "Audio core error: " + e.error.message(); },
          [](const MediaIo& e) { return "Media I/O error: " + e.error.message(); },
          [](const Analyzer& e) { return "Analyzer error: " + e.error.message(); },
          [](const Cancelled&) { return std::string("Processing cancelled by user"); },
          [](const VerificationFailed& e) { return "Output verification failed: " + e.reason; },
          [](const SamePath& e) {
            return "Source and destination paths resolve to the same file: " + e.reason;
          },
          [](const DestinationExists& e) {
            return "Destination file already exists: " + core::path_lossy(e.destination);
          },
      },
      kind);
}

}  // namespace lumetra::processor
