/*
 * Tests the text helpers: UTF-8 checking and repair, percent coding of paths, and the natural
 * ordering of file names. The tests share no state, and each compares results with fixed byte
 * strings or a list already in order.
 */
#include "audio-core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumetra::core {
namespace {

TEST(Utf8, ValidatesAndReplacesInvalidSequences) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  // U+FFFD in UTF-8. One replaces each longest broken piece, not each byte: the cut-off E2 82
  // gives one, while ED A0 80 gives three because A0 cannot follow ED.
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

TEST(PercentCoding, CodesPathsByteForByte) {
  const std::string awkward = "/m/A & B #1/\xC3\xA9t\xC3\xA9 100%+x.flac";
  const std::string encoded = percent_encode_path(awkward);
  EXPECT_EQ(encoded, "/m/A%20%26%20B%20%231/%C3%A9t%C3%A9%20100%25%2Bx.flac");
  EXPECT_EQ(percent_decode(encoded), awkward);
  // A plus sign is not read as a space, unlike in form encoding.
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  EXPECT_EQ(percent_decode("%2f%2F"), "//");
  // Cut-off escapes, non-hex digits and an encoded NUL byte make the whole decode fail.
  for (const char* broken : {"%", "%2", "%zz", "a%00b"}) {
    EXPECT_EQ(percent_decode(broken), std::nullopt) << broken;
  }
}

TEST(NaturalLess, NumbersByValueLettersWithoutCase) {
  // Strictly ascending, so index order is the expected answer for each pair, both ways round. The
  // twenty-digit number exceeds 64 bits, so digits cannot simply be parsed into an integer.
  const std::vector<std::string> ordered = {
      "/m/a/Track 1.mp3",  "/m/a/track 2.mp3",   "/m/a/Track 02b.mp3",
      "/m/a/Track 10.mp3", "/m/a/Track 100.mp3", "/m/a/Track 99999999999999999999.mp3",
      "/m/a/Trackz.mp3",   "/m/b/Track 1.mp3",   "/m/b9x/y.mp3",
      "/m/b10/x.mp3",
  };
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    for (std::size_t k = 0; k < ordered.size(); ++k) {
      EXPECT_EQ(natural_less(ordered[i], ordered[k]), i < k) << ordered[i] << " / " << ordered[k];
    }
  }
  // Equal but for case or leading zeros: still a strict order, by the bytes.
  EXPECT_TRUE(natural_less("Track 01", "Track 1"));
  EXPECT_FALSE(natural_less("Track 1", "Track 01"));
  EXPECT_TRUE(natural_less("A", "a"));
  // A string is not less than itself, as std::sort requires of its comparator.
  EXPECT_FALSE(natural_less("a", "a"));
}

}  // namespace
}  // namespace lumetra::core
