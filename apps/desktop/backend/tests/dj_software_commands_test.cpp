// The window's export for DJ software, on a real file: the collection a track came from is read
// again for its entry, and one that moved since the import costs its tracks their cues, with a
// warning, not the whole export.
#include "backend/dj_software_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "dj-exchange/collection.hpp"
#include "dj-exchange/locations.hpp"
#include "media-io/probe.hpp"
#include "test_support.hpp"

namespace lumetra::backend {
namespace {

namespace fs = std::filesystem;

// Exports the same track twice, before and after its collection is renamed. The first export
// proves that the cue does travel, so its absence from the second can only come from the move.
TEST(DjSoftwareExport, AMovedCollectionCostsItsTracksTheirCuesNotTheExport) {
  const test::TemporaryFolder home{"lumetra-dj-export"};
  // Two seconds of noise leave room for the cue, which sits at 1.000 seconds.
  const fs::path source = test::render_audio(home.path() / "music" / "a.wav",
                                             "anoisesrc=color=pink:amplitude=0.2:duration=2");
  const fs::path copy = home.path() / "out" / "a.wav";
  fs::create_directories(copy.parent_path());
  // The copy plays the part of the converted output: the collection lists the source, while the
  // export must point at this path.
  fs::copy_file(source, copy);
  const fs::path collection = home.path() / "rekordbox.xml";
  std::ofstream(collection)
      << R"(<?xml version="1.0" encoding="UTF-8"?>
<DJ_PLAYLISTS Version="1.0.0"><COLLECTION Entries="1">
<TRACK TrackID="5" Name="A" Location=")" +
             dj::file_url(source) +
             R"("><POSITION_MARK Name="Drop" Type="0" Start="1.000" Num="0"/></TRACK>
</COLLECTION><PLAYLISTS><NODE Type="0" Name="ROOT" Count="1">
<NODE Name="Set" Type="1" KeyType="0" Entries="1"><TRACK Key="5"/></NODE></NODE></PLAYLISTS>
</DJ_PLAYLISTS>)";

  DjExportTrack track;
  track.source = media::probe_file(source).value();
  track.output_path = copy.native();
  track.verification.timing_alignment = core::CheckStatus::Passed;
  track.collection_file = collection.native();
  track.playlists = {"Set"};
  const ExportRequest request{dj::CollectionKind::Rekordbox, home.path() / "one.xml"};

  // The span presents the single track as a list of one. The target of -9.0 reappears in the name
  // of the playlist folder, "Lumetra -9 LUFS", checked below.
  const auto carried = export_tracks(request, std::span(&track, 1), home.path(), -9.0, {});
  ASSERT_TRUE(carried) << carried.error();
  EXPECT_TRUE(carried->warnings.empty());
  // The export is read back with the collection reader, so the checks do not depend on the layout
  // of the XML text.
  const auto first = dj::read_collection_file(home.path() / "one.xml");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->tracks.size(), 1u);
  EXPECT_NE(first->tracks[0].entry.child("POSITION_MARK"), nullptr) << "the entry's cue travels";
  EXPECT_NE(dj::find_playlist(first->root, "Lumetra -9 LUFS/Set"), nullptr);

  // The track still names rekordbox.xml, so reading it again fails although its content lives on
  // under another name.
  fs::rename(collection, home.path() / "moved.xml");
  const ExportRequest again{dj::CollectionKind::Rekordbox, home.path() / "two.xml"};
  const auto plain = export_tracks(again, std::span(&track, 1), home.path(), -9.0, {});
  ASSERT_TRUE(plain) << plain.error();
  // One warning names the file that could not be read and says what it cost; the export itself
  // still succeeds.
  ASSERT_EQ(plain->warnings.size(), 1u);
  EXPECT_TRUE(plain->warnings[0].starts_with(collection.native() + ": Cannot read the file"))
      << plain->warnings[0];
  EXPECT_TRUE(plain->warnings[0].ends_with("its tracks are exported without their cues"));
  const auto second = dj::read_collection_file(home.path() / "two.xml");
  ASSERT_TRUE(second);
  ASSERT_EQ(second->tracks.size(), 1u) << "the copy is still exported";
  EXPECT_EQ(second->tracks[0].path, copy);
  EXPECT_EQ(second->tracks[0].entry.child("POSITION_MARK"), nullptr);
}

}  // namespace
}  // namespace lumetra::backend
