/*
 * Pins the exact text that `ProcessorError::message` gives for its kinds of error, including
 * errors wrapped from the audio core, media and analyzer libraries, by running a table of errors
 * against expected strings.
 */
#include "processor/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumetra::processor {
namespace {

TEST(ProcessorErrorTest, MessagesWrapTheCauseWithTheirPrefix) {
  struct Case {
    ProcessorError error;
    std::string message;
  };
  // The first two cases differ only in the detail text: without one, the error code's own message
  // follows the prefix; with one, the detail takes its place. A cancellation of the processor's
  // own has no prefix, while one wrapped from the analyzer keeps "Analyzer error: ".
  const std::vector<Case> cases = {
      {{ProcessorError::Io{std::make_error_code(std::errc::no_such_file_or_directory)}},
       "I/O error: No such file or directory"},
      {{ProcessorError::Io{std::make_error_code(std::errc::no_such_file_or_directory),
                           "Source file does not exist: /m/a.wav"}},
       "I/O error: Source file does not exist: /m/a.wav"},
      {{ProcessorError::AudioCore{{core::AudioCoreError::CeilingOutOfRange{1.5}}}},
       "Audio core error: True peak ceiling 1.5 dBTP out of acceptable range [-10.0, 0.0]"},
      {{ProcessorError::MediaIo{media::MediaIoError::decode("bad frame")}},
       "Media I/O error: Audio decode error: bad frame"},
      {{ProcessorError::Analyzer{{analyzer::AnalyzerError::Cancelled{}}}},
       "Analyzer error: Operation cancelled"},
      {ProcessorError::cancelled(), "Processing cancelled by user"},
      {{ProcessorError::VerificationFailed{"frame count differs"}},
       "Output verification failed: frame count differs"},
      {{ProcessorError::SamePath{"Destination path resolves to source file: /m/a.wav"}},
       "Source and destination paths resolve to the same file: Destination path resolves to "
       "source file: /m/a.wav"},
      {{ProcessorError::DestinationExists{"/out/a b.flac"}},
       "Destination file already exists: /out/a b.flac"},
  };
  for (const Case& c : cases) {
    // A mismatch does not stop the loop, so one run shows every wrong message.
    EXPECT_EQ(c.error.message(), c.message);
  }
}

}  // namespace
}  // namespace lumetra::processor
