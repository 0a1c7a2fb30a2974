/*
 * Builds one error through each MediaIoError factory used here and compares its message with the
 * exact user-facing text. A cause follows a fixed prefix and a colon: errno values and error codes
 * contribute the system's wording, while the other factories pass their string through unchanged.
 * Cancellation carries no cause, so its text stands alone.
 */
#include "media-io/error.hpp"

#include <gtest/gtest.h>

namespace lumetra::media {
namespace {

TEST(MediaIoError, DisplayTextIsThePrefixAndTheCause) {
  struct Case {
    MediaIoError error;
    const char* text;
  };
  const Case cases[] = {
      {MediaIoError::io_errno(ENOENT), "I/O error: No such file or directory"},
      {MediaIoError::io(std::make_error_code(std::errc::permission_denied)),
       "I/O error: Permission denied"},
      {MediaIoError::decode("Packet read error: End of file"),
       "Audio decode error: Packet read error: End of file"},
      {MediaIoError::unsupported("No valid audio track found"),
       "Unsupported format or codec: No valid audio track found"},
      {MediaIoError::wav("header too short"), "WAV error: header too short"},
      {MediaIoError::encoder("Unknown encoder 'libnothing'"),
       "FFmpeg encode failed: Unknown encoder 'libnothing'"},
      {MediaIoError::cancelled(), "Operation cancelled"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
  }
}

}  // namespace
}  // namespace lumetra::media
