/*
 * Starts from one fully filled summary, changes a copy of it and checks the verdict that
 * compare_metadata gives for the pair. A table drives the first test: its rows cover text,
 * numbers, cover art and the replay gain flag, and one loop runs them all. The second test thins
 * out the source side instead, to show that a field counts only when the source has it.
 */
#include <gtest/gtest.h>

#include <string>

#include "audio-core/records.hpp"
#include "metadata/metadata.hpp"

namespace lumetra::metadata {
namespace {

using core::CheckStatus;
using core::MetadataSummary;

// 64 characters is the length of a SHA-256 digest in hex. The two values differ so that a swap or
// a loss shows up.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

// Sets each field that the table changes. A field left unset here would not take part in the
// comparison, so its row could no longer show a loss.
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
  s.artwork_hash = kHashA + ";" + kHashB;
  s.has_existing_replay_gain = true;
  return s;
}

TEST(CompareMetadata, WeighsEachLostOrChangedField) {
  struct Case {
    std::string name;
    void (*change_output)(MetadataSummary&);
    CheckStatus expected;
    bool neutralize_replaygain = false;
  };
  // A changed title, artist or album fails, and the match is exact: a different case or a trailing
  // space is enough. Other losses only warn. For bpm, 128.004 is 0.004 away from 128.0 and passes,
  // while 128.02 is 0.02 away and warns.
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
         // The lost genre alone would warn and the lost title alone would fail, so this row shows
         // that the worse verdict wins.
         s.genre.reset();
         s.title.reset();
       },
       CheckStatus::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MetadataSummary output = tagged();
    c.change_output(output);
    // The source is built anew, so the row's change is the sole difference between the two sides.
    EXPECT_EQ(compare_metadata(tagged(), output, c.neutralize_replaygain), c.expected);
  }
}

TEST(CompareMetadata, OnlyFieldsTheSourceHasTakePart) {
  const MetadataSummary empty;
  // Fields that only the output has are not counted as changes.
  EXPECT_EQ(compare_metadata(empty, tagged(), false), CheckStatus::Passed);
  EXPECT_EQ(compare_metadata(empty, empty, false), CheckStatus::Passed);

  // A source with cover art but no digest cannot be matched.
  MetadataSummary source;
  source.has_cover_art = true;
  EXPECT_EQ(compare_metadata(source, tagged(), false), CheckStatus::PassedWithWarnings);
}

}  // namespace
}  // namespace lumetra::metadata
