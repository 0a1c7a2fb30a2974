// The error of measuring a file.
#pragma once

#include <string>
#include <system_error>
#include <variant>

#include "media-io/error.hpp"

namespace lumetra::analyzer {

struct AnalyzerError {
  // The file's fingerprint could not be read.
  struct Io {
    std::error_code error;
  };
  // Opening or decoding the file failed; the decoder's error, unchanged.
  struct MediaIo {
    media::MediaIoError error;
  };
  // The stream cannot be measured (it reports no channels or a sample rate of 0).
  struct AnalysisFailed {
    std::string reason;
  };
  // The caller's cancellation flag was raised.
  struct Cancelled {};
  std::variant<Io, MediaIo, AnalysisFailed, Cancelled> kind;

  // "I/O error: …", "Media I/O error: …", "Audio analysis failed: …" or "Operation cancelled".
  std::string message() const;
};

}  // namespace lumetra::analyzer
