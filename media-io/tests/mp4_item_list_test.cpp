// Merging the source's iTunes items into the output's item list.
#include <gtest/gtest.h>

#include "media-io/mp4_meta.hpp"
#include "mp4_fixtures.hpp"

namespace lumetra::media {
namespace {

using namespace mp4_test;

// --- Merging item lists ----------------------------------------------------------------------

TEST(MergeIlst, CopiesOnlyWhatTheOutputLacks) {
  // Also in the source with another text; the output's own title has to win.
  const Bytes out_title = item(kNam, "Output title");
  const Bytes out_gain = itunes("REPLAYGAIN_TRACK_GAIN", "-3.10 dB");
  const Bytes out_tool = item(kToo, "Lavf");
  const Bytes key = itunes("INITIALKEY", "8A");
  // Another mean and lower case, yet neutralising is expected to treat it as ReplayGain just like
  // the upper-case item above.
  const Bytes peak = freeform("org.example", "replaygain_album_peak", "0.9");
  const Bytes label = item("XLBL", "label");
  // Serato's stale auto-gain is never copied, and goes from the output too.
  const Bytes serato =
      freeform("com.serato.dj", "autgain",
               "YXBwbGljYXRpb24vb2N0ZXQtc3RyZWFtAABTZXJhdG8gQXV0b3RhZ3MAAQExMjAuMDAALTMuMjU2AD"
               "AuMDAwAA");
  // This cover and this tool item are expected in none of the results, not even where the output
  // has neither.
  const Bytes source = moov(
      {kMvhd, box("udta", mdir_meta({item(kNam, "Source title"), key, peak, serato,
                                     item("covr", "jpeg"), item(kToo, "Other tool"), label}))});
  const std::vector<Bytes> out_items = {out_title, out_gain, out_tool};
  // A size-0 item is last in its list; once others follow it, it needs its real size.
  const Bytes open_title = raw_box(0, kNam, data_box("Output title"));

  struct Case {
    const char* name;
    Bytes output;
    // Drops ReplayGain items on both sides: out_gain goes from the output and peak is not copied.
    bool neutralize;
    Bytes expected;
  };
  // The output's items come first in their own order, the copied ones follow in source order. The
  // Serato item goes even with `neutralize` false. A missing ilst, meta or udta is created, a new
  // udta as the moov's last child. In the last case peak is the one copyable item the output
  // lacks, and neutralising holds it back, so the bytes stay as they were.
  const Case cases[] = {
      {"items appended after the output's own",
       moov({kMvhd, box("udta", mdir_meta(out_items)), kTrak}), false,
       moov({kMvhd, box("udta", mdir_meta({out_title, out_gain, out_tool, key, peak, label})),
             kTrak})},
      {"ReplayGain dropped from the output and not copied",
       moov({kMvhd, box("udta", mdir_meta(out_items)), kTrak}), true,
       moov({kMvhd, box("udta", mdir_meta({out_title, out_tool, key, label})), kTrak})},
      {"Serato auto-gain dropped from the output",
       moov({kMvhd, box("udta", mdir_meta({out_title, serato, out_tool})), kTrak}), false,
       moov({kMvhd, box("udta", mdir_meta({out_title, out_tool, key, peak, label})), kTrak})},
      {"open-ended output item gets its size",
       moov({box("udta", full_box("meta", cat({hdlr("mdir"), ilst({open_title})})))}), true,
       moov({box("udta", mdir_meta({out_title, key, label}))})},
      {"meta without ilst", moov({kMvhd, box("udta", full_box("meta", hdlr("mdir"))), kTrak}), true,
       moov({kMvhd,
             box("udta", full_box("meta", cat({hdlr("mdir"),
                                               ilst({item(kNam, "Source title"), key, label})}))),
             kTrak})},
      {"udta without meta", moov({kMvhd, box("udta", box("XTRA", zeros(3))), kTrak}), true,
       moov({kMvhd,
             box("udta",
                 cat({box("XTRA", zeros(3)), mdir_meta({item(kNam, "Source title"), key, label})})),
             kTrak})},
      {"no udta", moov({kMvhd, kTrak}), true,
       moov({kMvhd, kTrak, box("udta", mdir_meta({item(kNam, "Source title"), key, label}))})},
      {"nothing missing",
       moov({kMvhd, box("udta", mdir_meta({out_title, label, key, itunes("other", "x")}))}), true,
       moov({kMvhd, box("udta", mdir_meta({out_title, label, key, itunes("other", "x")}))})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto merged = merge_udta_ilst_into_moov(source, c.output, c.neutralize);
    ASSERT_TRUE(merged) << error_text(merged.error());
    // A comparison of the whole moov also covers the size fields of ilst, meta, udta and moov and
    // the place of the neighbouring boxes.
    EXPECT_EQ(*merged, c.expected);
  }

  // Without neutralising, the output's ReplayGain item stays and the source's is copied.
  const Bytes output = moov({box("udta", mdir_meta({out_gain}))});
  // This output has no title, so the source's is copied ahead of the custom items, in source
  // order.
  const auto kept = merge_udta_ilst_into_moov(source, output, false);
  ASSERT_TRUE(kept);
  EXPECT_EQ(
      *kept,
      moov({box("udta", mdir_meta({out_gain, item(kNam, "Source title"), key, peak, label}))}));
}

TEST(MergeIlst, SourcesWithoutAnItemList) {
  const Bytes output = moov({kMvhd, box("udta", mdir_meta({item(kNam, "t")}))});
  const Bytes custom = itunes("INITIALKEY", "8A");
  // Each lacks a usable list at a different level: no udta, no meta, a handler other than mdir, no
  // ilst. All are successes that return the output byte for byte, not errors.
  const Bytes sources[] = {
      moov({kMvhd}),
      moov({box("udta", box("XTRA"))}),
      // QuickTime metadata is extract_mdta_user_meta_box's job.
      moov({box("udta", full_box("meta", cat({hdlr("mdta"), ilst({custom})})))}),
      moov({box("udta", full_box("meta", hdlr("mdir")))}),
  };
  for (const Bytes& source : sources) {
    const auto merged = merge_udta_ilst_into_moov(source, output, true);
    ASSERT_TRUE(merged) << error_text(merged.error());
    EXPECT_EQ(*merged, output);
  }
}

TEST(MergeIlst, RefusesWhatItCannotRewrite) {
  // Offers an item the output lacks, so that the merge has a reason to rewrite the output's boxes.
  const Bytes source = moov({box("udta", mdir_meta({itunes("INITIALKEY", "8A")}))});
  const Bytes list = ilst({item(kNam, "t")});
  struct Case {
    const char* name;
    Bytes source;
    Bytes output;
    const char* error;
  };
  // Boxes that would have to grow are refused when their size is 64-bit or open-ended. The two
  // damaged source lists sit in a meta without hdlr and must still be reported, so a missing
  // handler does not hide the list. In the last case the mean box claims 9 bytes inside a ---- box
  // that has room for 8.
  const Case cases[] = {
      {"meta without its full-box bytes", source, moov({box("udta", box("meta", zeros(2)))}),
       "Truncated destination MP4 udta/meta fullbox"},
      {"64-bit udta around an ilst", source,
       moov({box64("udta", full_box("meta", cat({hdlr("mdir"), list})))}),
       "Unsupported 64-bit or open-ended MP4 metadata parent box"},
      {"64-bit meta without ilst", source,
       moov({box("udta", box64("meta", cat({zeros(4), hdlr("mdir")})))}),
       "Unsupported 64-bit or open-ended MP4 udta/meta box"},
      {"open-ended udta without meta", source, moov({kMvhd, raw_box(0, "udta", box("XTRA"))}),
       "Unsupported 64-bit or open-ended MP4 udta box"},
      {"64-bit output moov", source, box64("moov", kMvhd),
       "Unsupported 64-bit or open-ended MP4 moov box"},
      {"source item of size 5", moov({box("udta", full_box("meta", ilst({raw_box(5, "abcd")})))}),
       moov({kMvhd}), "Invalid MP4 box size (2..8)"},
      {"source item past its list",
       moov({box("udta", full_box("meta", ilst({raw_box(64, "abcd")})))}), moov({kMvhd}),
       "MP4 box extends beyond parent bounds"},
      {"source meta without its full-box bytes", moov({box("udta", box("meta", zeros(3)))}),
       moov({kMvhd}), "Truncated MP4 meta fullbox"},
      {"damaged freeform item in the output", source,
       moov({box("udta", mdir_meta({box("----", raw_box(9, "mean"))}))}),
       "MP4 box extends beyond parent bounds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `neutralize` is false here, and the output's ---- item must still be parsed.
    const auto merged = merge_udta_ilst_into_moov(c.source, c.output, false);
    ASSERT_FALSE(merged);
    EXPECT_EQ(error_text(merged.error()), unsupported(c.error));
  }
}

}  // namespace
}  // namespace lumetra::media
