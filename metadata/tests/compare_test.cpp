/*
 * Checks two ways of comparing a source's tags with an output's, the source being the first
 * argument in both. The compare_metadata tests work on summaries in memory: a filled one against a
 * copy that a table row has altered, with the expected severity depending on the field. The
 * compare_tag_sets tests work on files, so they build ID3v2, FLAC or MP4 bytes, write them into a
 * temporary folder and then check the status, the warnings and the notes together. The MP4 test
 * runs the real ffmpeg and then shortens one item of its output, correcting the sizes of the boxes
 * around it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "audio-core/records.hpp"
#include "fixtures.hpp"
#include "metadata/metadata.hpp"
#include "test-support/id3_tags.hpp"

namespace lumetra::metadata {
namespace {

using core::CheckStatus;
using core::MetadataSummary;

// 64 characters is the length of a SHA-256 digest in hex. The parentheses matter: with braces the
// same arguments would make a string of two characters.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

// The baseline for the table below. It is returned by value, so a row can alter its copy while the
// source side stays complete. A field left unset here could not be tested as lost.
MetadataSummary tagged() {
  MetadataSummary s;
  s.title = "Song";
  s.artist = "Artist";
  s.album = "Album";
  s.album_artist = "Album Artist";
  s.genre = "House";
  s.year = 2019;
  s.track_number = 7;
  s.total_tracks = 12;
  s.disc_number = 1;
  s.comment = "Nice";
  s.key = "8A";
  s.bpm = 128.0;
  s.has_cover_art = true;
  // Two pictures, joined by a semicolon in order; the reordering, dropping and empty-part rows all
  // vary this string.
  s.artwork_hash = kHashA + ";" + kHashB;
  s.has_existing_replay_gain = true;
  return s;
}

TEST(CompareMetadata, WeighsEachLostOrChangedField) {
  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change_output)(MetadataSummary&);
    CheckStatus expected;
    // Rows that leave this out run without neutralising. The one that sets it expects the same
    // lost ReplayGain to pass instead of warn.
    bool neutralize_replaygain = false;
  };
  const Case cases[] = {
      {"identical", [](MetadataSummary&) {}, CheckStatus::Passed},
      {"title differs in case", [](MetadataSummary& s) { s.title = "song"; }, CheckStatus::Failed},
      {"artist missing", [](MetadataSummary& s) { s.artist.reset(); }, CheckStatus::Failed},
      {"album differs", [](MetadataSummary& s) { s.album = "Album "; }, CheckStatus::Failed},
      {"genre missing", [](MetadataSummary& s) { s.genre.reset(); },
       CheckStatus::PassedWithWarnings},
      {"album artist differs", [](MetadataSummary& s) { s.album_artist = "Other"; },
       CheckStatus::PassedWithWarnings},
      {"comment missing", [](MetadataSummary& s) { s.comment.reset(); },
       CheckStatus::PassedWithWarnings},
      {"key differs", [](MetadataSummary& s) { s.key = "8B"; }, CheckStatus::PassedWithWarnings},
      {"year differs", [](MetadataSummary& s) { s.year = 2020; }, CheckStatus::PassedWithWarnings},
      {"track number missing", [](MetadataSummary& s) { s.track_number.reset(); },
       CheckStatus::PassedWithWarnings},
      {"total tracks differs", [](MetadataSummary& s) { s.total_tracks = 11; },
       CheckStatus::PassedWithWarnings},
      {"disc number missing", [](MetadataSummary& s) { s.disc_number.reset(); },
       CheckStatus::PassedWithWarnings},
      {"bpm within a hundredth", [](MetadataSummary& s) { s.bpm = 128.004; }, CheckStatus::Passed},
      {"bpm off by more", [](MetadataSummary& s) { s.bpm = 128.02; },
       CheckStatus::PassedWithWarnings},
      {"bpm missing", [](MetadataSummary& s) { s.bpm.reset(); }, CheckStatus::PassedWithWarnings},
      {"cover art lost", [](MetadataSummary& s) { s.has_cover_art = false; },
       CheckStatus::PassedWithWarnings},
      {"artwork hash missing", [](MetadataSummary& s) { s.artwork_hash.reset(); },
       CheckStatus::PassedWithWarnings},
      {"pictures reordered", [](MetadataSummary& s) { s.artwork_hash = kHashB + ";" + kHashA; },
       CheckStatus::PassedWithWarnings},
      {"one picture dropped", [](MetadataSummary& s) { s.artwork_hash = kHashA; },
       CheckStatus::PassedWithWarnings},
      {"empty hash parts do not count",
       [](MetadataSummary& s) { s.artwork_hash = ";" + kHashA + ";;" + kHashB + ";"; },
       CheckStatus::Passed},
      {"replay gain lost", [](MetadataSummary& s) { s.has_existing_replay_gain = false; },
       CheckStatus::PassedWithWarnings},
      {"replay gain neutralised on purpose",
       [](MetadataSummary& s) { s.has_existing_replay_gain = false; }, CheckStatus::Passed, true},
      {"critical outweighs minor",
       [](MetadataSummary& s) {
         // A lost genre alone gives only a warning, so the expected failure shows that the worst
         // finding decides, not the first or the last.
         s.genre.reset();
         s.title.reset();
       },
       CheckStatus::Failed},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure message; EXPECT_EQ does not stop the loop, so later rows
    // still run.
    SCOPED_TRACE(c.name);
    MetadataSummary output = tagged();
    c.change_output(output);
    // For the tempo rows the source is 128.0: an output of 128.004 is off by 0.004 and passes,
    // while 128.02 is off by 0.02 and warns.
    EXPECT_EQ(compare_metadata(tagged(), output, c.neutralize_replaygain), c.expected);
  }
}

TEST(CompareMetadata, OnlyFieldsTheSourceHasTakePart) {
  const MetadataSummary empty;
  // Fields found only in the output are no loss, so a full output against an empty source passes.
  EXPECT_EQ(compare_metadata(empty, tagged(), false), CheckStatus::Passed);
  EXPECT_EQ(compare_metadata(empty, empty, false), CheckStatus::Passed);

  // A source with cover art but no digest cannot be matched.
  MetadataSummary source;
  source.has_cover_art = true;
  EXPECT_EQ(compare_metadata(source, tagged(), false), CheckStatus::PassedWithWarnings);
}

}  // namespace
}  // namespace lumetra::metadata

namespace lumetra::metadata {
namespace {

namespace fs = std::filesystem;
using core::CheckStatus;
using namespace testing;
using lumetra::test::geob_body;
using lumetra::test::id3_bytes;
using lumetra::test::id3_frame;
using lumetra::test::id3_tag;
using lumetra::test::id3_text;
using namespace std::string_view_literals;

// An MPEG file for the tag readers: the tag, then bytes that open like an MPEG frame.
Bytes mpeg_with(const Bytes& tag) {
  Bytes file = tag;
  // The sv suffix keeps the whole literal. Without it the length would be taken up to the first
  // NUL, cutting the bytes off after 0x90.
  const Bytes audio = id3_bytes("\xFF\xFB\x90\x00 not really audio"sv);
  file.insert(file.end(), audio.begin(), audio.end());
  return file;
}

TEST(CompareTagSets, NamesEveryFrameOrCommentLostOrChanged) {
  const Bytes markers = id3_frame("GEOB", geob_body("Serato Markers2", id3_bytes("\x01\x01q"sv)));
  // The one frame whose absence is wanted: dropping it earns a note, keeping it a warning.
  const Bytes overview = id3_frame("GEOB", geob_body("Serato Overview", id3_bytes("\x01\x05"sv)));
  const Bytes title = id3_frame("TIT2", id3_text("Song"));
  // The literal is split after \x00 because a hex escape takes in every hex digit that follows,
  // and the "e" of "eng" is one. The suffix on the last piece applies to the joined literal.
  const Bytes comment = id3_frame("COMM", id3_bytes("\x00"
                                                    "eng\x00opener"sv));
  // Split twice for the same reason: "closer" starts with a hex digit too, while "opener" above
  // does not.
  const Bytes changed_comment = id3_frame("COMM", id3_bytes("\x00"
                                                            "eng\x00"
                                                            "closer"sv));
  // This frame and the next share an owner name and differ in their last byte. When one is
  // dropped, a check by name alone would still find the other and miss the loss.
  const Bytes traktor = id3_frame("PRIV", id3_bytes("TRAKTOR4\x00\x01"sv));
  const Bytes traktor_too = id3_frame("PRIV", id3_bytes("TRAKTOR4\x00\x02"sv));
  const Bytes gain = id3_frame("TXXX", id3_bytes("\x00REPLAYGAIN_TRACK_GAIN\x00-6 dB"sv));
  const Bytes source_tag = id3_tag({title, markers, comment, traktor, traktor_too, overview, gain});

  // The warnings and notes are compared as whole lists, so their wording, number and order are all
  // part of the expectation.
  struct Case {
    std::string name;
    Bytes source;
    Bytes output;
    bool neutralize;
    CheckStatus status;
    std::vector<std::string> warnings;
    std::vector<std::string> notes;
  };
  const std::vector<std::string> overview_note = {
      "Removed stale Serato overview (it pictured the track at its old level)"};
  // In the last row the source has ARTIST twice and the output once, as "A;B". One source value is
  // therefore reported as changed and the other as missing. COMMENT counts as missing although
  // DESCRIPTION carries the same text. Tags added to the output, such as ENCODER, raise nothing.
  const Case cases[] = {
      {"every frame kept but the overview",
       mpeg_with(source_tag),
       mpeg_with(id3_tag({title, markers, comment, traktor, traktor_too, gain}, 40)),
       false,
       CheckStatus::Passed,
       {},
       overview_note},
      {"a cue frame stripped",
       mpeg_with(source_tag),
       mpeg_with(id3_tag({title, comment, traktor, traktor_too, gain})),
       false,
       CheckStatus::Failed,
       {"Tag missing from the output: GEOB \"Serato Markers2\""},
       overview_note},
      {"a comment changed",
       mpeg_with(source_tag),
       mpeg_with(id3_tag({title, markers, changed_comment, traktor, traktor_too, gain})),
       false,
       CheckStatus::Failed,
       {"Tag changed in the output: COMM \"eng/\""},
       overview_note},
      {"one of two frames of the same name lost",
       mpeg_with(source_tag),
       mpeg_with(id3_tag({title, markers, comment, traktor_too, gain})),
       false,
       CheckStatus::Failed,
       {"Tag missing from the output: PRIV \"TRAKTOR4\""},
       overview_note},
      {"the overview left in",
       mpeg_with(source_tag),
       mpeg_with(id3_tag({title, markers, comment, traktor, traktor_too, overview, gain})),
       false,
       CheckStatus::PassedWithWarnings,
       {"Stale tag left in the output: GEOB \"Serato Overview\""},
       {}},
      {"ReplayGain removed while neutralising",
       mpeg_with(source_tag),
       mpeg_with(id3_tag({title, markers, comment, traktor, traktor_too})),
       true,
       CheckStatus::Passed,
       {},
       {overview_note[0], "Removed stale ReplayGain tags (TXXX \"REPLAYGAIN_TRACK_GAIN\")"}},
      {"ReplayGain lost without neutralising",
       mpeg_with(source_tag),
       mpeg_with(id3_tag({title, markers, comment, traktor, traktor_too})),
       false,
       CheckStatus::Failed,
       {"Tag missing from the output: TXXX \"REPLAYGAIN_TRACK_GAIN\""},
       overview_note},
      {"an output tag that cannot be walked",
       mpeg_with(source_tag),
       mpeg_with(id3_tag({title, id3_bytes("\x00\x00junk"sv)})),
       false,
       CheckStatus::Failed,
       {"Output tags could not be read item by item (ID3v2 tag: its frame sizes do not lead from "
        "frame to frame to the padding)"},
       {}},
      {"FLAC comments kept",
       flac_with_blocks({vorbis_comment_block({"ARTIST=A", "ARTIST=B"})}),
       flac_with_blocks({vorbis_comment_block({"ARTIST=A", "ARTIST=B", "ENCODER=x"})}),
       false,
       CheckStatus::Passed,
       {},
       {}},
      {"FLAC values joined and COMMENT renamed",
       flac_with_blocks({vorbis_comment_block({"ARTIST=A", "ARTIST=B", "COMMENT=warm-up"})}),
       flac_with_blocks({vorbis_comment_block({"ARTIST=A;B", "DESCRIPTION=warm-up"})}),
       false,
       CheckStatus::Failed,
       {"Tag changed in the output: ARTIST", "Tag missing from the output: ARTIST",
        "Tag missing from the output: COMMENT"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row, so the fixed file names below never meet files from an earlier
    // row.
    const TempDir dir;
    // A FLAC file built without a prefix starts with "fLaC", an ID3v2 tag with "ID3", so the first
    // byte tells them apart. Only the source is looked at, so both files of a row must be of the
    // same format.
    const bool flac = c.source.front() == std::byte{'f'};
    const fs::path source = dir / (flac ? "source.flac" : "source.mp3");
    const fs::path output = dir / (flac ? "output.flac" : "output.mp3");
    write_file(source, c.source);
    write_file(output, c.output);

    const TagSetCheck check = compare_tag_sets(source, output, c.neutralize);

    EXPECT_EQ(check.status, c.status);
    EXPECT_EQ(check.warnings, c.warnings);
    EXPECT_EQ(check.notes, c.notes);
  }
}

// Reads four bytes with the highest first: 00 00 00 20 gives 32. The caller must make sure that at
// + 4 does not pass the end, as the index is not checked.
std::size_t be32(const Bytes& bytes, std::size_t at) {
  std::size_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value = (value << 8) | std::to_integer<std::size_t>(bytes[at + i]);
  }
  return value;
}

void put_be32(Bytes& bytes, std::size_t at, std::size_t value) {
  for (std::size_t i = 0; i < 4; ++i) {
    // The shifts run 24, 16, 8, 0 and the cast keeps the low eight bits, so 30 is stored as 00 00
    // 00 1E.
    bytes[at + i] = static_cast<std::byte>(value >> (8 * (3 - i)));
  }
}

// An M4A made by FFmpeg (its moov last) with the disc item's value cut from 8 bytes to the 6
// that iTunes writes.
Bytes with_itunes_disc_item(Bytes m4a) {
  // Returns where a box starts, which is four bytes before its type name because the size comes
  // first. The name must be present at or after `from`.
  const auto find = [&](std::string_view type, std::size_t from) {
    const Bytes needle = bytes_of(type);
    const auto found = std::search(m4a.begin() + static_cast<std::ptrdiff_t>(from), m4a.end(),
                                   needle.begin(), needle.end());
    return static_cast<std::size_t>(found - m4a.begin()) - 4;  // the box's size field
  };
  // Each search starts at the enclosing box, so an equal name earlier in the file is not picked
  // up. The order of these lines follows the nesting.
  const std::size_t moov = find("moov", 0);
  const std::size_t udta = find("udta", moov);
  const std::size_t meta = find("meta", udta);
  const std::size_t ilst = find("ilst", meta);
  const std::size_t disk = find("disk", ilst);
  const std::size_t data = disk + 8;
  // 32 is 8 bytes of disk header, 16 of data header and its fields, and 8 of value. The offsets
  // cut below hold only for this layout.
  EXPECT_EQ(be32(m4a, disk), 32u) << "FFmpeg's disc item holds 8 bytes";
  // The value fills offsets 24 to 31 of the item, so this removes its last two bytes and leaves
  // the disc number and total in place.
  m4a.erase(m4a.begin() + static_cast<std::ptrdiff_t>(disk + 30),
            m4a.begin() + static_cast<std::ptrdiff_t>(disk + 32));
  // All six boxes contain the cut, so each shrinks by 2: disk from 32 to 30, data from 24 to 22.
  // Their size fields lie before the cut, so the offsets found earlier still hold. With moov last,
  // the audio data does not move either.
  for (const std::size_t box : {moov, udta, meta, ilst, disk, data}) {
    put_be32(m4a, box, be32(m4a, box) - 2);
  }
  return m4a;
}

TEST(CompareTagSets, Mp4DiscAndTrackNumbersCompareByTheirNumbers) {
  const TempDir dir;
  // The files differ only in the disc value; title and track stay the same, so any other warning
  // would be unexpected.
  const auto encode = [&](const std::string& disc, const fs::path& path) {
    run_ffmpeg({"-f", "lavfi", "-i", "sine=d=0.1", "-c:a", "aac", "-metadata", "title=Song",
                "-metadata", "track=3/12", "-metadata", "disc=" + disc, path.string()});
  };
  encode("1/2", dir / "ffmpeg.m4a");
  encode("1/3", dir / "other.m4a");
  // Derived from the first file instead of encoded anew, so the two differ in nothing but the
  // shortened item and its box sizes.
  write_file(dir / "itunes.m4a", with_itunes_disc_item(read_file(dir / "ffmpeg.m4a")));

  // The same numbers with and without the padding: equal; another total: changed.
  const TagSetCheck same = compare_tag_sets(dir / "itunes.m4a", dir / "ffmpeg.m4a", false);
  EXPECT_EQ(same.status, CheckStatus::Passed);
  EXPECT_EQ(same.warnings, std::vector<std::string>{});
  // Disc 1/2 against 1/3: only the total differs, which is enough to fail and to name the disk
  // item alone.
  const TagSetCheck other = compare_tag_sets(dir / "itunes.m4a", dir / "other.m4a", false);
  EXPECT_EQ(other.status, CheckStatus::Failed);
  EXPECT_EQ(other.warnings, std::vector<std::string>{"Tag changed in the output: disk"});
}

}  // namespace
}  // namespace lumetra::metadata
