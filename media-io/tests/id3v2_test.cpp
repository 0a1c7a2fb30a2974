/*
 * Checks the in-place removal of stale frames from ID3v2 tags and the names given to frames. Tags
 * are built from frames, a padding length, a version and flags; the helpers here add v2.2 frames,
 * footers and unsynchronised bytes. An expected tag is built the same way from the frames that
 * should stay, with padding larger by the bytes removed, so whole tags can be compared. Tags that
 * cannot be edited with confidence must come back unchanged.
 */
#include "media-io/id3v2.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media-io/tag_items.hpp"
#include "test-support/id3_tags.hpp"

namespace lumetra::media {
namespace {

using test::geob_body;
using test::id3_bytes;
using test::id3_cat;
using test::id3_frame;
using test::id3_tag;
using test::id3_text;
using test::Id3Bytes;
using namespace std::string_view_literals;

const Id3Bytes kAutotags = test::serato_autotags_body("120.00", "-3.256", "0.000");

// A frame of an ID3v2.2 tag: three-letter id, 24-bit size.
Id3Bytes v22_frame(std::string_view id, const Id3Bytes& body) {
  Id3Bytes frame = id3_bytes(id);
  // Highest byte first: a body of 300 bytes is 0x00012C and stores 00 01 2C. The size leaves out
  // the six header bytes.
  for (int shift = 16; shift >= 0; shift -= 8) {
    frame.push_back(static_cast<std::byte>((body.size() >> shift) & 0xFF));
  }
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

// `tag` with a footer after it ("3DI", the header's version, flags and size).
Id3Bytes with_footer(Id3Bytes tag) {
  Id3Bytes footer = id3_bytes("3DI");
  // Bytes 3 to 9 are two of version, one of flags and four of size, so the footer is 10 bytes
  // long. The caller must set the footer flag 0x10 in the header.
  footer.insert(footer.end(), tag.begin() + 3, tag.begin() + 10);
  tag.insert(tag.end(), footer.begin(), footer.end());
  return tag;
}

// Every 0xFF followed by 0x00 or a byte of 0xE0 or more gets a 0x00 after it.
Id3Bytes unsynchronised(const Id3Bytes& plain) {
  Id3Bytes out;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    out.push_back(plain[i]);
    // A final 0xFF gets a zero as well, and that test must come first to keep plain[i + 1] in
    // range. FF E0 FF becomes FF 00 E0 FF 00.
    if (plain[i] == std::byte{0xFF} &&
        (i + 1 == plain.size() || std::to_integer<unsigned>(plain[i + 1]) >= 0xE0 ||
         plain[i + 1] == std::byte{0})) {
      out.push_back(std::byte{0});
    }
  }
  return out;
}

// The sizes below hold more than 127 bytes, so syncsafe and plain readings differ.
const Id3Bytes kMarkersBody = geob_body("Serato Markers2", Id3Bytes(300, std::byte{0x41}));
// 14 + 200 = 214 bytes: a syncsafe size stores this as 00 00 01 56, which a plain reading takes
// for 342. The sv suffix keeps the zero bytes, at which a C string would end.
const Id3Bytes kCover =
    id3_cat({id3_bytes("\x00image/jpeg\x00\x03\x00"sv), Id3Bytes(200, std::byte{7})});

TEST(Id3v2Surgery, RemovesStaleFramesWhereverTheSizesAreReadRightAndNowhereElse) {
  struct Case {
    const char* name;
    Id3Bytes tag;
    // Nothing: the tag must be left exactly as it was.
    std::optional<Id3Bytes> expected;
    std::size_t removed;
  };
  // Entries 1 and 4 are the stale ones; `kept` and `freed` below pick frames by these positions.
  const auto frames = [](bool syncsafe) {
    return std::vector<Id3Bytes>{
        id3_frame("TIT2", id3_text("Intro"), syncsafe),
        id3_frame("GEOB", geob_body("Serato Autotags", kAutotags), syncsafe),
        id3_frame("GEOB", kMarkersBody, syncsafe),
        id3_frame("APIC", kCover, syncsafe),
        id3_frame("GEOB", geob_body("Serato Overview", Id3Bytes(140, std::byte{1})), syncsafe),
        id3_frame("TPE1", id3_text("Someone"), syncsafe),
    };
  };
  const auto kept = [&](bool syncsafe) {
    const auto all = frames(syncsafe);
    return std::vector<Id3Bytes>{all[0], all[2], all[3], all[5]};
  };
  // Both size forms take four bytes, so this count also serves the syncsafe cases.
  const std::size_t freed = frames(false)[1].size() + frames(false)[4].size();

  // The v2.3 size, 6, leaves out its own four bytes; two of flags and four giving the padding,
  // 0x10 = 16, follow it.
  const Id3Bytes v23_extended = id3_bytes("\x00\x00\x00\x06\x00\x00\x00\x00\x00\x10"sv);
  // Flag 0x80 announces a checksum, the last four bytes. Removing frames would make it wrong, so
  // the tag has to stay as it is.
  const Id3Bytes v23_extended_crc =
      id3_bytes("\x00\x00\x00\x0A\x80\x00\x00\x00\x00\x10\x12\x34\x56\x78"sv);
  // In v2.4 the size counts the whole extended header, its own four bytes included.
  const Id3Bytes v24_extended = id3_bytes("\x00\x00\x00\x06\x01\x00"sv);
  auto with_extended = [](const Id3Bytes& extended, std::vector<Id3Bytes> f) {
    f.insert(f.begin(), extended);
    return f;
  };

  // ID3v2.2: three-letter frames.
  const std::vector<Id3Bytes> v22 = {v22_frame("TT2", id3_text("Intro")),
                                     v22_frame("GEO", geob_body("Serato Autotags", kAutotags)),
                                     v22_frame("COM", id3_bytes("\x00"
                                                                "eng\x00hi"sv))};
  // The v2.3 tag unsynchronised as a whole: a frame holds 0xFF 0xE0.
  std::vector<Id3Bytes> with_sync = frames(false);
  with_sync[2] = id3_frame("GEOB", geob_body("Serato Markers2", id3_bytes("\xFF\xE0\xFF"sv)));
  Id3Bytes unsync_body;
  for (const Id3Bytes& f : with_sync) {
    unsync_body.insert(unsync_body.end(), f.begin(), f.end());
  }
  // The frame sizes were written before the zeros went in, so they no longer all match the stored
  // bytes.
  Id3Bytes unsync_v23 = id3_tag({unsynchronised(unsync_body)}, 0, 3, 0x80);

  // ID3v2.4 with the unsynchronisation flag: each frame's stored body is unsynchronised and
  // its size counts the stored bytes.
  const Id3Bytes sync_markers =
      unsynchronised(geob_body("Serato Markers2", id3_bytes("\xFF\xE0\xFF"sv)));
  const std::vector<Id3Bytes> v24_unsync = {
      id3_frame("GEOB", sync_markers, true, 0x02),
      id3_frame("GEOB", geob_body("Serato Autotags", kAutotags), true, 0x02),
      id3_frame("TIT2", id3_text("Intro"), true, 0x02)};

  // Zero bytes stand where the second frame's id should be, so the walk breaks off before the
  // stale frame that follows. That frame must stay.
  const Id3Bytes garbage =
      id3_tag({id3_frame("TIT2", id3_text("Intro")), id3_bytes("\x00\x00\x00\x09GEOB\x00\x00"sv),
               id3_frame("GEOB", geob_body("Serato Autotags", kAutotags))});

  // The padding shows where the bytes go: in the footer case 0 becomes freed + 10, since the 10
  // footer bytes are given up and the footer flag is cleared. The duplicate case frees two copies,
  // so its 4 grows by twice the frame size.
  const Case cases[] = {
      {"v2.3", id3_tag(frames(false), 20), id3_tag(kept(false), 20 + freed), 2},
      {"v2.4 syncsafe sizes", id3_tag(frames(true), 20, 4), id3_tag(kept(true), 20 + freed, 4), 2},
      {"v2.4 with plain sizes, as old iTunes wrote", id3_tag(frames(false), 20, 4),
       id3_tag(kept(false), 20 + freed, 4), 2},
      {"v2.4 plain sizes without padding", id3_tag(frames(false), 0, 4),
       id3_tag(kept(false), freed, 4), 2},
      {"v2.3 extended header", id3_tag(with_extended(v23_extended, frames(false)), 16, 3, 0x40),
       id3_tag(with_extended(v23_extended, kept(false)), 16 + freed, 3, 0x40), 2},
      {"v2.4 extended header", id3_tag(with_extended(v24_extended, frames(true)), 8, 4, 0x40),
       id3_tag(with_extended(v24_extended, kept(true)), 8 + freed, 4, 0x40), 2},
      {"v2.3 extended header with a checksum of the frames",
       id3_tag(with_extended(v23_extended_crc, frames(false)), 16, 3, 0x40), std::nullopt, 0},
      {"v2.4 footer: its bytes join the padding", with_footer(id3_tag(frames(true), 0, 4, 0x10)),
       id3_tag(kept(true), freed + 10, 4), 2},
      {"v2.4 unsynchronised frames", id3_tag(v24_unsync, 4, 4, 0x80),
       id3_tag({v24_unsync[0], v24_unsync[2]}, 4 + v24_unsync[1].size(), 4, 0x80), 1},
      {"v2.3 unsynchronised as a whole", unsync_v23, std::nullopt, 0},
      {"duplicate frames",
       id3_tag({frames(false)[1], frames(false)[0], frames(false)[1], frames(false)[0]}, 4),
       id3_tag({frames(false)[0], frames(false)[0]}, 4 + 2 * frames(false)[1].size()), 2},
      {"v2.2", id3_tag(v22, 6, 2), id3_tag({v22[0], v22[2]}, 6 + v22[1].size(), 2), 1},
      {"sizes that walk neither way", garbage, std::nullopt, 0},
      {"junk after the frames", id3_tag({frames(false)[1], id3_bytes("\x00\x00junk"sv)}),
       std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Id3Bytes tag = c.tag;
    const auto removed = remove_stale_id3v2_frames(tag, false);
    if (!c.expected) {
      EXPECT_EQ(tag, c.tag);
      // Unsure tags are refused with a reason; ones without stale frames read give none.
      if (removed) {
        EXPECT_TRUE(removed->empty());
      } else {
        EXPECT_FALSE(removed.error().empty());
      }
      continue;
    }
    if (!removed) {
      // An ASSERT here would leave the test and skip the remaining cases.
      ADD_FAILURE() << removed.error();
      continue;
    }
    EXPECT_EQ(removed->size(), c.removed);
    // With the length unchanged, audio stored after the tag need not move.
    EXPECT_EQ(tag.size(), c.tag.size());
    EXPECT_EQ(tag, *c.expected);
  }
}

TEST(Id3v2Surgery, ReplayGainFramesGoOnlyWhenNeutralising) {
  const Id3Bytes gain = id3_frame("TXXX", id3_bytes("\x00replaygain_track_gain\x00-6.20 dB"sv));
  const Id3Bytes volume = id3_frame("RVA2", id3_bytes("track\x00\x01\x00\x10"sv));
  // Shares the TXXX id with the gain frame, so only the description tells them apart.
  const Id3Bytes other = id3_frame("TXXX", id3_bytes("\x00MOOD\x00warm"sv));
  const Id3Bytes tag = id3_tag({gain, other, volume}, 8);

  Id3Bytes kept = tag;
  ASSERT_TRUE(remove_stale_id3v2_frames(kept, false));
  EXPECT_EQ(kept, tag);

  Id3Bytes neutral = tag;
  const auto removed = remove_stale_id3v2_frames(neutral, true);
  ASSERT_TRUE(removed);
  ASSERT_EQ(removed->size(), 2u);
  // The gain frame stands first in the tag and is expected first in the list too.
  EXPECT_EQ(id3v2_frame_name(removed->front()), "TXXX \"replaygain_track_gain\"");
  EXPECT_EQ(neutral, id3_tag({other}, 8 + gain.size() + volume.size()));
}

TEST(Id3v2Reader, NamesFramesByTheirDescriptions) {
  struct Case {
    Id3Bytes frame;
    const char* name;
  };
  // The literal is split because "\x01e" would be read as one escape. Encoding 1 is UTF-16: FF FE
  // marks little-endian, and 00 00 ends the description "dj" before the text.
  Id3Bytes utf16_comm = id3_bytes(
      "\x01"
      "eng\xFF\xFE"
      "d\x00j\x00\x00\x00\xFF\xFEx\x00"sv);
  // A COMM name joins language and description with a slash, which stays when the description is
  // empty. TCMP has no description, so its id stands alone.
  const Case cases[] = {
      {id3_frame("GEOB", geob_body("Serato Markers2", kAutotags)), "GEOB \"Serato Markers2\""},
      {id3_frame("PRIV", id3_bytes("TRAKTOR4\x00\x01\x02"sv)), "PRIV \"TRAKTOR4\""},
      {id3_frame("POPM", id3_bytes("dj@example.org\x00\xC4"sv)), "POPM \"dj@example.org\""},
      {id3_frame("COMM", id3_bytes("\x00"
                                   "eng\x00text"sv)),
       "COMM \"eng/\""},
      {id3_frame("COMM", utf16_comm), "COMM \"eng/dj\""},
      {id3_frame("WXXX", id3_bytes("\x00shop\x00https://x"sv)), "WXXX \"shop\""},
      {id3_frame("TCMP", id3_text("1")), "TCMP"},
  };
  for (const Case& c : cases) {
    const auto read = read_id3v2_tag(id3_tag({c.frame}));
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->frames.size(), 1u);
    EXPECT_EQ(id3v2_frame_name(read->frames.front()), c.name);
  }
}

}  // namespace
}  // namespace lumetra::media
