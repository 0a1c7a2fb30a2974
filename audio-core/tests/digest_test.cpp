#include "audio-core/digest.hpp"

#include <gtest/gtest.h>

namespace lumetra::core {
namespace {

std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

TEST(Sha256, KnownDigestsAndIncrementalUpdates) {
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(bytes_of("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 split;
  split.update(bytes_of("a"));
  split.update(bytes_of("bc"));
  EXPECT_EQ(split.finish_hex(), sha256_hex(bytes_of("abc")));
}

}  // namespace
}  // namespace lumetra::core
