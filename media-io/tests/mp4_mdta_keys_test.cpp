// The source's QuickTime "mdta" metadata.
#include <gtest/gtest.h>

#include "media-io/mp4_meta.hpp"
#include "mp4_fixtures.hpp"

namespace lumetra::media {
namespace {

using namespace mp4_test;

// --- QuickTime metadata ----------------------------------------------------------------------

Bytes key_entry(std::string_view name) {
  // The size counts itself and the mdta namespace: encoder gives 7 + 8 = 15.
  return cat({be32(name.size() + 8), text("mdta"), text(name)});
}
Bytes keys_box(const std::vector<std::string_view>& names) {
  std::vector<Bytes> entries = {be32(names.size())};
  for (const std::string_view name : names) {
    entries.push_back(key_entry(name));
  }
  return full_box("keys", cat(entries));
}
Bytes indexed_item(std::uint32_t index, std::string_view value) {
  // The index takes the place of a box type and counts keys from 1. The 24 bytes are size, index
  // and the 16 that data_box puts before the text, so Title gives 29.
  return cat({be32(value.size() + 24), be32(index), data_box(value)});
}
Bytes mdta_meta(const std::vector<std::string_view>& names, const std::vector<Bytes>& items) {
  return full_box("meta", cat({hdlr("mdta"), keys_box(names), ilst(items)}));
}

TEST(ExtractMdta, CopiesOrRebuildsTheQuickTimeMeta) {
  const std::vector<std::string_view> names = {"com.apple.quicktime.title", "REPLAYGAIN_TRACK_GAIN",
                                               "encoder"};
  const std::vector<Bytes> items = {indexed_item(1, "Title"), indexed_item(2, "-3 dB"),
                                    indexed_item(3, "Lavf")};
  const Bytes meta = mdta_meta(names, items);
  // Without key 2 the encoder moves from place 3 to place 2, and its item must follow, or it would
  // point past the two keys left.
  const Bytes rebuilt = mdta_meta({"com.apple.quicktime.title", "encoder"},
                                  {indexed_item(1, "Title"), indexed_item(2, "Lavf")});
  // Encoder keys alone do not count as user metadata, though `rebuilt` keeps one beside a title.
  const Bytes encoders_only =
      mdta_meta({"encoder", "com.apple.quicktime.encoder"}, {indexed_item(1, "x")});
  const Bytes gain_only = mdta_meta({"replaygain_track_gain"}, {indexed_item(1, "x")});
  struct Case {
    const char* name;
    Bytes source;
    bool neutralize;
    std::optional<Bytes> expected;
  };
  // The handler type decides, not the position: an iTunes meta in front is passed over, and moov
  // and udta are both searched. Finding nothing to carry over is a success with an empty optional.
  const Case cases[] = {
      {"moov-level meta copied whole", moov({kMvhd, meta}), false, meta},
      {"meta in udta copied whole", moov({box("udta", cat({mdir_meta({}), meta}))}), false, meta},
      {"moov-level iTunes meta, mdta meta in udta", moov({mdir_meta({}), box("udta", meta)}), false,
       meta},
      {"ReplayGain keys removed and the rest renumbered", moov({meta}), true, rebuilt},
      {"only encoder keys", moov({encoders_only}), false, std::nullopt},
      {"only ReplayGain keys while neutralising", moov({gain_only}), true, std::nullopt},
      {"ReplayGain keys count when not neutralising", moov({gain_only}), false, gain_only},
      {"no mdta meta", moov({kMvhd, box("udta", mdir_meta({}))}), false, std::nullopt},
      {"mdta meta without keys", moov({full_box("meta", hdlr("mdta"))}), false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto extracted = extract_mdta_user_meta_box(c.source, c.neutralize);
    ASSERT_TRUE(extracted) << error_text(extracted.error());
    EXPECT_EQ(*extracted, c.expected);
  }
}

TEST(ExtractMdta, RefusesMalformedKeys) {
  // Builds no ilst, so the error has to come from the keys box.
  const auto with_keys = [](const Bytes& keys_payload) {
    return moov({full_box("meta", cat({hdlr("mdta"), full_box("keys", keys_payload)}))});
  };
  struct Case {
    const char* name;
    Bytes source;
    const char* error;
  };
  // Three keys of at least 8 bytes need 24 and only 9 follow the count. The entry of 40 bytes has
  // 12. In the cut case the first entry is whole, 16 bytes, and the second has just its 4-byte
  // size, which shows that the check runs per entry.
  const Case cases[] = {
      {"no entry count", with_keys(zeros(2)), "Truncated MP4 mdta keys box"},
      {"count beyond the box", with_keys(cat({be32(3), key_entry("a")})),
       "Malformed MP4 mdta keys entry count exceeds box bounds"},
      {"entry size below 8", with_keys(cat({be32(1), be32(4), text("mdta")})),
       "Malformed MP4 mdta key entry size"},
      {"entry past the box", with_keys(cat({be32(1), be32(40), text("mdtaabcd")})),
       "Malformed MP4 mdta key entry truncated"},
      {"second entry cut", with_keys(cat({be32(2), key_entry("abcdefgh"), be32(9)})),
       "Malformed MP4 mdta key entry truncated"},
      {"moov-level meta without full-box bytes", moov({box("meta", zeros(2))}),
       "Truncated MP4 moov/meta fullbox"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto extracted = extract_mdta_user_meta_box(c.source, false);
    ASSERT_FALSE(extracted);
    EXPECT_EQ(error_text(extracted.error()), unsupported(c.error));
  }
}

}  // namespace
}  // namespace lumetra::media
