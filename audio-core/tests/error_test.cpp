/*
 * Pins the exact wording of error messages, which are built from the value that each error
 * carries.
 */
#include "audio-core/error.hpp"

#include <gtest/gtest.h>

namespace lumetra::core {
namespace {

TEST(AudioCoreError, MessagesUseShortestDecimals) {
  struct Case {
    AudioCoreError error;
    std::string message;
  };
  // Only the offending value is shortened, so -35.0 prints as -35 while -10.25 keeps its digits;
  // the range limits are fixed text with one decimal.
  const Case cases[] = {
      {{AudioCoreError::TargetOutOfRange{-35.0}},
       "Target loudness -35 LUFS out of acceptable range [-30.0, 0.0]"},
      {{AudioCoreError::TargetOutOfRange{0.5}},
       "Target loudness 0.5 LUFS out of acceptable range [-30.0, 0.0]"},
      {{AudioCoreError::CeilingOutOfRange{-10.25}},
       "True peak ceiling -10.25 dBTP out of acceptable range [-10.0, 0.0]"},
      {{AudioCoreError::InvalidValue{"NaN"}}, "Invalid numerical value: NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
  }
}

}  // namespace
}  // namespace lumetra::core
