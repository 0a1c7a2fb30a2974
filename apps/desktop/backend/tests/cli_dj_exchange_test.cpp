// lumetra-cli process with a DJ program's collection as its input and exports for DJ software,
// as a DJ runs it after preparing a set: the exports read back point at the copies with the
// source entries' cues, loops and grids, the playlists mirrored, the collection untouched. The
// audio is noise, not a steady tone, so that each copy's timing can be checked.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "dj-exchange/collection.hpp"
#include "dj-exchange/locations.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using lumetra::backend::test::CliRun;
using lumetra::backend::test::read_text;
using lumetra::backend::test::render_audio;
using lumetra::backend::test::run_cli_script;
using lumetra::backend::test::TemporaryFolder;
namespace dj = lumetra::dj;

// The scripts in the tests name this program as "$CLI", in quotes so that a path with spaces stays
// one argument.
const std::string kCli = LUMETRA_CLI_PATH;

// Every attribute of every child, in order, as one text: what must travel unchanged.
std::string children_text(const dj::Element& entry) {
  // The entry's own attributes are left out, because Location and TrackID have to differ in a
  // copy. Only direct children are read, not what they hold in turn. Track 102 gives
  // `<POSITION_MARK Name=In Type=0 Start=0.100 Num=2>`, so a reordered, dropped or reformatted
  // value changes the text.
  std::string text;
  for (const dj::Element& c : entry.children) {
    text += "<" + c.name;
    for (const dj::Attribute& a : c.attributes) {
      text += " " + a.name + "=" + a.value;
    }
    text += ">";
  }
  return text;
}

// gtest builds a new fixture for each test, so each has a folder of its own and the same file
// names (rekordbox.xml, out) can recur without clashing.
class CliDjExchangeTest : public ::testing::Test {
 protected:
  // Relative paths in the scripts are resolved in the temporary folder: "rekordbox.xml" and "out"
  // there are the files the tests write and read through home_.path().
  CliRun run(const std::string& script) {
    return run_cli_script(home_.path(), kCli, script, /*own_home=*/true);
  }

  fs::path music() const { return home_.path() / "Music"; }
  // Builds the Location value for a file under Music. Names such as "Sets #1" and "drive 100%"
  // hold characters with a meaning of their own in URLs, so a raw path would not do.
  std::string url(const std::string& relative) const { return dj::file_url(music() / relative); }

  TemporaryFolder home_{"lumetra-cli-dj"};
};

TEST_F(CliDjExchangeTest, RekordboxPlaylistInCopiesOutWithTheirCuesGridsAndPlaylists) {
  // "Sets #1/Café Night.wav" on disk (composed accent); the collection writes it decomposed,
  // as rekordbox on macOS does.
  render_audio(music() / "Sets #1" / "Caf\xC3\xA9 Night.wav",
               "anoisesrc=color=pink:amplitude=0.2:duration=5:seed=1:r=44100");
  render_audio(music() / "drive 100%.flac",
               "anoisesrc=color=pink:amplitude=0.2:duration=5:seed=2:r=44100");
  // Three entries cover a changing grid, a hot cue (Num 0), a memory cue (Num -1) and a loop with
  // an End. Track 103 has no file on disk. Peak lists 102 before 101, against the collection's
  // order, so the checks can tell which order was followed. Track 101 is also in Warmup, which the
  // run does not ask for.
  const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<DJ_PLAYLISTS Version="1.0.0">
  <PRODUCT Name="rekordbox" Version="6.8.5" Company="AlphaTheta"/>
  <COLLECTION Entries="3">
    <TRACK TrackID="101" Name="Night" Artist="A &amp; B" AverageBpm="128.00" Tonality="8A" Location=")" +
                          url("Sets #1/Cafe\xCC\x81 Night.wav") + R"(">
      <TEMPO Inizio="0.025" Bpm="128.00" Metro="4/4" Battito="1"/>
      <TEMPO Inizio="2.025" Bpm="130.00" Metro="4/4" Battito="1"/>
      <POSITION_MARK Name="Drop" Type="0" Start="1.025" Num="0" Red="40" Green="226" Blue="20"/>
      <POSITION_MARK Name="" Type="0" Start="0.500" Num="-1"/>
      <POSITION_MARK Name="Roll" Type="4" Start="3.000" End="3.469" Num="1"/>
    </TRACK>
    <TRACK TrackID="102" Name="Drive" Artist="C" Location=")" +
                          url("drive 100%.flac") + R"(">
      <POSITION_MARK Name="In" Type="0" Start="0.100" Num="2"/>
    </TRACK>
    <TRACK TrackID="103" Name="Gone" Artist="D" Location=")" +
                          url("gone.mp3") + R"("/>
  </COLLECTION>
  <PLAYLISTS>
    <NODE Type="0" Name="ROOT" Count="2">
      <NODE Name="Gigs" Type="0" Count="1">
        <NODE Name="Club" Type="0" Count="1">
          <NODE Name="Peak" Type="1" KeyType="0" Entries="3">
            <TRACK Key="102"/><TRACK Key="101"/><TRACK Key="103"/>
          </NODE>
        </NODE>
      </NODE>
      <NODE Name="Warmup" Type="1" KeyType="0" Entries="1"><TRACK Key="101"/></NODE>
    </NODE>
  </PLAYLISTS>
</DJ_PLAYLISTS>
)";
  const fs::path collection_file = home_.path() / "rekordbox.xml";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the program starts. Binary mode keeps the bytes equal to xml for the comparison after the run.
  std::ofstream(collection_file, std::ios::binary) << xml;

  // The exports without a path are read back from the --out folder below; serato=crates names a
  // folder of its own.
  const CliRun r =
      run("\"$CLI\" process rekordbox.xml --playlist Gigs/Club/Peak --target -14 --ceiling -1 "
          "--out out --export rekordbox --export traktor --export m3u8 --export serato=crates");
  // The missing track fails the batch, named with the playlist that holds it.
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find((music() / "gone.mp3").string() + ": Missing file (in playlist "
                                                         "\"Gigs/Club/Peak\")"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(read_text(collection_file), xml) << "the collection file is only read";

  const auto source = dj::read_rekordbox_xml(xml);
  ASSERT_TRUE(source);
  // The exports are written although the batch failed: the two tracks that worked are still
  // delivered.
  const auto exported = dj::read_collection_file(home_.path() / "out" / "lumetra-rekordbox.xml");
  ASSERT_TRUE(exported) << exported.error().message << "\n" << r.out;
  ASSERT_EQ(exported->tracks.size(), 2u) << r.out;
  for (const dj::CollectionTrack& copy : exported->tracks) {
    ASSERT_TRUE(copy.path) << copy.location;
    EXPECT_TRUE(fs::is_regular_file(*copy.path)) << copy.location;
    // The source of Night sits in "Sets #1", but with a collection as input the copies land
    // directly in the output folder.
    EXPECT_EQ(copy.path->parent_path(), home_.path() / "out");
    // A copy is a new track, so it may not reuse a key of the source collection, not even 103,
    // whose track was not exported.
    EXPECT_NE(copy.key, "101");
    EXPECT_NE(copy.key, "102");
    EXPECT_NE(copy.key, "103");
    // The copies' order is not assumed. The title picks the source entry: index 0 is Night, and
    // anything else is compared with index 1, Drive.
    const dj::CollectionTrack& original =
        source
            ->tracks[copy.entry.attribute("Name") && *copy.entry.attribute("Name") == "Night" ? 0
                                                                                              : 1];
    EXPECT_EQ(children_text(copy.entry), children_text(original.entry));
    EXPECT_EQ(*copy.entry.attribute("Artist"), *original.entry.attribute("Artist"));
  }
  const dj::CollectionTrack& night = *std::ranges::find_if(
      exported->tracks, [](const dj::CollectionTrack& t) { return t.title == "Night"; });
  // The source entry has no Kind, so this value comes from the exporter, while Tonality is carried
  // over from the source.
  EXPECT_EQ(*night.entry.attribute("Kind"), "WAV File");
  EXPECT_EQ(*night.entry.attribute("Tonality"), "8A");
  // Child indexes start at 0 for each name, so this is the second grid marker, the one where the
  // tempo changes to 130.
  ASSERT_NE(night.entry.child("TEMPO", 1), nullptr);
  EXPECT_EQ(*night.entry.child("TEMPO", 1)->attribute("Inizio"), "2.025");
  // The playlist keeps its folders Gigs/Club and is put under a new top folder that names the
  // target loudness given with --target.
  const dj::PlaylistNode* peak =
      dj::find_playlist(exported->root, "Lumetra -14 LUFS/Gigs/Club/Peak");
  ASSERT_NE(peak, nullptr) << read_text(home_.path() / "out" / "lumetra-rekordbox.xml");
  // Of 102, 101, 103 the missing last one drops out and the rest keep the playlist's order. A
  // playlist holds indexes into the collection's tracks, not their keys.
  ASSERT_EQ(peak->tracks.size(), 2u);
  EXPECT_EQ(exported->tracks[peak->tracks[0]].title, "Drive");
  EXPECT_EQ(exported->tracks[peak->tracks[1]].title, "Night");
  // Warmup's one track, 101, was processed as part of Peak, so a playlist for it could have been
  // written; it is absent because it was not chosen.
  EXPECT_EQ(dj::find_playlist(exported->root, "Lumetra -14 LUFS/Warmup"), nullptr)
      << "only the playlist asked for";

  // The same copies for Traktor, as M3U8 beside them and as a Serato crate.
  const auto nml = dj::read_collection_file(home_.path() / "out" / "lumetra-collection.nml");
  ASSERT_TRUE(nml) << nml.error().message;
  const dj::PlaylistNode* traktor_peak =
      dj::find_playlist(nml->root, "Lumetra -14 LUFS/Gigs/Club/Peak");
  ASSERT_NE(traktor_peak, nullptr);
  ASSERT_EQ(traktor_peak->tracks.size(), 2u);
  for (const std::size_t t : traktor_peak->tracks) {
    // This has to stop the test before the next line dereferences the path.
    ASSERT_TRUE(nml->tracks[t].path);
    EXPECT_TRUE(fs::is_regular_file(*nml->tracks[t].path)) << nml->tracks[t].location;
  }
  // The M3U8 file is named after the playlist alone, without its folders.
  const auto m3u = dj::read_collection_file(home_.path() / "out" / "Peak.m3u8");
  ASSERT_TRUE(m3u);
  ASSERT_EQ(m3u->tracks.size(), 2u);
  // Drive comes first, as in Peak, and the percent sign in its name survives writing and reading.
  // An entry without a path compares unequal, so no separate check is needed.
  EXPECT_EQ(m3u->tracks[0].path, home_.path() / "out" / "drive 100%.flac");
  // A crate's folders are part of its file name, joined with "%%". The top level here is plain
  // "Lumetra", without the target loudness.
  const auto crate =
      dj::read_collection_file(home_.path() / "crates" / "Lumetra%%Gigs%%Club%%Peak.crate");
  ASSERT_TRUE(crate) << crate.error().message << "\n" << r.out;
  ASSERT_EQ(crate->tracks.size(), 2u);
  for (const dj::CollectionTrack& t : crate->tracks) {
    EXPECT_TRUE(fs::is_regular_file(*t.path)) << t.location;
  }
}

// Cues and key describe the music and stay true for the copy. The LOUDNESS values were measured on
// the source and would be wrong once the level has been changed to -14.
TEST_F(CliDjExchangeTest, TraktorEntriesKeepTheirCuesAndLoseTheirLoudness) {
  render_audio(music() / "one.wav", "anoisesrc=color=pink:amplitude=0.2:duration=5:seed=3:r=44100");
  // The entry's LOCATION and the playlist's PRIMARYKEY are both built from this one value, so the
  // playlist refers to the entry on whatever path the temporary folder has.
  const dj::TraktorLocation place = dj::traktor_location(music() / "one.wav");
  // Positions are in milliseconds here, not seconds as in the rekordbox XML. The loop's 484 is one
  // beat at 124 BPM: 60000 / 124 = 483.9.
  const std::string nml = R"(<?xml version="1.0" encoding="UTF-8" standalone="no" ?>
<NML VERSION="19"><HEAD COMPANY="www.native-instruments.com" PROGRAM="Traktor"></HEAD>
<COLLECTION ENTRIES="1">
<ENTRY TITLE="One" ARTIST="E"><LOCATION DIR=")" +
                          place.dir +
                          R"(" FILE="one.wav" VOLUME=""></LOCATION>
<INFO BITRATE="1411200" KEY="8A"></INFO><TEMPO BPM="124.000000"></TEMPO>
<LOUDNESS PEAK_DB="-3" PERCEIVED_DB="-12" ANALYZED_DB="-12"></LOUDNESS><MUSICAL_KEY VALUE="21"></MUSICAL_KEY>
<CUE_V2 NAME="Beat" TYPE="4" START="12.500000" LEN="0.000000" HOTCUE="-1"></CUE_V2>
<CUE_V2 NAME="Loop" TYPE="5" START="1500.000000" LEN="484.000000" HOTCUE="0"></CUE_V2>
</ENTRY></COLLECTION>
<PLAYLISTS><NODE TYPE="FOLDER" NAME="$ROOT"><SUBNODES COUNT="1">
<NODE TYPE="PLAYLIST" NAME="Set"><PLAYLIST ENTRIES="1" TYPE="LIST"><ENTRY><PRIMARYKEY TYPE="TRACK" KEY=")" +
                          dj::traktor_key(place) + R"("></PRIMARYKEY></ENTRY></PLAYLIST></NODE>
</SUBNODES></NODE></PLAYLISTS></NML>
)";
  std::ofstream(home_.path() / "collection.nml", std::ios::binary) << nml;
  // The path given for traktor is a file and replaces the default name lumetra-collection.nml.
  const CliRun r =
      run("\"$CLI\" process collection.nml --target -14 --ceiling -1 --out out "
          "--export traktor=out/for-traktor.nml");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(read_text(home_.path() / "collection.nml"), nml);
  const auto exported = dj::read_collection_file(home_.path() / "out" / "for-traktor.nml");
  ASSERT_TRUE(exported) << exported.error().message;
  ASSERT_EQ(exported->tracks.size(), 1u);
  const dj::Element& entry = exported->tracks[0].entry;
  EXPECT_EQ(exported->tracks[0].path, home_.path() / "out" / "one.wav");
  EXPECT_EQ(entry.child("LOUDNESS", 0), nullptr);
  // Cues are found by position, so the grid marker has to stay before the loop. The values are
  // compared as text: six decimals have to come back as six decimals.
  ASSERT_NE(entry.child("CUE_V2", 1), nullptr);
  EXPECT_EQ(*entry.child("CUE_V2", 0)->attribute("START"), "12.500000");
  EXPECT_EQ(*entry.child("CUE_V2", 1)->attribute("START"), "1500.000000");
  EXPECT_EQ(*entry.child("CUE_V2", 1)->attribute("LEN"), "484.000000");
  EXPECT_EQ(*entry.child("MUSICAL_KEY", 0)->attribute("VALUE"), "21");
  // The source's $ROOT node is not part of the path; Set sits directly below the new top folder.
  const dj::PlaylistNode* set = dj::find_playlist(exported->root, "Lumetra -14 LUFS/Set");
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->tracks, (std::vector<std::size_t>{0}));
}

// A copy whose audio starts later than its source's (an encoder adding 441 frames it does not
// declare, stood in for by a script around the real ffmpeg) is kept with its timing check
// failed; its cue and grid positions are moved by the measured 10 ms, so they still land on the
// same beat.
TEST_F(CliDjExchangeTest, ACopyOffItsSourcesTimelineHasItsPositionsMoved) {
  render_audio(music() / "late.flac",
               "anoisesrc=color=pink:amplitude=0.2:duration=5:seed=6:r=44100");
  const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<DJ_PLAYLISTS Version="1.0.0">
  <COLLECTION Entries="1">
    <TRACK TrackID="1" Name="Late" Location=")" +
                          url("late.flac") + R"(">
      <TEMPO Inizio="0.025" Bpm="128.00" Metro="4/4" Battito="1"/>
      <POSITION_MARK Name="Drop" Type="0" Start="1.025" Num="0"/>
      <POSITION_MARK Name="Roll" Type="4" Start="2.500" End="3.000" Num="1"/>
    </TRACK>
  </COLLECTION>
</DJ_PLAYLISTS>
)";
  std::ofstream(home_.path() / "rekordbox.xml", std::ios::binary) << xml;
  // 5 s are 220500 frames: 441 more at the start, the same length.
  std::ofstream(home_.path() / "ffmpeg")
      << "#!/bin/bash\nargs=(\"$@\"); last=\"${args[-1]}\"; unset 'args[-1]'\n"
         "case \"$last\" in file:*) exec ffmpeg \"${args[@]}\" "
         "-af adelay=441S:all=1,atrim=end_sample=220500 \"$last\";; esac\nexec ffmpeg \"$@\"\n";
  // A file made by ofstream is not executable, and the program could not start the script without
  // this.
  fs::permissions(home_.path() / "ffmpeg", fs::perms::owner_all);

  // The variable is set for this one command, with an absolute path taken from the script's
  // working directory.
  const CliRun r =
      run("LUMETRA_FFMPEG_PATH=\"$PWD/ffmpeg\" \"$CLI\" process rekordbox.xml --target -14 "
          "--ceiling -1 --out out --export rekordbox --report report.json");
  EXPECT_EQ(r.exit_code, 1) << "the failed timing check fails the batch\n" << r.out << r.err;
  const auto report = nlohmann::json::parse(read_text(home_.path() / "report.json"));
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0]["verification"]["timingAlignment"], "Failed") << report.dump(2);
  // 441 frames at 44100 Hz are 0.010 s, the amount by which the positions below differ from the
  // source.
  EXPECT_EQ(report[0]["verification"]["alignmentOffsetFrames"], 441);

  const auto exported = dj::read_collection_file(home_.path() / "out" / "lumetra-rekordbox.xml");
  ASSERT_TRUE(exported) << exported.error().message;
  ASSERT_EQ(exported->tracks.size(), 1u) << r.out;
  const dj::Element& entry = exported->tracks[0].entry;
  // 0.025 + 0.010 = 0.035. The loop's Start and End both move, from 2.500 and 3.000 to 2.510 and
  // 3.010, so it stays 0.5 s long. Bpm is a rate, not a position, and keeps its text.
  EXPECT_EQ(*entry.child("TEMPO")->attribute("Inizio"), "0.035");
  EXPECT_EQ(*entry.child("POSITION_MARK", 0)->attribute("Start"), "1.035");
  EXPECT_EQ(*entry.child("POSITION_MARK", 1)->attribute("Start"), "2.510");
  EXPECT_EQ(*entry.child("POSITION_MARK", 1)->attribute("End"), "3.010");
  EXPECT_EQ(*entry.child("TEMPO")->attribute("Bpm"), "128.00");
}

// Folders given keep their structure in the copies by default, and become the playlists.
TEST_F(CliDjExchangeTest, PlainFoldersExportTheirFoldersAsPlaylists) {
  render_audio(music() / "House" / "a.wav",
               "anoisesrc=color=pink:amplitude=0.2:duration=4:seed=4:r=44100");
  render_audio(music() / "House" / "Deep" / "b.wav",
               "anoisesrc=color=pink:amplitude=0.2:duration=4:seed=5:r=44100");
  const CliRun r =
      run("\"$CLI\" process Music --target -14 --ceiling -1 --out out "
          "--export rekordbox --export m3u8");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto exported = dj::read_collection_file(home_.path() / "out" / "lumetra-rekordbox.xml");
  ASSERT_TRUE(exported);
  ASSERT_EQ(exported->tracks.size(), 2u);
  // House holds a file and a subfolder, so it becomes a folder with a playlist of the same name
  // for its own tracks. Deep has no subfolders and is a playlist itself.
  const dj::PlaylistNode* house =
      dj::find_playlist(exported->root, "Lumetra -14 LUFS/Music/House/House");
  const dj::PlaylistNode* deep =
      dj::find_playlist(exported->root, "Lumetra -14 LUFS/Music/House/Deep");
  ASSERT_NE(house, nullptr) << read_text(home_.path() / "out" / "lumetra-rekordbox.xml");
  ASSERT_NE(deep, nullptr);
  // The copies keep the structure below Music but not the name Music, which appears in the
  // playlist path. at() throws on an empty playlist, so the test fails rather than reading past
  // the end.
  EXPECT_EQ(exported->tracks[house->tracks.at(0)].path, home_.path() / "out" / "House" / "a.wav");
  EXPECT_EQ(exported->tracks[deep->tracks.at(0)].path,
            home_.path() / "out" / "House" / "Deep" / "b.wav");
  // With no playlist in the input, one more list holds the tracks of the whole batch.
  const auto batch = dj::read_collection_file(home_.path() / "out" / "lumetra-batch.m3u8");
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->tracks.size(), 2u);
}

// Two kinds of failure are told apart: a collection that cannot be read gives exit code 1 with the
// reason on standard output, and arguments that cannot be met give exit code 2 with the reason on
// standard error.
TEST_F(CliDjExchangeTest, BrokenCollectionsAndUnknownPlaylistsSayWhy) {
  // Neither element is closed, so the parser reaches the end of the file inside A.
  std::ofstream(home_.path() / "broken.xml") << "<?xml version=\"1.0\"?>\n<DJ_PLAYLISTS>\n<A>\n";
  const CliRun broken =
      run("\"$CLI\" process broken.xml --target -14 --ceiling -1 --out out --export rekordbox");
  EXPECT_EQ(broken.exit_code, 1);
  // The text stops before the number, so the test does not depend on which line the parser
  // reports.
  EXPECT_NE(broken.out.find("broken.xml: Not a valid rekordbox XML file: line "), std::string::npos)
      << broken.out << broken.err;

  // x.wav is not created. The cases still expect exit code 2, so the arguments have to be refused
  // before a missing track could fail the batch with 1. The playlist takes its name, "set", from
  // the file.
  std::ofstream(home_.path() / "set.m3u8") << "#EXTM3U\nx.wav\n";
  const struct {
    const char* args;
    const char* message;
  } cases[] = {
      {"set.m3u8 --playlist Nope",
       "no playlist \"Nope\" in the collections given (they hold \"set\")"},
      {"set.m3u8 --export virtualdj", "--export is rekordbox, traktor, m3u8 or serato"},
      {"set.m3u8 --export m3u8=", "--export m3u8= needs a path"},
      {"Music --playlist Set", "--playlist needs a collection or playlist file"},
  };
  for (const auto& c : cases) {
    // The arguments are added without quotes so that the shell splits them into words.
    const CliRun r =
        run(std::string("\"$CLI\" process --target -14 --ceiling -1 --out o ") + c.args);
    EXPECT_EQ(r.exit_code, 2) << c.args;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
  }
}

}  // namespace
