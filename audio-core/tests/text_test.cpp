#include "audio-core/text.hpp"

#include <gtest/gtest.h>

namespace lumetra::core {
namespace {

TEST(Utf8, ValidatesAndReplacesInvalidSequences) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"ascii", "track.wav", true, "track.wav"},
      {"accents and emoji", "Caf\xC3\xA9 \xF0\x9F\x8E\xB5", true, "Caf\xC3\xA9 \xF0\x9F\x8E\xB5"},
      {"latin-1 byte", "caf\xE9.wav", false, "caf" + r + ".wav"},
      {"overlong slash", "\xC0\xAF", false, r + r},
      {"surrogate", "\xED\xA0\x80", false, r + r + r},
      {"truncated at end", "a\xE2\x82", false, "a" + r},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", false, r + r + r + r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
  }
}

}  // namespace
}  // namespace lumetra::core
