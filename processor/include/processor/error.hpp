// The error of processing a track: the limiter and the pipeline that writes, re-measures,
// verifies and commits one output.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

#include "analyzer/error.hpp"
#include "audio-core/error.hpp"
#include "media-io/error.hpp"

namespace lumetra::processor {

struct ProcessorError {
  // An operating-system I/O failure outside the media layer (temporary file, rename, paths).
  // The display text is `text` when set (a missing source is named with its path), else the
  // system's description of `error`.
  struct Io {
    std::error_code error;
    std::string text = {};
  };
  // A planning error, unchanged. No processing step produces it in this version.
  struct AudioCore {
    core::AudioCoreError error;
  };
  // Decoding, writing or encoding failed; the media layer's error, unchanged.
  struct MediaIo {
    media::MediaIoError error;
  };
  // Measuring the written output failed; the analyzer's error, unchanged.
  struct Analyzer {
    analyzer::AnalyzerError error;
  };
  // The caller's cancellation flag was raised.
  struct Cancelled {};
  // The written output failed one of its checks; `reason` says which.
  struct VerificationFailed {
    std::string reason;
  };
  // The destination would replace the source file.
  struct SamePath {
    std::string reason;
  };
  struct DestinationExists {
    std::filesystem::path destination;
  };
  std::variant<Io, AudioCore, MediaIo, Analyzer, Cancelled, VerificationFailed, SamePath,
               DestinationExists>
      kind;

  // "I/O error: …", "Audio core error: …", "Media I/O error: …", "Analyzer error: …",
  // "Processing cancelled by user", "Output verification failed: …",
  // "Source and destination paths resolve to the same file: …" or
  // "Destination file already exists: …".
  std::string message() const;

  static ProcessorError cancelled() { return {Cancelled{}}; }
};

}  // namespace lumetra::processor
