// The error of every Media I/O operation: decoding, probing, WAV writing, the external
// encoder, MP4 metadata surgery and MP3 frame gain.
#pragma once

#include <string>
#include <system_error>
#include <variant>

namespace lumetra::media {

struct MediaIoError {
  // An operating-system I/O failure; `text` is the system's own description.
  struct Io {
    std::string text;
  };
  // The decoding library failed on the file's content or could not set up a decoder.
  struct Decode {
    std::string message;
  };
  // The container or codec is not one we read (or write).
  struct Unsupported {
    std::string message;
  };
  // A failure of the WAV reader/writer.
  struct Wav {
    std::string text;
  };
  // FFmpeg ran and failed; `text` is its own last error line (or how it ended).
  struct Encoder {
    std::string text;
  };
  // The caller's cancellation flag was raised.
  struct Cancelled {};
  std::variant<Io, Decode, Unsupported, Wav, Encoder, Cancelled> kind;

  // "I/O error: …", "Audio decode error: …", "Unsupported format or codec: …",
  // "WAV error: …", "FFmpeg encode failed: …" or "Operation cancelled".
  std::string message() const;

  static MediaIoError io(const std::error_code& error) { return {Io{error.message()}}; }
  // From an errno value.
  static MediaIoError io_errno(int error) {
    return io(std::error_code(error, std::generic_category()));
  }
  static MediaIoError decode(std::string message) { return {Decode{std::move(message)}}; }
  static MediaIoError unsupported(std::string message) { return {Unsupported{std::move(message)}}; }
  static MediaIoError wav(std::string text) { return {Wav{std::move(text)}}; }
  static MediaIoError encoder(std::string text) { return {Encoder{std::move(text)}}; }
  static MediaIoError cancelled() { return {Cancelled{}}; }
};

}  // namespace lumetra::media
