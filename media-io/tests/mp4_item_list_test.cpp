// Merging the source's iTunes items into the output's item list.
#include <gtest/gtest.h>

#include "media-io/mp4_meta.hpp"
#include "mp4_fixtures.hpp"

namespace lumetra::media {
namespace {

using namespace mp4_test;

// --- Merging item lists ----------------------------------------------------------------------

TEST(MergeIlst, CopiesOnlyWhatTheOutputLacks) {
  const Bytes out_title = item(kNam, "Output title");
  // This name is in capitals while the source's peak item is in lower case, and both are dropped
  // when neutralising, so ReplayGain names have to match whatever their case.
  const Bytes out_gain = itunes("REPLAYGAIN_TRACK_GAIN", "-3.10 dB");
  const Bytes out_tool = item(kToo, "Lavf");
  const Bytes key = itunes("INITIALKEY", "8A");
  // The item sits under org.example, yet the neutralising rows still expect it to be missing, so
  // the item's name decides and not its namespace.
  const Bytes peak = freeform("org.example", "replaygain_album_peak", "0.9");
  const Bytes label = item("XLBL", "label");
  // Serato's stale auto-gain is never copied, and goes from the output too.
  const Bytes serato =
      freeform("com.serato.dj", "autgain",
               "YXBwbGljYXRpb24vb2N0ZXQtc3RyZWFtAABTZXJhdG8gQXV0b3RhZ3MAAQExMjAuMDAALTMuMjU2AD"
               "AuMDAwAA");
  // The cover and the tool item are here to be left behind. No expected list holds either one,
  // even in the rows where the output starts without any item list and so has nothing that could
  // take precedence.
  const Bytes source = moov(
      {kMvhd, box("udta", mdir_meta({item(kNam, "Source title"), key, peak, serato,
                                     item("covr", "jpeg"), item(kToo, "Other tool"), label}))});
  const std::vector<Bytes> out_items = {out_title, out_gain, out_tool};
  // A size-0 item is last in its list; once others follow it, it needs its real size.
  const Bytes open_title = raw_box(0, kNam, data_box("Output title"));

  struct Case {
    const char* name;
    Bytes output;
    // When true, ReplayGain goes from both sides: the output loses its track gain and the source's
    // album peak isn't copied. The first two rows differ in this flag alone.
    bool neutralize;
    Bytes expected;
  };
  // Each row gives the output a different starting structure. Existing boxes keep their order and
  // the missing level is added at the end of its parent: an ilst after hdlr, a meta after XTRA, a
  // udta after the track. Copied items follow the output's own in source order. The last row holds
  // label before key, the reverse of the source, and has to come back unchanged.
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
    // An ASSERT leaves the whole test, so a failed merge is never dereferenced below, but the rows
    // after it don't run either.
    ASSERT_TRUE(merged) << error_text(merged.error());
    // Whole boxes are compared byte for byte, so a wrong parent size or a different item order
    // fails as surely as a missing item.
    EXPECT_EQ(*merged, c.expected);
  }

  // Without neutralising, the output's ReplayGain item stays and the source's is copied.
  const Bytes output = moov({box("udta", mdir_meta({out_gain}))});
  const auto kept = merge_udta_ilst_into_moov(source, output, false);
  ASSERT_TRUE(kept);
  // Having one ReplayGain item doesn't block another: the output's track gain and the source's
  // album peak have different names, so both end up in the list. The source's title is copied too,
  // as this output has none.
  EXPECT_EQ(
      *kept,
      moov({box("udta", mdir_meta({out_gain, item(kNam, "Source title"), key, peak, label}))}));
}

// A source with nothing to offer isn't an error: the merge succeeds and hands the output back byte
// for byte.
TEST(MergeIlst, SourcesWithoutAnItemList) {
  const Bytes output = moov({kMvhd, box("udta", mdir_meta({item(kNam, "t")}))});
  // INITIALKEY is an item that would be copied from an mdir list, so if the handler type were
  // ignored, the mdta row would show it in the result.
  const Bytes custom = itunes("INITIALKEY", "8A");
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
  // A sound source with one item the outputs lack, so in the rows that use it the error can only
  // come from the output's structure.
  const Bytes source = moov({box("udta", mdir_meta({itunes("INITIALKEY", "8A")}))});
  const Bytes list = ilst({item(kNam, "t")});
  struct Case {
    const char* name;
    Bytes source;
    Bytes output;
    const char* error;
  };
  // The box header takes 8 bytes, so a size of 5 can't be real, and a size of 64 runs past the
  // short list around it. A meta needs 4 bytes of version and flags, hence the bodies of 2 and 3
  // bytes. The "mean" box claims 9 bytes where only its 8-byte header is present. The 64-bit and
  // open-ended rows each expect the message for the parent box that would have to grow.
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
    // Neutralising is off, yet the damaged freeform item in the output still has to be refused, so
    // the output's items are parsed either way.
    const auto merged = merge_udta_ilst_into_moov(c.source, c.output, false);
    ASSERT_FALSE(merged);
    EXPECT_EQ(error_text(merged.error()), unsupported(c.error));
  }
}

// --- iTunes' gapless item ---------------------------------------------------------------------

// iTunSMPB describes one encoding: never carried from a source to an output encoded again, and
// replaced, not doubled, when the output's own is written.
TEST(ItunesGaplessItem, NeverCopiedAndReplacedInPlaceOfTheOld) {
  // The priming here is 0x840 (2112), unlike the 0x400 written further down, so a stale item left
  // in place can't pass for the new one.
  const Bytes stale = itunes("iTunSMPB", " 00000000 00000840 000001C0 0000000000001000");
  const Bytes key = itunes("INITIALKEY", "8A");
  const Bytes title = item(kNam, "Title");
  const Bytes source = moov({kMvhd, box("udta", mdir_meta({stale, key}))});
  const auto merged =
      merge_udta_ilst_into_moov(source, moov({kMvhd, box("udta", mdir_meta({title}))}), false);
  ASSERT_TRUE(merged) << error_text(merged.error());
  // The stale item comes first in the source, so this also shows that skipping it doesn't end the
  // copying: the key after it still arrives.
  EXPECT_EQ(*merged, moov({kMvhd, box("udta", mdir_meta({title, key}))}));

  // The text's order differs from the struct's: after a zero field come priming (1024 = 0x400),
  // padding (448 = 0x1C0) and then frames (4096 = 0x1000) in 16 digits, followed by eight zero
  // fields. The leading space is part of the value.
  const std::string text = itunes_gapless_text({.priming = 1024, .frames = 4096, .padding = 448});
  EXPECT_EQ(text,
            " 00000000 00000400 000001C0 0000000000001000 00000000 00000000 00000000 00000000 "
            "00000000 00000000 00000000 00000000");
  struct Case {
    const char* name;
    Bytes output;
    Bytes expected;
  };
  // The old item stood before the title, but the new one is expected after it: the old is removed
  // and the new appended, so its position changes.
  const Case cases[] = {
      {"replaces the old one", moov({kMvhd, box("udta", mdir_meta({stale, title})), kTrak}),
       moov({kMvhd, box("udta", mdir_meta({title, itunes("iTunSMPB", text)})), kTrak})},
      {"added where there was none", moov({kMvhd, kTrak}),
       moov({kMvhd, kTrak, box("udta", mdir_meta({itunes("iTunSMPB", text)}))})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto written = set_itunes_gapless_item(c.output, text);
    ASSERT_TRUE(written) << error_text(written.error());
    EXPECT_EQ(*written, c.expected);
  }
}

// The timeline comes from the sound track's first edit that plays media, its time scales and its
// sample table.
TEST(Mp4AudioTimeline, ReadsTheSoundTracksEditListAndSampleTable) {
  // In their version 0 form mvhd and mdhd both begin with two 4-byte times, the time scale and a
  // 4-byte duration, so one builder serves both. The duration is left at zero, so the expected
  // frame counts can't have come from it.
  const auto header = [](std::string_view type, std::uint64_t scale) {
    return full_box(type, cat({zeros(8), be32(scale), zeros(4)}));
  };
  const auto track = [&](std::string_view handler, const Bytes& edits, std::uint64_t scale) {
    // Nine frames of 1024 and one of 300 add up to 9516, but the decoder puts out ten full frames,
    // 10240. The padding is counted from that: 10240 - 1024 - 8000 = 1216.
    const Bytes stts = full_box("stts", cat({be32(2), be32(9), be32(1024), be32(1), be32(300)}));
    return box("trak",
               cat({box("edts", edits), box("mdia", cat({header("mdhd", scale), hdlr(handler),
                                                         box("minf", box("stbl", stts))}))}));
  };
  // Durations count in the movie's time scale and media times in the track's own. A media time of
  // -1 marks an empty edit; the cast stores it as 0xFFFFFFFF. The last field, 0x10000, is a rate
  // of 1.0 in 16.16 fixed point.
  const auto elst = [](std::vector<std::pair<std::uint64_t, std::int64_t>> edits) {
    Bytes entries = be32(edits.size());
    for (const auto& [duration, media_time] : edits) {
      entries = cat(
          {entries, be32(duration), be32(static_cast<std::uint32_t>(media_time)), be32(0x10000)});
    }
    return full_box("elst", entries);
  };
  // Ten coded frames of 1024 (the last one shorter in the table): 1024 of priming, the edit's
  // audio, and the padding up to the end of the tenth.
  struct Case {
    const char* name;
    Bytes moov;
    // An empty value means the file was read without error but has no timeline to give, which is
    // different from a failed read.
    std::optional<Mp4AudioTimeline> expected;
  };
  // In the millisecond row, 181 ms at 44100 Hz is 7982.1 samples, rounded to 7982, which leaves
  // 10240 - 1024 - 7982 = 1234 of padding. The 10 ms empty edit before it adds nothing to the
  // priming or the frames.
  const Case cases[] = {
      {"movie and media time scales alike",
       moov({header("mvhd", 44100), track("soun", elst({{8000, 1024}}), 44100)}),
       Mp4AudioTimeline{.priming = 1024, .frames = 8000, .padding = 1216}},
      {"an empty edit first, durations in milliseconds",
       moov({header("mvhd", 1000), track("soun", elst({{10, -1}, {181, 1024}}), 44100)}),
       Mp4AudioTimeline{.priming = 1024, .frames = 7982, .padding = 1234}},
      {"the sound track after a picture's",
       moov({header("mvhd", 44100), track("vide", elst({{1, 0}}), 90000),
             track("soun", elst({{8000, 1024}}), 44100)}),
       Mp4AudioTimeline{.priming = 1024, .frames = 8000, .padding = 1216}},
      {"no edit that plays media", moov({header("mvhd", 44100), track("soun", elst({}), 44100)}),
       std::nullopt},
      {"no sound track", moov({header("mvhd", 44100), track("vide", elst({{1, 0}}), 90000)}),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto timeline = read_mp4_audio_timeline(c.moov);
    // This checks only that the read succeeded; whether a timeline was found is settled by the
    // comparison below.
    ASSERT_TRUE(timeline) << error_text(timeline.error());
    EXPECT_EQ(*timeline, c.expected);
  }
  // The list claims three entries, but 8 bytes follow the count and a single entry takes 12. That
  // has to be an error, not the empty result a list without entries gives.
  const Bytes truncated = moov(
      {header("mvhd", 44100), track("soun", full_box("elst", cat({be32(3), zeros(8)})), 44100)});
  const auto refused = read_mp4_audio_timeline(truncated);
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_text(refused.error()), unsupported("Truncated MP4 timeline box"));
}

}  // namespace
}  // namespace lumetra::media
