// Box headers and the child search.
#include <gtest/gtest.h>

#include "media-io/mp4_meta.hpp"
#include "mp4_fixtures.hpp"

namespace lumetra::media {
namespace {

using namespace mp4_test;

// --- Box parsing ------------------------------------------------------------------------------

TEST(Mp4BoxParsing, ParsesSizesAndRefusesBadOnes) {
  struct Case {
    const char* name;
    Bytes bytes;
    Mp4Range parent;
    // Set for the cases that must parse, with start, header length and end first; the failing
    // cases leave it empty and fill `error`, which picks the branch in the loop.
    std::optional<Mp4Box> box;
    const char* error = nullptr;
  };
  // Twelve bytes, 8 of header and 4 of payload. At offset 3 inside the parent {3, 17} the expected
  // box is {3, 8, 15}: positions count from the start of the bytes, not of the parent. For the
  // 64-bit box the header is 16 bytes long, so 3 bytes of payload end it at 19.
  const Bytes small = box("abcd", zeros(4));
  const Case cases[] = {
      {"32-bit", cat({small, zeros(8)}), {0, 20}, Mp4Box{0, 8, 12, mp4_fourcc("abcd"), false}},
      {"inside a parent",
       cat({zeros(3), small, zeros(2)}),
       {3, 17},
       Mp4Box{3, 8, 15, mp4_fourcc("abcd"), false}},
      {"size 0 runs to the parent's end",
       cat({raw_box(0, "free"), zeros(10)}),
       {0, 14},
       Mp4Box{0, 8, 14, mp4_fourcc("free"), true}},
      {"64-bit",
       cat({box64("mdat", zeros(3)), zeros(5)}),
       {0, 24},
       Mp4Box{0, 16, 19, mp4_fourcc("mdat"), false}},
      {"fewer than 8 bytes", zeros(7), {0, 7}, {}, "Truncated MP4 box header"},
      {"parent narrower than a header", small, {6, 12}, {}, "Truncated MP4 box header"},
      {"size 5", raw_box(5, "abcd", zeros(4)), {0, 12}, {}, "Invalid MP4 box size (2..8)"},
      {"size 1 without room",
       raw_box(1, "abcd", zeros(4)),
       {0, 12},
       {},
       "Truncated 64-bit MP4 box header"},
      {"largesize 15",
       cat({be32(1), text("abcd"), be64(15), zeros(4)}),
       {0, 20},
       {},
       "Invalid 64-bit MP4 box size (< 16)"},
      {"largesize past the parent",
       cat({be32(1), text("abcd"), be64(~0ull), zeros(4)}),
       {0, 20},
       {},
       "64-bit MP4 box extends beyond parent bounds"},
      {"size past the parent",
       raw_box(40, "abcd", zeros(4)),
       {0, 12},
       {},
       "MP4 box extends beyond parent bounds"},
      {"parent past the bytes", small, {0, 13}, {}, "MP4 box extends beyond parent bounds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_slice_box(c.bytes, c.parent);
    if (c.error != nullptr) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(error_text(parsed.error()), unsupported(c.error));
    } else {
      ASSERT_TRUE(parsed) << error_text(parsed.error());
      EXPECT_EQ(*parsed, *c.box);
    }
  }
}

TEST(Mp4BoxParsing, ChildSearchStopsAfterAnOpenEndedChild) {
  // aaaa covers 0 to 8. bbbb has size 0 and so covers 8 to 24, the end of the range, with the cccc
  // header at 16 as its payload.
  const Bytes bytes = cat({box("aaaa"), raw_box(0, "bbbb", box("cccc"))});
  const auto found = find_slice_child_box(bytes, {0, bytes.size()}, mp4_fourcc("cccc"));
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found) << "the cccc inside the open-ended box is not a sibling";
  // A size field of 3 gives no place where the next sibling could start, so the search must fail
  // here and not answer that cccc is absent.
  const auto damaged = cat({box("aaaa"), raw_box(3, "bbbb"), box("cccc")});
  const auto error = find_slice_child_box(damaged, {0, damaged.size()}, mp4_fourcc("cccc"));
  ASSERT_FALSE(error);
  EXPECT_EQ(error_text(error.error()), unsupported("Invalid MP4 box size (2..8)"));
}

}  // namespace
}  // namespace lumetra::media
