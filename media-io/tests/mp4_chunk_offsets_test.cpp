// Moving the chunk offsets after a moov rewrite.
#include <gtest/gtest.h>

#include "media-io/mp4_meta.hpp"
#include "mp4_fixtures.hpp"

namespace lumetra::media {
namespace {

using namespace mp4_test;

// --- Chunk offsets ---------------------------------------------------------------------------

Bytes stco(const std::vector<std::uint64_t>& offsets, std::optional<std::uint32_t> count = {}) {
  // `count` replaces the real number of entries, so that a table can claim more than it holds:
  // stco({1, 2}, 3) declares 3 and carries 2.
  Bytes payload = be32(count.value_or(offsets.size()));
  for (const std::uint64_t offset : offsets) {
    const Bytes entry = be32(offset);
    payload.insert(payload.end(), entry.begin(), entry.end());
  }
  return full_box("stco", payload);
}
Bytes co64(const std::vector<std::uint64_t>& offsets, std::optional<std::uint32_t> count = {}) {
  Bytes payload = be32(count.value_or(offsets.size()));
  for (const std::uint64_t offset : offsets) {
    const Bytes entry = be64(offset);
    payload.insert(payload.end(), entry.begin(), entry.end());
  }
  return full_box("co64", payload);
}
Bytes track(const Bytes& table) {
  return box("trak",
             cat({box("tkhd", zeros(4)),
                  box("mdia", box("minf", box("stbl", cat({box("stsz", zeros(8)), table}))))}));
}

TEST(ShiftChunkOffsets, MovesOnlyOffsetsAtOrPastTheThreshold) {
  // Needs more than 32 bits, so only the co64 table can hold it.
  constexpr std::uint64_t kBig = 1ull << 40;
  // An stco outside moov/trak/mdia/minf/stbl is no chunk table and stays as it is.
  const auto file_moov = [&](std::int64_t delta) {
    // A negative delta wraps to a large unsigned value, and the sum wraps back: 4096 with -50
    // gives 4046.
    const auto at = [&](std::uint64_t offset) { return offset + delta; };
    // Offsets inside at() are expected to move and the bare ones to stay. 4096 equals the
    // threshold passed below, which puts it on the moving side.
    return moov({kMvhd, track(stco({100, at(4096), at(9000)})),
                 track(co64({100, at(5000), at(kBig)})), stco({5000})});
  };
  for (const std::int64_t delta : {37ll, -50ll, 0ll}) {
    SCOPED_TRACE(delta);
    Bytes bytes = file_moov(0);
    // The range starts at 8 to leave out the moov's own header.
    const auto shifted = shift_mp4_chunk_offsets_after(bytes, {8, bytes.size()}, 4096, delta);
    ASSERT_TRUE(shifted) << error_text(shifted.error());
    // Entries keep their width, so the moov keeps its length and can be compared whole.
    EXPECT_EQ(bytes, file_moov(delta));
  }
}

TEST(ShiftChunkOffsets, RefusesOverflowsAndDamagedTables) {
  struct Case {
    const char* name;
    Bytes table;
    std::uint64_t threshold;
    std::int64_t delta;
    const char* error;
  };
  // Threshold 0 makes every offset a candidate. In the first case 100 becomes 50 and only the
  // second entry, 40, drops below zero. 0xFFFFFF00 + 0x100 is exactly 2^32, the first value an
  // stco entry cannot hold, and 2^64 - 11 + 11 is the first one a co64 entry cannot.
  const Case cases[] = {
      {"below zero", stco({100, 40}), 0, -50, "MP4 chunk offset underflow after metadata update"},
      {"co64 below zero", co64({40}), 0, -50, "MP4 chunk offset underflow after metadata update"},
      {"stco past 4 GiB", stco({0xFFFFFF00}), 0, 0x100,
       "MP4 stco chunk offset overflow (> 4 GiB) after metadata update"},
      {"co64 past 2^64", co64({~0ull - 10}), 0, 11,
       "MP4 chunk offset overflow after metadata update"},
      {"stco without count", full_box("stco", zeros(2)), 0, 1, "Truncated MP4 stco box"},
      {"co64 without count", full_box("co64"), 0, 1, "Truncated MP4 co64 box"},
      {"stco count too large", stco({1, 2}, 3), 0, 1,
       "Malformed MP4 stco entry_count exceeds box bounds"},
      {"co64 count too large", co64({1, 2}, 0xFFFFFFFF), 0, 1,
       "Malformed MP4 co64 entry_count exceeds box bounds"},
      {"damaged sibling", cat({stco({1}), raw_box(3, "free")}), 0, 1,
       "Invalid MP4 box size (2..8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = moov({track(c.table)});
    const auto shifted =
        shift_mp4_chunk_offsets_after(bytes, {8, bytes.size()}, c.threshold, c.delta);
    ASSERT_FALSE(shifted);
    EXPECT_EQ(error_text(shifted.error()), unsupported(c.error));
  }
}

}  // namespace
}  // namespace lumetra::media
