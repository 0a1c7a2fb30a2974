/*
 * Tests the readers and writers of the four playlist and collection formats, mostly by round trip:
 * a text is read, export tracks are made from its tracks, written out and read again, and the
 * result is compared with the source. Two XML samples supply the rekordbox and Traktor cases,
 * while the M3U and Serato tests build their own lists. The last two tests go through real files
 * in a temporary folder, to check error messages and that reading leaves a file unchanged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>

#include "dj-exchange/collection.hpp"
#include "dj-exchange/exports.hpp"
#include "dj-exchange/locations.hpp"
#include "test-support/temporary_folder.hpp"

namespace lumetra::dj {
namespace {

namespace fs = std::filesystem;

// In the shape rekordbox writes its exports: a beat grid with two tempo changes, hot cues,
// memory cues and a loop; a Location with a space, "#" and an accent; nested folders; one
// playlist keyed by Location.
const std::string kRekordbox = R"(<?xml version="1.0" encoding="UTF-8"?>
<DJ_PLAYLISTS Version="1.0.0">
  <PRODUCT Name="rekordbox" Version="6.8.5" Company="AlphaTheta"/>
  <COLLECTION Entries="3">
    <TRACK TrackID="40012" Name="Night Drive" Artist="A &amp; B" Album="" Genre="Techno" Kind="MP3 File" Size="9000000" TotalTime="372" AverageBpm="128.00" DateAdded="2025-04-01" BitRate="320" SampleRate="44100" Comments="peak &lt;time&gt;" Rating="255" Location="file://localhost/Users/me/Music/Sets%20%231/Caf%C3%A9%20Night.mp3" Tonality="8A">
      <TEMPO Inizio="0.025" Bpm="128.00" Metro="4/4" Battito="1"/>
      <TEMPO Inizio="180.025" Bpm="130.00" Metro="4/4" Battito="1"/>
      <POSITION_MARK Name="Drop" Type="0" Start="60.025" Num="0" Red="40" Green="226" Blue="20"/>
      <POSITION_MARK Name="" Type="0" Start="30.025" Num="-1"/>
      <POSITION_MARK Name="Loop" Type="4" Start="90.025" End="97.525" Num="1" Red="255" Green="140" Blue="0"/>
    </TRACK>
    <TRACK TrackID="40013" Name="Warm" Artist="C" Kind="WAV File" Location="file://localhost/Users/me/Music/warm.wav">
      <TEMPO Inizio="0.100" Bpm="122.00" Metro="4/4" Battito="1"/>
    </TRACK>
    <TRACK TrackID="7" Name="PC" Artist="D" Location="file://localhost/C:/Music/pc.mp3"/>
  </COLLECTION>
  <PLAYLISTS>
    <NODE Type="0" Name="ROOT" Count="2">
      <NODE Name="Gigs" Type="0" Count="1">
        <NODE Name="Club" Type="0" Count="1">
          <NODE Name="Peak Time" Type="1" KeyType="0" Entries="2">
            <TRACK Key="40013"/>
            <TRACK Key="40012"/>
          </NODE>
        </NODE>
      </NODE>
      <NODE Name="By Path" Type="1" KeyType="1" Entries="2">
        <TRACK Key="file://localhost/Users/me/Music/Sets%20%231/Caf%C3%A9%20Night.mp3"/>
        <TRACK Key="file://localhost/C:/Music/pc.mp3"/>
      </NODE>
    </NODE>
  </PLAYLISTS>
</DJ_PLAYLISTS>
)";

// Holds one full entry with a LOUDNESS that the export must drop and cues in milliseconds, and one
// entry on a Windows volume that has no local path. The playlist names both by volume, dir and
// file joined.
const std::string kTraktor = R"(<?xml version="1.0" encoding="UTF-8" standalone="no" ?>
<NML VERSION="19"><HEAD COMPANY="www.native-instruments.com" PROGRAM="Traktor"></HEAD>
<MUSICFOLDERS></MUSICFOLDERS>
<COLLECTION ENTRIES="2">
<ENTRY MODIFIED_DATE="2025/4/1" TITLE="Night Drive" ARTIST="A &amp; B"><LOCATION DIR="/:Users/:me/:Music/:" FILE="night drive.mp3" VOLUME="Macintosh HD" VOLUMEID="Macintosh HD"></LOCATION>
<INFO BITRATE="320000" GENRE="Techno" KEY="8A" PLAYTIME="372"></INFO>
<TEMPO BPM="128.000000" BPM_QUALITY="100.000000"></TEMPO>
<LOUDNESS PEAK_DB="-0.2" PERCEIVED_DB="-1.5" ANALYZED_DB="-1.5"></LOUDNESS>
<MUSICAL_KEY VALUE="21"></MUSICAL_KEY>
<CUE_V2 NAME="AutoGrid" DISPL_ORDER="0" TYPE="4" START="25.123000" LEN="0.000000" REPEATS="-1" HOTCUE="0"></CUE_V2>
<CUE_V2 NAME="Drop" DISPL_ORDER="0" TYPE="0" START="60025.000000" LEN="0.000000" REPEATS="-1" HOTCUE="1"></CUE_V2>
<CUE_V2 NAME="Loop" DISPL_ORDER="0" TYPE="5" START="90025.000000" LEN="7500.000000" REPEATS="-1" HOTCUE="2"></CUE_V2>
</ENTRY>
<ENTRY TITLE="Other" ARTIST="E"><LOCATION DIR="/:Music/:" FILE="x.mp3" VOLUME="C:"></LOCATION></ENTRY>
</COLLECTION>
<PLAYLISTS><NODE TYPE="FOLDER" NAME="$ROOT"><SUBNODES COUNT="1">
<NODE TYPE="FOLDER" NAME="Gigs"><SUBNODES COUNT="1">
<NODE TYPE="PLAYLIST" NAME="Friday"><PLAYLIST ENTRIES="2" TYPE="LIST" UUID="0f0e">
<ENTRY><PRIMARYKEY TYPE="TRACK" KEY="Macintosh HD/:Users/:me/:Music/:night drive.mp3"></PRIMARYKEY></ENTRY>
<ENTRY><PRIMARYKEY TYPE="TRACK" KEY="C:/:Music/:x.mp3"></PRIMARYKEY></ENTRY>
</PLAYLIST></NODE></SUBNODES></NODE>
</SUBNODES></NODE></PLAYLISTS></NML>
)";

// The child, or a test failure naming what is missing.
const Element& child(const Element& element, std::string_view name, std::size_t nth = 0) {
  if (const Element* found = element.child(name, nth)) {
    return *found;
  }
  // ADD_FAILURE records the failure but does not leave the function, so something must still be
  // returned. The empty element is static because the caller gets a reference.
  ADD_FAILURE() << "no " << name << " " << nth << " in " << element.name;
  static const Element none;
  return none;
}

// The pointers lead into `element`, which must outlive the result.
std::vector<const Element*> children_named(const Element& element, std::string_view name) {
  std::vector<const Element*> out;
  for (const Element& c : element.children) {
    if (c.name == name) {
      out.push_back(&c);
    }
  }
  return out;
}

// The marker keeps a missing attribute apart from one that is present but empty.
std::string attribute(const Element& element, std::string_view name) {
  const std::string* value = element.attribute(name);
  return value ? *value : "<none>";
}

std::vector<std::string> names(const PlaylistNode& node) {
  std::vector<std::string> out;
  for (const PlaylistNode& c : node.children) {
    out.push_back(c.name);
  }
  return out;
}

// Keeps a pointer to the source track, so the collection it came from must outlive the copy. The
// duration of 371.6 rounds to 372, the TotalTime and PLAYTIME of the samples.
ExportTrack copy_of(const CollectionTrack& source, const fs::path& output) {
  ExportTrack track;
  track.source = &source;
  track.output = output;
  track.artist = source.artist;
  track.title = source.title;
  track.duration_seconds = 371.6;
  track.size_bytes = 12345;
  track.sample_rate = 44100;
  track.bit_rate_kbps = 320;
  return track;
}

TEST(RekordboxXml, ReadsTracksCuesAndNestedPlaylists) {
  const auto collection = read_rekordbox_xml(kRekordbox);
  ASSERT_TRUE(collection) << collection.error().message;
  ASSERT_EQ(collection->tracks.size(), 3u);
  const CollectionTrack& night = collection->tracks[0];
  EXPECT_EQ(night.key, "40012");
  EXPECT_EQ(night.artist, "A & B");
  // The URL's %20, %23 and %C3%A9 come back as a space, "#" and the two UTF-8 bytes of the
  // accented letter.
  EXPECT_EQ(night.path, fs::path("/Users/me/Music/Sets #1/Caf\xC3\xA9 Night.mp3"));
  EXPECT_EQ(children_named(night.entry, "TEMPO").size(), 2u);
  EXPECT_EQ(children_named(night.entry, "POSITION_MARK").size(), 3u);
  EXPECT_EQ(collection->tracks[2].path, std::nullopt);  // a Windows drive

  // The ROOT node itself is not part of the tree, so its two children stand at the top.
  EXPECT_EQ(names(collection->root), (std::vector<std::string>{"Gigs", "By Path"}));
  const PlaylistNode* peak = find_playlist(collection->root, "Gigs/Club/Peak Time");
  ASSERT_NE(peak, nullptr);
  EXPECT_FALSE(peak->folder);
  // Indexes into tracks, not ids: the playlist names 40013 and then 40012, which are the second
  // and the first track.
  EXPECT_EQ(peak->tracks, (std::vector<std::size_t>{1, 0}));
  const PlaylistNode* by_path = find_playlist(collection->root, "By Path");
  ASSERT_NE(by_path, nullptr);
  // This playlist is keyed by location. The second member has no local path and is matched by the
  // text of its URL, so no fourth track is added.
  EXPECT_EQ(by_path->tracks, (std::vector<std::size_t>{0, 2}));
  // A path must name each folder on the way; this one leaves out "Club".
  EXPECT_EQ(find_playlist(collection->root, "Gigs/Peak Time"), nullptr);
  EXPECT_EQ(tracks_below(*find_playlist(collection->root, "Gigs")),
            (std::vector<std::size_t>{1, 0}));
  // Peak Time gives 1 and 0, By Path gives 0 and 2; the repeated 0 is kept once, at its first
  // place.
  EXPECT_EQ(tracks_below(collection->root), (std::vector<std::size_t>{1, 0, 2}));
}

TEST(RekordboxXml, ExportPointsAtTheCopiesWithTheSourcesCuesAndNewIds) {
  const auto source = read_rekordbox_xml(kRekordbox);
  ASSERT_TRUE(source);
  const std::vector<ExportTrack> tracks = {
      copy_of(source->tracks[0], "/out/Sets #1/Caf\xC3\xA9 Night (processed).mp3"),
      copy_of(source->tracks[1], "/out/warm (processed).wav"),
  };
  // The source's playlists, pointed at the export's tracks.
  PlaylistNode playlists{"", true, {}, {}};
  // The numbers are positions in `tracks` above. The Windows track is not exported, so By Path has
  // one member left.
  playlists.children.push_back(
      {"Gigs", true, {{"Club", true, {{"Peak Time", false, {}, {1, 0}}}, {}}}, {}});
  playlists.children.push_back({"By Path", false, {}, {0}});

  const std::uint64_t first = first_unused_track_id(*source);
  // The highest id in the sample is 40013; the 7 of the last track does not matter.
  EXPECT_EQ(first, 40014u);
  const std::string text = write_rekordbox_xml(tracks, playlists, "Lumetra -9 LUFS", first);
  // Checks the export through the reader, which also shows that the text is well formed.
  const auto back = read_rekordbox_xml(text);
  ASSERT_TRUE(back) << back.error().message << "\n" << text;
  ASSERT_EQ(back->tracks.size(), 2u);

  std::set<std::string> source_ids;
  for (const CollectionTrack& t : source->tracks) {
    source_ids.insert(t.key);
  }
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const CollectionTrack& copy = back->tracks[i];
    const CollectionTrack& original = *tracks[i].source;
    // With the first id at 40014 the copies get 40014 and 40015, which the source does not use.
    EXPECT_FALSE(source_ids.contains(copy.key)) << copy.key;
    EXPECT_EQ(copy.path, tracks[i].output);
    EXPECT_EQ(attribute(copy.entry, "Size"), "12345");
    // 371.6 seconds, rounded to the nearest.
    EXPECT_EQ(attribute(copy.entry, "TotalTime"), "372");
    EXPECT_EQ(attribute(copy.entry, "Artist"), attribute(original.entry, "Artist"));
    EXPECT_EQ(attribute(copy.entry, "Tonality"), attribute(original.entry, "Tonality"));
    EXPECT_EQ(attribute(copy.entry, "Comments"), attribute(original.entry, "Comments"));
    // Every grid, cue and loop position as the source has it, attribute for attribute.
    ASSERT_EQ(copy.entry.children.size(), original.entry.children.size());
    // The copies have no shift, so positions must match as text, down to their number of decimals.
    // The order of children and attributes is compared too.
    for (std::size_t c = 0; c < copy.entry.children.size(); ++c) {
      const Element& a = copy.entry.children[c];
      const Element& b = original.entry.children[c];
      EXPECT_EQ(a.name, b.name);
      ASSERT_EQ(a.attributes.size(), b.attributes.size());
      for (std::size_t n = 0; n < a.attributes.size(); ++n) {
        EXPECT_EQ(a.attributes[n].name, b.attributes[n].name);
        EXPECT_EQ(a.attributes[n].value, b.attributes[n].value);
      }
    }
  }
  // Derived from the copy's .wav extension, not taken over from the source.
  EXPECT_EQ(attribute(back->tracks[1].entry, "Kind"), "WAV File");

  // The playlists mirrored, in order, under one folder for the batch.
  EXPECT_EQ(names(back->root), (std::vector<std::string>{"Lumetra -9 LUFS"}));
  const PlaylistNode* peak = find_playlist(back->root, "Lumetra -9 LUFS/Gigs/Club/Peak Time");
  ASSERT_NE(peak, nullptr);
  // The member ids written as 40015 and 40014 lead back to the same indexes and order.
  EXPECT_EQ(peak->tracks, (std::vector<std::size_t>{1, 0}));
  const PlaylistNode* by_path = find_playlist(back->root, "Lumetra -9 LUFS/By Path");
  ASSERT_NE(by_path, nullptr);
  EXPECT_EQ(by_path->tracks, (std::vector<std::size_t>{0}));
  // Written as rekordbox writes Locations: the awkward characters encoded.
  EXPECT_NE(text.find("Location=\"file://localhost/out/Sets%20%231/Caf%C3%A9%20Night%20"
                      "%28processed%29.mp3\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Artist=\"A &amp; B\""), std::string::npos);
}

TEST(RekordboxXml, ACopyThatStartsLaterHasItsPositionsMoved) {
  const auto source = read_rekordbox_xml(kRekordbox);
  ASSERT_TRUE(source);
  ExportTrack track = copy_of(source->tracks[0], "/out/a.mp3");
  // 1105 samples at 44100 per second are 0.025057 seconds.
  track.shift_seconds = 1105.0 / 44100.0;  // 25.057 ms late
  const auto back =
      read_rekordbox_xml(write_rekordbox_xml({&track, 1}, PlaylistNode{}, "Batch", 1));
  ASSERT_TRUE(back);
  const Element& entry = back->tracks[0].entry;
  // 180.025 + 0.025057 is 180.050057, written with the three decimals the source had.
  EXPECT_EQ(attribute(child(entry, "TEMPO", 1), "Inizio"), "180.050");
  EXPECT_EQ(attribute(child(entry, "POSITION_MARK", 0), "Start"), "60.050");
  // The third mark is the loop; its end must move along with its start, or its length would
  // change.
  EXPECT_EQ(attribute(child(entry, "POSITION_MARK", 2), "End"), "97.550");
  // Of a TEMPO element just the position moves, not the tempo.
  EXPECT_EQ(attribute(child(entry, "TEMPO", 0), "Bpm"), "128.00");
}

TEST(TraktorNml, ExportKeepsCuesGridAndKeyDropsLoudnessAndMirrorsPlaylists) {
  const auto source = read_traktor_nml(kTraktor);
  ASSERT_TRUE(source) << source.error().message;
  ASSERT_EQ(source->tracks.size(), 2u);
  EXPECT_EQ(source->tracks[0].path, fs::path("/Users/me/Music/night drive.mp3"));
  // The volume is "C:", so there is no path on this machine, yet the track keeps its place in the
  // collection.
  EXPECT_EQ(source->tracks[1].path, std::nullopt);
  const PlaylistNode* friday = find_playlist(source->root, "Gigs/Friday");
  ASSERT_NE(friday, nullptr);
  // Members are matched by key, so the track without a path is found as well.
  EXPECT_EQ(friday->tracks, (std::vector<std::size_t>{0, 1}));

  const std::vector<ExportTrack> tracks = {
      copy_of(source->tracks[0], "/out/night drive (processed).mp3")};
  // Index 0 is the single exported track; the Windows one is left out of the mirrored playlist.
  PlaylistNode playlists{"", true, {{"Gigs", true, {{"Friday", false, {}, {0}}}, {}}}, {}};
  const std::string text = write_traktor_nml(tracks, playlists, "Lumetra -9 LUFS");
  const auto back = read_traktor_nml(text);
  ASSERT_TRUE(back) << back.error().message << "\n" << text;
  ASSERT_EQ(back->tracks.size(), 1u);
  const Element& entry = back->tracks[0].entry;
  EXPECT_EQ(back->tracks[0].path, tracks[0].output);
  EXPECT_TRUE(children_named(entry, "LOUDNESS").empty());
  const auto cues = children_named(entry, "CUE_V2");
  const auto source_cues = children_named(source->tracks[0].entry, "CUE_V2");
  ASSERT_EQ(cues.size(), 3u);
  for (std::size_t i = 0; i < cues.size(); ++i) {
    // Includes the length of the loop and the number of the hot cue, which a changed START alone
    // would not reveal.
    for (const char* name : {"TYPE", "START", "LEN", "HOTCUE", "NAME"}) {
      EXPECT_EQ(attribute(*cues[i], name), attribute(*source_cues[i], name)) << name;
    }
  }
  EXPECT_EQ(attribute(child(entry, "MUSICAL_KEY"), "VALUE"), "21");
  EXPECT_EQ(attribute(child(entry, "TEMPO"), "BPM"), "128.000000");
  // INFO comes from the source's entry, which the writer does not rebuild when there is one.
  EXPECT_EQ(attribute(child(entry, "INFO"), "KEY"), "8A");
  const PlaylistNode* mirrored = find_playlist(back->root, "Lumetra -9 LUFS/Gigs/Friday");
  ASSERT_NE(mirrored, nullptr);
  EXPECT_EQ(mirrored->tracks, (std::vector<std::size_t>{0}));

  ExportTrack late = tracks[0];
  // In seconds; the cues of this format are in milliseconds, so the writer has to add 25.
  late.shift_seconds = 0.025;
  const auto shifted = read_traktor_nml(write_traktor_nml({&late, 1}, PlaylistNode{}, "B"));
  ASSERT_TRUE(shifted);
  // The second cue is "Drop": 60025 + 25 gives 60050, with the six decimals of the source.
  EXPECT_EQ(attribute(*children_named(shifted->tracks[0].entry, "CUE_V2")[1], "START"),
            "60050.000000");
}

TEST(M3u, ReadsRelativeAbsoluteAndExtinfAndWritesRelativePaths) {
  const fs::path folder = test::make_temporary_folder("lumetra-m3u");
  // Mixes what the reader must cope with: a byte order mark, both kinds of line ending, an empty
  // line, relative, absolute, Windows and URL entries, and a last line that repeats the first
  // path.
  const std::string list =
      "\xEF\xBB\xBF#EXTM3U\r\n#EXTINF:372,A & B - Night Drive\r\nSets/Caf\xC3\xA9 #1.mp3\r\n"
      "\r\n/abs/path/x.flac\nC:\\Music\\pc.mp3\nfile:///abs/y%20z.wav\nSets/Caf\xC3\xA9 #1.mp3\n";
  const auto read = read_m3u(list, folder, "Warmup");
  ASSERT_TRUE(read) << read.error().message;
  // Five lines name a file, but the last is the first one again.
  ASSERT_EQ(read->tracks.size(), 4u);
  // The "#" inside the name does not make the line a comment; just one at the start does.
  EXPECT_EQ(read->tracks[0].path, folder / "Sets/Caf\xC3\xA9 #1.mp3");
  EXPECT_EQ(read->tracks[0].artist, "A & B");
  EXPECT_EQ(read->tracks[0].title, "Night Drive");
  EXPECT_EQ(read->tracks[1].path, fs::path("/abs/path/x.flac"));
  EXPECT_EQ(read->tracks[2].path, std::nullopt);
  EXPECT_EQ(read->tracks[3].path, fs::path("/abs/y z.wav"));
  ASSERT_EQ(read->root.children.size(), 1u);
  EXPECT_EQ(read->root.children[0].name, "Warmup");
  // The repeated path is a second entry for track 0, so the playlist is longer than the track
  // list.
  EXPECT_EQ(read->root.children[0].tracks, (std::vector<std::size_t>{0, 1, 2, 3, 0}));

  std::vector<ExportTrack> tracks(2);
  tracks[0].output = folder / "out/Sets/Caf\xC3\xA9 #1 (processed).mp3";
  tracks[0].artist = "A & B";
  // The line break must come out as a space, or "Drive" would be read as a path of its own.
  tracks[0].title = "Night\nDrive";
  tracks[0].duration_seconds = 371.6;
  tracks[1].output = folder / "elsewhere/b.wav";
  tracks[1].title = "b";
  // The list follows the members' order, not that of `tracks`.
  const std::vector<std::size_t> members = {1, 0};
  // The list lies in "out", so the file beside that folder is reached through "../elsewhere".
  const std::string text = write_m3u8(tracks, members, folder / "out");
  EXPECT_EQ(text,
            "#EXTM3U\n#EXTINF:0,b\n../elsewhere/b.wav\n#EXTINF:372,A & B - Night Drive\n"
            "Sets/Caf\xC3\xA9 #1 (processed).mp3\n");
  const auto back = read_m3u(text, folder / "out", "x");
  ASSERT_TRUE(back);
  // Reading joins each line to the list's folder and resolves the "..", which gives the original
  // output back. The indexes are swapped because the list was written in the order 1, 0.
  EXPECT_EQ(back->tracks[0].path, tracks[1].output);
  EXPECT_EQ(back->tracks[1].path, tracks[0].output);
  fs::remove_all(folder);
}

TEST(SeratoCrate, WritesAndReadsPathsFromTheVolumeRoot) {
  std::vector<ExportTrack> tracks(2);
  tracks[0].output = "/media/usb/Lumetra/Caf\xC3\xA9 \xF0\x9F\x8E\xA7.mp3";  // outside the BMP
  tracks[1].output = "/media/usb/Lumetra/b.wav";
  const std::vector<std::size_t> members = {0, 1};
  const std::string bytes = write_serato_crate(tracks, members, "/media/usb");
  // Stops the test before the substr calls below, which throw when their start lies past the end.
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_EQ(bytes.substr(0, 4), "vrsn");
  // "1.0/Serato ScratchLive Crate" in UTF-16BE: 28 characters.
  EXPECT_EQ(bytes.substr(4, 4), std::string("\0\0\0\x38", 4));
  // The escape \000 takes three octal digits, so the "1" after it is a character: the bytes are 00
  // 31 00 2E, "1." in UTF-16BE.
  EXPECT_EQ(bytes.substr(8, 4), std::string("\0001\0.", 4));

  const auto back = read_serato_crate(bytes, "/media/usb", "Lumetra/Set");
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_EQ(back->tracks.size(), 2u);
  // The key is the path as stored, relative to the volume root. It also shows that the surrogate
  // pair for the last character survives the way there and back.
  EXPECT_EQ(back->tracks[0].key, "Lumetra/Caf\xC3\xA9 \xF0\x9F\x8E\xA7.mp3");
  // Joining the stored path to the same volume root restores the full output path.
  EXPECT_EQ(back->tracks[0].path, tracks[0].output);
  EXPECT_EQ(back->tracks[1].path, tracks[1].output);
  EXPECT_EQ(back->root.children[0].tracks, (std::vector<std::size_t>{0, 1}));
}

TEST(CollectionFiles, BrokenFilesFailWithTheirKindAndPlace) {
  // The extension of `name` decides which reader gets the bytes, and `expected` is the start of
  // the message.
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;
  };
  // A valid first record of 10 bytes, so whatever follows starts at byte 10. The length is given
  // because the literal holds NUL bytes, at which a plain conversion would stop.
  const std::string crate_head = std::string("vrsn\0\0\0\x02\0x", 10);
  const Case cases[] = {
      {"set.xml", "<?xml version=\"1.0\"?>\n<DJ_PLAYLISTS>\n<COLLECTION>\n</DJ_PLAYLISTS>",
       "Not a valid rekordbox XML file: line 4: "},
      {"set.xml", "<?xml version=\"1.0\"?><NML/>",
       "Not a rekordbox collection: the file has no DJ_PLAYLISTS element"},
      {"collection.nml", "<NML><COLLECTION><ENTRY></COLLECTION>",
       "Not a valid Traktor NML file: line 1: "},
      {"collection.nml", "<DJ_PLAYLISTS/>",
       "Not a Traktor collection: the file has no NML element"},
      {"a.crate", crate_head + std::string("otrk\0\0\0\x10ptrk", 12),
       "Not a valid Serato crate: byte 10: a record runs past the end of the file"},
      {"a.crate", crate_head + std::string("otrk\0\0\0\x0Aptrk\0\0\0\x09xx", 18),
       "Not a valid Serato crate: byte 18: a record runs past the end of its track"},
      {"b.crate", "otrk", "Not a valid Serato crate: byte 0: a record runs past the end"},
      {"b.crate", std::string("otrk\0\0\0\0", 8),
       "Not a valid Serato crate: byte 0: the file does not start with a vrsn record"},
      {"list.m3u8", std::string("#EXTM3U\n\0a.mp3", 14),
       "Not a valid M3U playlist: byte 8: a text list holds no NUL bytes"},
      {"music.mp3", "ID3", "Not a collection or playlist file"},
  };
  const fs::path folder = test::make_temporary_folder("lumetra-broken-collections");
  for (const Case& c : cases) {
    const fs::path file = folder / c.name;
    // The stream is a temporary that closes at the end of this statement, so the bytes are on disk
    // before the file is read.
    std::ofstream(file, std::ios::binary) << c.bytes;
    const auto read = read_collection_file(file);
    ASSERT_FALSE(read) << c.name << ": " << c.bytes;
    // Compares the beginning alone, since pugixml's own reason follows the line number in XML
    // errors.
    EXPECT_TRUE(read.error().message.starts_with(c.expected))
        << c.name << ": " << read.error().message;
  }
  // A file that cannot be opened comes back as an error and not as an exception.
  EXPECT_FALSE(read_collection_file(folder / "missing.xml"));
  fs::remove_all(folder);
}

TEST(CollectionFiles, ReadingNeverChangesTheFile) {
  const fs::path folder = test::make_temporary_folder("lumetra-collection-read");
  const fs::path file = folder / "rekordbox.xml";
  std::ofstream(file, std::ios::binary) << kRekordbox;
  // Taken after the file has been written and closed, so that a later difference can come from the
  // read alone.
  const auto before = fs::last_write_time(file);
  const auto read = read_collection_file(file);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->kind, CollectionKind::Rekordbox);
  std::ifstream in(file, std::ios::binary);
  const std::string after{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Compares the contents as well as the time, since a coarse clock could hide a quick rewrite.
  EXPECT_EQ(after, kRekordbox);
  EXPECT_EQ(fs::last_write_time(file), before);
  // Neither path is created here: the answer depends on the extension, whose case does not matter.
  EXPECT_TRUE(is_collection_file("x/Set.M3U8"));
  EXPECT_FALSE(is_collection_file("x/set.mp3"));
  fs::remove_all(folder);
}

}  // namespace
}  // namespace lumetra::dj
