/*
 * Checks SHA-256 and Base64 output against fixed vectors, then compares Base64 on inputs of
 * several megabytes with a simple encoder written here.
 */
#include "audio-core/digest.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace lumetra::core {
namespace {

// The span borrows the text, which must outlive it.
std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

TEST(Sha256, KnownDigestsAndIncrementalUpdates) {
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(bytes_of("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Splitting "abc" across two updates must not change the digest.
  Sha256 split;
  split.update(bytes_of("a"));
  split.update(bytes_of("bc"));
  EXPECT_EQ(split.finish_hex(), sha256_hex(bytes_of("abc")));
}

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  // The last row covers the two symbols past the digits: its bits split into 62, 63, 62, 63.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(base64_encode(bytes_of(c.bytes)), c.text);
  }
}

// Bit by bit, the way RFC 4648 describes it.
std::string reference_base64(std::span<const std::byte> bytes) {
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  std::uint32_t bits = 0;
  int pending = 0;
  for (const std::byte b : bytes) {
    // Old bits may shift out at the top; at most 12 are still needed.
    bits = (bits << 8) | std::to_integer<std::uint32_t>(b);
    pending += 8;
    while (pending >= 6) {
      pending -= 6;
      text.push_back(kAlphabet[(bits >> pending) & 0x3F]);
    }
  }
  // Leftover bits are filled with zeros on the right: "f" gives 25 (Z), then leaves 10, which
  // becomes 100000, or 32 (g).
  if (pending > 0) {
    text.push_back(kAlphabet[(bits << (6 - pending)) & 0x3F]);
  }
  while (text.size() % 4 != 0) {
    text.push_back('=');
  }
  return text;
}

TEST(Base64, LargeInputsMatchTheReferenceAcrossInternalPieces) {
  std::mt19937 random(7);
  // The first and third sizes divide by three and need no padding; the second leaves one byte over
  // and ends in "==".
  for (const std::size_t size : {std::size_t{3 * 1024 * 1024}, std::size_t{3 * 1024 * 1024 + 4},
                                 std::size_t{7 * 1024 * 1024 + 2}}) {
    SCOPED_TRACE(size);
    std::vector<std::byte> bytes(size);
    for (auto& b : bytes) {
      b = static_cast<std::byte>(random());
    }
    EXPECT_EQ(base64_encode(bytes), reference_base64(bytes));
  }
}

}  // namespace
}  // namespace lumetra::core
