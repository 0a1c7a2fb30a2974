/*
 * Exercises read_metadata, read_cover_art and compare_metadata against files whose content is
 * known in advance. One group of tests shares a folder of real files that ffmpeg encodes once,
 * before the first of them runs; the others assemble FLAC or AIFF bytes by hand and write them to
 * a folder of their own. In both groups a table of cases drives a loop that reads a file from disk
 * and compares the result with a hand-written expectation. Both readers return either a value or
 * an error, so the tests check for success before they look inside the value.
 */
#include "metadata/metadata.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "audio-core/records.hpp"
#include "fixtures.hpp"

namespace lumetra::metadata {
namespace {

namespace fs = std::filesystem;
using core::MetadataSummary;
using namespace testing;

// The tags every ffmpeg fixture is written with.
const std::vector<std::string> kCommonTags = {
    "-metadata", "title=Song Title", "-metadata", "artist=Artist",
    "-metadata", "album=Album",      "-metadata", "album_artist=Album Artist",
    "-metadata", "genre=House",      "-metadata", "comment=Nice tune",
    "-metadata", "date=2019-05-01",  "-metadata", "track=7",
    "-metadata", "disc=2",
};

// Mirrors kCommonTags field by field, so the two must change together. The date 2019-05-01 appears
// here only as the year 2019. Tempo, key, cover and replay gain stay unset, and tests add them for
// the files that carry them.
MetadataSummary common_summary() {
  MetadataSummary s;
  s.title = "Song Title";
  s.artist = "Artist";
  s.album = "Album";
  s.album_artist = "Album Artist";
  s.genre = "House";
  s.comment = "Nice tune";
  s.year = 2019;
  s.track_number = 7;
  s.disc_number = 2;
  return s;
}

// At 37 bytes this overflows the 30-byte ID3v1 title field, which cuts it to "A Title Much Longer
// Than Thirt". A replacement must stay longer than 30 bytes, or the two ID3v1 cases could no
// longer be told apart.
const std::string kLongTitle = "A Title Much Longer Than Thirty Bytes";

// One ffmpeg run writes a short file of every format, each with the tags its muxer can carry.
class FfmpegFiles : public ::testing::Test {
 protected:
  // GoogleTest calls this once before the first test of the suite, so the tests share the
  // resulting files and must not overwrite them. The re-encoding test adds outputs under other
  // names.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const TempDir& d = *dir_;
    // Both pictures must exist before the large run below, which takes them as inputs. They differ
    // in colour and format, so a test can tell which of them was picked.
    run_ffmpeg(
        {"-f", "lavfi", "-i", "color=c=red:s=8x8", "-frames:v", "1", (d / "cover.png").string()});
    run_ffmpeg({"-f", "lavfi", "-i", "color=c=blue:s=8x8", "-frames:v", "1", "-c:v", "mjpeg",
                (d / "cover.jpg").string()});

    // The order of the inputs fixes the numbers used by the -map options further down: 0 is the
    // sine, 1 the PNG and 2 the JPEG. Inserting an input in between would shift the later ones.
    std::vector<std::string> args = {"-f", "lavfi",
                                     "-i", "sine=frequency=440:sample_rate=44100:duration=0.1",
                                     "-i", (d / "cover.png").string(),
                                     "-i", (d / "cover.jpg").string()};
    // Appends one more output to the shared argument list and runs nothing yet. ffmpeg applies
    // output options to the next output file named, so the options and tags have to come before
    // the file name, and they do not carry over to the output after it.
    const auto output = [&](std::vector<std::string> options, const std::string& name,
                            bool tags = true) {
      args.insert(args.end(), options.begin(), options.end());
      if (tags) {
        args.insert(args.end(), kCommonTags.begin(), kCommonTags.end());
      }
      args.push_back((d / name).string());
    };
    // The same tempo, key and gain as in extra_vorbis, under the names used for ID3v2. Keeping the
    // values equal lets one expected summary serve both tag formats.
    const std::vector<std::string> extra_id3 = {"-metadata", "TBPM=128",
                                                "-metadata", "initialkey=8A",
                                                "-metadata", "REPLAYGAIN_TRACK_GAIN=-6.50 dB"};
    const std::vector<std::string> extra_vorbis = {"-metadata", "BPM=128.00",
                                                   "-metadata", "INITIALKEY=8A",
                                                   "-metadata", "REPLAYGAIN_TRACK_GAIN=-6.50 dB"};
    // Takes the first list by value, so joining leaves shared lists such as png_cover untouched
    // and calls can be nested.
    const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
      a.insert(a.end(), b.begin(), b.end());
      return a;
    };
    // Copying the video stream instead of encoding it puts the bytes of cover.png into the file
    // unchanged. The expected artwork hash is computed from cover.png itself and depends on this.
    const std::vector<std::string> png_cover = {"-map", "0:a",  "-map",           "1:v",
                                                "-c:v", "copy", "-disposition:v", "attached_pic"};
    // Back cover (PNG) first, front cover (JPEG) second.
    const std::vector<std::string> two_covers = {"-map",
                                                 "0:a",
                                                 "-map",
                                                 "1:v",
                                                 "-map",
                                                 "2:v",
                                                 "-c:v",
                                                 "copy",
                                                 "-disposition:v",
                                                 "attached_pic",
                                                 "-metadata:s:v:0",
                                                 "comment=Cover (back)",
                                                 "-metadata:s:v:1",
                                                 "comment=Cover (front)"};

    // The set covers what containers can and cannot hold. The AIFF muxer needs -write_id3v2 to
    // write an ID3 chunk, and adts.aac is given the common tags although its expected summary is
    // empty.
    output({"-map", "0:a", "-c:a", "pcm_s16le"}, "tags.wav");
    output(with({"-map", "0:a", "-c:a", "pcm_s16be", "-write_id3v2", "1"}, extra_id3), "tags.aiff");
    output(with(with(png_cover, {"-c:a", "flac"}), extra_vorbis), "tags.flac");
    output(with(with(png_cover, {"-c:a", "libmp3lame"}), extra_id3), "tags.mp3");
    output(with(png_cover, {"-c:a", "aac", "-metadata", "tmpo=128"}), "aac.m4a");
    output(with(png_cover, {"-c:a", "alac", "-metadata", "tmpo=128"}), "alac.m4a");
    output(with({"-map", "0:a", "-c:a", "libvorbis"}, extra_vorbis), "tags.ogg");
    output({"-map", "0:a", "-c:a", "aac"}, "adts.aac");
    // Drops the input's metadata as well as the common tags, so this file stands for a valid FLAC
    // with nothing to report.
    output({"-map", "0:a", "-map_metadata", "-1", "-fflags", "+bitexact", "-c:a", "flac"},
           "bare.flac", false);
    // The common tags are left out of both files, since their tests look only at the pictures.
    output(with(two_covers, {"-c:a", "libmp3lame"}), "covers.mp3", false);
    output(with(two_covers, {"-c:a", "aac"}), "covers.m4a", false);
    // ID3v1 holds 30 bytes of title; the ID3v2 tag beside it holds it all.
    const std::vector<std::string> long_title = {"-metadata", "title=" + kLongTitle, "-metadata",
                                                 "artist=Artist"};
    output(with({"-map", "0:a", "-c:a", "libmp3lame", "-write_id3v1", "1"}, long_title),
           "id3v1-and-id3v2.mp3", false);
    // All outputs queued above are produced by this single process. Until it returns, none of them
    // can be read, including the MP3 that is cut below.
    run_ffmpeg(args);

    // The same file without its ID3v2 tag (ffmpeg writes ID3v1 only together with ID3v2).
    const Bytes both = read_file(d / "id3v1-and-id3v2.mp3");
    // Guards the reads of header bytes 6 to 9 in the loop below.
    ASSERT_GT(both.size(), 10u);
    std::size_t id3v2_size = 10;
    // An ID3v2 size is four bytes of 7 bits, highest first, and does not count the 10-byte header,
    // hence the starting value of 10. Bytes 0, 0, 2, 1 give 2 * 128 + 1 = 257, so the audio would
    // start at offset 267.
    for (int i = 6; i < 10; ++i) {
      id3v2_size += std::to_integer<std::size_t>(both[i]) << (7 * (9 - i));
    }
    // Keeps everything after the ID3v2 tag, including the ID3v1 block at the very end of the file.
    write_file(d / "id3v1-only.mp3",
               Bytes(both.begin() + static_cast<std::ptrdiff_t>(id3v2_size), both.end()));
  }
  static void TearDownTestSuite() {
    // Deleting the object also removes the folder and the generated files.
    delete dir_;
    dir_ = nullptr;
  }

  static fs::path file(const std::string& name) { return *dir_ / name; }

  static TempDir* dir_;
};

// Being a pointer, it creates no folder at program start; the folder exists only between the
// suite's set-up and tear-down, and file() may be called only then.
TempDir* FfmpegFiles::dir_ = nullptr;

TEST_F(FfmpegFiles, ReadsTheTagsOfEveryFormat) {
  const std::string png_hash = sha256_of(read_file(file("cover.png")));
  // The flags follow the options each file was written with. The M4A files were given only tmpo,
  // so they expect a tempo but no key or replay gain; AIFF and Ogg were written without a picture.
  const auto expected = [&](bool bpm, bool key_and_replay_gain, bool cover) {
    MetadataSummary s = common_summary();
    if (bpm) {
      s.bpm = 128.0;
    }
    if (key_and_replay_gain) {
      s.key = "8A";
      s.has_existing_replay_gain = true;
    }
    if (cover) {
      s.has_cover_art = true;
      s.artwork_hash = png_hash;
    }
    return s;
  };
  const auto title_and_artist = [](const std::string& title) {
    MetadataSummary s;
    s.title = title;
    s.artist = "Artist";
    return s;
  };
  // RIFF INFO as ffmpeg writes it: no album artist, no disc number.
  MetadataSummary wav = common_summary();
  // WAV starts from the full set and loses the two fields, so the remaining seven must still be
  // read.
  wav.album_artist.reset();
  wav.disc_number.reset();

  struct Case {
    std::string name;
    MetadataSummary expected;
  };
  const Case cases[] = {
      {"tags.wav", wav},
      {"tags.aiff", expected(true, true, false)},
      {"tags.flac", expected(true, true, true)},
      {"tags.mp3", expected(true, true, true)},
      {"aac.m4a", expected(true, false, true)},
      {"alac.m4a", expected(true, false, true)},
      {"tags.ogg", expected(true, true, false)},
      {"adts.aac", MetadataSummary{}},
      {"bare.flac", MetadataSummary{}},
      {"id3v1-and-id3v2.mp3", title_and_artist(kLongTitle)},
      {"id3v1-only.mp3", title_and_artist(kLongTitle.substr(0, 30))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto summary = read_metadata(file(c.name));
    // A read error ends the whole test here, because the next line dereferences the result. A mere
    // mismatch lets the remaining files run.
    ASSERT_TRUE(summary.has_value()) << summary.error().message();
    EXPECT_EQ(*summary, c.expected);
  }
}

TEST_F(FfmpegFiles, CoverArtPrefersTheFrontCover) {
  const Bytes png = read_file(file("cover.png"));
  const Bytes jpeg = read_file(file("cover.jpg"));
  struct Case {
    std::string name;
    std::optional<CoverArt> expected;
  };
  const Case cases[] = {
      // ID3v2 marks the second picture as the front cover.
      {"covers.mp3", CoverArt{"image/jpeg", jpeg}},
      // MP4 pictures carry no marking: the first one stays.
      {"covers.m4a", CoverArt{"image/png", png}},
      {"tags.flac", CoverArt{"image/png", png}},
      {"tags.wav", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result has two layers: the outer one tells whether the file could be read, the inner one
    // whether it holds a usable picture. tags.wav succeeds with an empty inner value.
    const auto cover = read_cover_art(file(c.name));
    ASSERT_TRUE(cover.has_value()) << cover.error().message();
    EXPECT_EQ(*cover, c.expected);
  }
  const auto summary = read_metadata(file("covers.mp3"));
  ASSERT_TRUE(summary.has_value());
  // The hash lists pictures in file order and ignores which one is the front cover. The PNG back
  // cover therefore comes first, although read_cover_art returns the JPEG.
  EXPECT_EQ(summary->artwork_hash, sha256_of(png) + ";" + sha256_of(jpeg));
}

// What the processing pipeline does: re-encode with ffmpeg, carrying tags and pictures over.
TEST_F(FfmpegFiles, TagsCarriedOverByFfmpegCompareEqual) {
  struct Case {
    std::string source;
    std::string output;
    std::vector<std::string> codec;
  };
  // Not M4A: ffmpeg drops the tmpo item, which the MP4 item merge of the writer puts back.
  const Case cases[] = {
      {"tags.wav", "out.wav", {"-c:a", "pcm_s16le"}},
      {"tags.flac", "out.flac", {"-c:a", "flac"}},
      {"tags.mp3", "out.mp3", {"-c:a", "libmp3lame"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // Audio comes from a fresh sine (input 0), pictures and tags from the source file (input 1).
    // The question mark in "1:v?" makes the picture optional; without it ffmpeg would fail on
    // tags.wav, which has none.
    const auto encode = [&](const std::string& name, bool neutralize) {
      std::vector<std::string> args = {"-f",
                                       "lavfi",
                                       "-i",
                                       "sine=duration=0.1",
                                       "-i",
                                       file(c.source).string(),
                                       "-map",
                                       "0:a",
                                       "-map",
                                       "1:v?",
                                       "-c:v",
                                       "copy",
                                       "-map_metadata",
                                       "1"};
      args.insert(args.end(), c.codec.begin(), c.codec.end());
      // An empty value makes ffmpeg drop the tag, so the neutralized copy differs from the kept
      // one only in its missing replay gain.
      if (neutralize) {
        args.insert(args.end(),
                    {"-metadata", "REPLAYGAIN_TRACK_GAIN=", "-metadata", "REPLAYGAIN_TRACK_PEAK="});
      }
      args.push_back(file(name).string());
      run_ffmpeg(args);
      return read_metadata(file(name));
    };
    const auto source = read_metadata(file(c.source));
    const auto kept = encode(c.output, false);
    const auto neutralized = encode("neutral-" + c.output, true);
    ASSERT_TRUE(source && kept && neutralized);
    // With the last argument false, losing replay gain lowers the result to PassedWithWarnings;
    // with true, the same loss still passes. Both are checked below on the same pair of summaries.
    EXPECT_EQ(compare_metadata(*source, *kept, false), core::CheckStatus::Passed);
    // tags.wav was written without replay gain, so it has nothing to neutralize and skips these
    // checks.
    if (source->has_existing_replay_gain) {
      EXPECT_FALSE(neutralized->has_existing_replay_gain);
      EXPECT_EQ(compare_metadata(*source, *neutralized, true), core::CheckStatus::Passed);
      EXPECT_EQ(compare_metadata(*source, *neutralized, false),
                core::CheckStatus::PassedWithWarnings);
    }
  }
}

// ---- Hand-made FLAC files: exact control over values and pictures ---------------------------

MetadataSummary read_flac(const TempDir& dir, const std::string& name, const Bytes& bytes) {
  const fs::path path = dir / name;
  write_file(path, bytes);
  const auto summary = read_metadata(path);
  // ASSERT macros need a function returning void, so this records the failure and goes on. The
  // fallback to an empty summary then keeps the caller from dereferencing an error.
  EXPECT_TRUE(summary.has_value()) << summary.error().message();
  return summary.value_or(MetadataSummary{});
}

TEST(ReadMetadata, ValueTextAndNumberRules) {
  struct Case {
    std::string name;
    std::vector<std::string> fields;
    MetadataSummary expected;
  };
  // Builds an expectation from only the fields that matter. The whole summary is compared, so a
  // field left out here must also stay unset in the result.
  const auto with = [](auto set) {
    MetadataSummary s;
    set(s);
    return s;
  };
  // Numbers are accepted or rejected as a whole: "7/12" sets neither track nor total, and
  // 4294967296, one more than 32 unsigned bits can hold, is dropped rather than wrapped to 0.
  const Case cases[] = {
      {"title and date", {"TITLE=Song", "DATE=2019-05-01"}, with([](auto& s) {
         s.title = "Song";
         s.year = 2019;
       })},
      {"NULs then white space trimmed", {std::string("TITLE=  Song\0", 13)}, with([](auto& s) {
         // The explicit length keeps the trailing NUL in the value: 6 for "TITLE=", 2 spaces, 4
         // letters and 1 NUL make 13.
         s.title = "Song";
       })},
      {"Unicode white space trimmed", {"ARTIST=\u00A0\u3000Artist\u2003"}, with([](auto& s) {
         s.artist = "Artist";
       })},
      {"blank value ignored", {"TITLE= \t "}, MetadataSummary{}},
      {"track 7", {"TRACKNUMBER=7"}, with([](auto& s) { s.track_number = 7; })},
      {"track 7/12 sets nothing", {"TRACKNUMBER=7/12"}, MetadataSummary{}},
      {"track +7", {"TRACKNUMBER=+7"}, with([](auto& s) { s.track_number = 7; })},
      {"track -7 sets nothing", {"TRACKNUMBER=-7"}, MetadataSummary{}},
      {"track beyond 32 bits", {"TRACKNUMBER=4294967296"}, MetadataSummary{}},
      {"track total and disc", {"TRACKTOTAL=12", "DISCNUMBER=+2"}, with([](auto& s) {
         s.total_tracks = 12;
         s.disc_number = 2;
       })},
      {"last parsable number wins", {"TRACKNUMBER=3", "TRACKNUMBER=x"}, with([](auto& s) {
         // The later "x" does not parse, so it leaves the earlier 3 in place instead of clearing
         // it.
         s.track_number = 3;
       })},
      {"bpm 128.00", {"BPM=128.00"}, with([](auto& s) { s.bpm = 128.0; })},
      {"bpm text", {"BPM=fast"}, MetadataSummary{}},
      {"bpm not finite", {"BPM=inf"}, MetadataSummary{}},
      {"year from the first four characters", {"DATE=-900 BC"}, with([](auto& s) {
         // Only the first four characters count, sign included: "-900 BC" is cut to "-900". In the
         // next case "+2019" is cut to "+201", which gives 201.
         s.year = -900;
       })},
      {"year with a sign takes three digits", {"DATE=+2019"}, with([](auto& s) { s.year = 201; })},
      {"year too short to hold four characters", {"DATE=99"}, with([](auto& s) { s.year = 99; })},
      {"year not a number", {"DATE=20a9"}, MetadataSummary{}},
      {"release date", {"RELEASEDATE=1999"}, with([](auto& s) { s.year = 1999; })},
      {"date wins over release date", {"DATE=2001", "RELEASEDATE=1999"}, with([](auto& s) {
         s.year = 2001;
       })},
      {"several values joined", {"ARTIST=A", "ARTIST=B", "ARTIST=A"}, with([](auto& s) {
         // The repeated A is dropped, and the remaining values keep the order in which they first
         // appeared.
         s.artist = "A; B";
       })},
      {"description is the comment", {"DESCRIPTION=Nice"}, with([](auto& s) {
         s.comment = "Nice";
       })},
      {"initial key", {"INITIALKEY=8A"}, with([](auto& s) { s.key = "8A"; })},
      {"key", {"key=Am"}, with([](auto& s) { s.key = "Am"; })},
      {"replaygain anywhere in the key", {"replaygain_album_peak=0.9"}, with([](auto& s) {
         s.has_existing_replay_gain = true;
       })},
      {"empty replaygain value ignored", {"REPLAYGAIN_TRACK_GAIN="}, MetadataSummary{}},
      {"other tags ignored", {"MOOD=happy", "ENCODER=x"}, MetadataSummary{}},
  };
  const TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_flac(dir, "values.flac", flac_with_blocks({vorbis_comment_block(c.fields)})),
              c.expected);
  }
}

// A minimal AIFF file: COMM, a short SSND and the given chunks (id, data) after them.
Bytes aiff_with_chunks(const std::vector<std::pair<std::string, Bytes>>& extra) {
  // Writes the id, a big-endian 32-bit size and the data, padded to an even length. The size
  // leaves out the pad byte: the 11 bytes of "Night Drive" are stored with size 11 but take 4 + 4
  // + 11 + 1 = 20 bytes.
  const auto chunk = [](std::string_view id, const Bytes& data) {
    Bytes out = bytes_of(id);
    const auto size = static_cast<std::uint32_t>(data.size());
    for (int shift = 24; shift >= 0; shift -= 8) {
      out.push_back(static_cast<std::byte>((size >> shift) & 0xFF));
    }
    out.insert(out.end(), data.begin(), data.end());
    if (data.size() % 2 != 0) {
      out.push_back(std::byte{0});
    }
    return out;
  };
  // One channel, 4 frames, 16 bits, 44100 Hz as an 80-bit extended number.
  const Bytes comm = {std::byte{0},    std::byte{1},    std::byte{0},    std::byte{0},
                      std::byte{0},    std::byte{4},    std::byte{0},    std::byte{16},
                      std::byte{0x40}, std::byte{0x0E}, std::byte{0xAC}, std::byte{0x44},
                      std::byte{0},    std::byte{0},    std::byte{0},    std::byte{0},
                      std::byte{0},    std::byte{0}};
  Bytes body = bytes_of("AIFF");
  // The 16 bytes of SSND are its 8-byte offset and block size fields plus 4 mono frames of 2
  // bytes, matching the frame count in COMM.
  for (const Bytes& part : {chunk("COMM", comm), chunk("SSND", Bytes(16, std::byte{0}))}) {
    body.insert(body.end(), part.begin(), part.end());
  }
  for (const auto& [id, data] : extra) {
    const Bytes part = chunk(id, data);
    body.insert(body.end(), part.begin(), part.end());
  }
  // FORM wraps everything else, so it can be built only once the body is complete and its size
  // known.
  Bytes file = chunk("FORM", body);
  return file;
}

TEST(ReadMetadata, AiffTextChunksFillWhatTheId3ChunkLeaves) {
  const TempDir dir;
  Bytes latin1 = bytes_of("Caf");
  latin1.push_back(std::byte{0xE9});  // "é" in Latin-1
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Bytes>> chunks;
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::optional<std::string> comment;
  };
  // Precedence is decided per field, not per tag: in the last case TIT2 beats NAME, yet AUTH still
  // supplies the artist that the ID3 tag lacks. The Latin-1 byte E9 must come out as the UTF-8
  // pair C3 A9.
  const Case cases[] = {
      {"text chunks only",
       {{"NAME", bytes_of("Night Drive")},
        {"AUTH", bytes_of("Someone\0")},
        {"(c) ", bytes_of("(c) 2024 Label")},
        {"ANNO", bytes_of(" Warm-up ")}},
       "Night Drive",
       "Someone",
       "Warm-up"},
      {"Latin-1 text", {{"NAME", latin1}}, "Caf\xC3\xA9", std::nullopt, std::nullopt},
      {"the ID3 chunk wins where it has the field",
       {{"NAME", bytes_of("Chunk Title")},
        {"AUTH", bytes_of("Chunk Artist")},
        {"ID3 ", id3v2_tag({{"TIT2", "Tag Title"}})}},
       "Tag Title",
       "Chunk Artist",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / "text.aiff";
    write_file(path, aiff_with_chunks(c.chunks));
    const auto summary = read_metadata(path);
    ASSERT_TRUE(summary.has_value()) << summary.error().message();
    EXPECT_EQ(summary->title, c.title);
    EXPECT_EQ(summary->artist, c.artist);
    EXPECT_EQ(summary->comment, c.comment);
  }
}

TEST(ReadMetadata, ContainerTagsWinOverTagsInFrontOfTheStream) {
  const TempDir dir;
  const Bytes front_picture = fake_png(40);
  const Bytes container_picture = fake_jpeg(50);
  const Bytes id3 = id3v2_tag({{"TIT2", "Front Title"}, {"TPE1", "Front Artist"}},
                              {{3, "image/png", front_picture}});
  const auto summary =
      read_flac(dir, "front.flac",
                flac_with_blocks({vorbis_comment_block({"TITLE=Container Title"}),
                                  picture_block(3, "image/jpeg", container_picture)},
                                 id3));
  MetadataSummary expected;
  expected.title = "Container Title";
  expected.artist = "Front Artist";  // only the tag in front has it
  expected.has_cover_art = true;
  // Pictures are replaced as a group. The PNG in front is not added to the hash once the container
  // has a picture of its own.
  expected.artwork_hash = sha256_of(container_picture);
  EXPECT_EQ(summary, expected);

  // Without pictures in the container, the ones in front stay.
  const auto front_only =
      read_flac(dir, "front-only.flac", flac_with_blocks({vorbis_comment_block({})}, id3));
  EXPECT_EQ(front_only.artwork_hash, sha256_of(front_picture));
}

TEST(ReadMetadata, HashesEveryPictureInOrder) {
  const TempDir dir;
  const Bytes first = fake_png(30);
  // read_cover_art skips GIF pictures, so the two readers treat this one differently.
  const Bytes second = fake_gif(30);  // hashed whatever its type
  const auto summary = read_flac(dir, "two.flac",
                                 flac_with_blocks({picture_block(4, "image/png", first),
                                                   picture_block(3, "image/gif", second)}));
  EXPECT_TRUE(summary.has_cover_art);
  ASSERT_TRUE(summary.artwork_hash.has_value());
  EXPECT_EQ(*summary.artwork_hash, sha256_of(first) + ";" + sha256_of(second));
  // Two SHA-256 values of 64 hex digits and one separator make 129 characters.
  EXPECT_EQ(summary.artwork_hash->size(), 64u * 2 + 1);
}

TEST(ReadCoverArt, ChoosesByTypeSizeAndFrontCoverMark) {
  constexpr std::uint32_t kFront = 3;
  constexpr std::uint32_t kBack = 4;
  const Bytes png = fake_png();
  const Bytes jpeg = fake_jpeg();
  const Bytes webp = fake_webp();
  // Sits exactly on the limit, which is inclusive. The 9 MiB case lies above it yet still fits the
  // 24-bit length of a FLAC metadata block, so it is the reader's limit that is tested and not the
  // container's.
  const Bytes largest = fake_png(kMaxCoverArtBytes);
  struct Case {
    std::string name;
    std::vector<FlacBlock> pictures;
    std::optional<CoverArt> expected;
  };
  const Case cases[] = {
      {"back then front",
       {picture_block(kBack, "image/png", png), picture_block(kFront, "image/jpeg", jpeg)},
       CoverArt{"image/jpeg", jpeg}},
      {"two front covers: the first",
       {picture_block(kFront, "image/png", png), picture_block(kFront, "image/jpeg", jpeg)},
       CoverArt{"image/png", png}},
      {"GIF front cover skipped",
       {picture_block(kFront, "image/gif", fake_gif()), picture_block(kBack, "image/png", png)},
       CoverArt{"image/png", png}},
      {"9 MiB front cover skipped",
       {picture_block(kBack, "image/jpeg", jpeg),
        picture_block(kFront, "image/png", fake_png(9 * 1024 * 1024))},
       CoverArt{"image/jpeg", jpeg}},
      {"exactly 8 MiB kept",
       {picture_block(kFront, "image/png", largest)},
       CoverArt{"image/png", largest}},
      {"type from the bytes, not the declared MIME type",
       {picture_block(kFront, "image/png", webp)},
       CoverArt{"image/webp", webp}},
      {"shorter than 3 bytes",
       {picture_block(kFront, "image/jpeg", bytes_of("\xFF\xD8"))},
       std::nullopt},
      {"no pictures", {}, std::nullopt},
  };
  const TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / "cover.flac";
    write_file(path, flac_with_blocks(c.pictures));
    const auto cover = read_cover_art(path);
    ASSERT_TRUE(cover.has_value()) << cover.error().message();
    // Must stop the test on a mismatch, because the lines below dereference the inner value
    // whenever a picture is expected.
    ASSERT_EQ(cover->has_value(), c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ((*cover)->mime_type, c.expected->mime_type);
      EXPECT_TRUE((*cover)->bytes == c.expected->bytes);  // no dump of megabytes on failure
    }
  }
}

// Outside files are hostile: nothing that is not a readable container may get past the reader.
TEST(ReadMetadata, ReportsUnreadableAndDamagedFiles) {
  const TempDir dir;
  // The same bytes are stored under three audio extensions, which shows that a file name alone
  // does not make a file recognised.
  const Bytes garbage = bytes_of(std::string(4096, 'x') + "not audio at all");
  const Bytes flac = flac_with_blocks({vorbis_comment_block({"TITLE=Song"})});
  fs::create_directory(dir / "folder.flac");
  struct Case {
    std::string name;
    std::optional<Bytes> content;  // none: do not create the file
    std::string message;
  };
  // cut.flac keeps "fLaC", a 4-byte block header and 12 of the 34 STREAMINFO bytes: enough to be
  // recognised, not enough to parse. cut.m4a has a complete 24-byte ftyp box, then a moov header
  // that claims 4096 bytes and ends after 8. Its literal is split after \x18 because the "f" of
  // "ftyp" would otherwise be read as another hex digit, and the length 32 keeps the embedded
  // NULs.
  const Case cases[] = {
      {"missing.flac", std::nullopt, "I/O error: No such file or directory"},
      {"folder.flac", std::nullopt, "I/O error: Not a regular file: a folder"},
      {"garbage.mp3", garbage, "Metadata parse error: unrecognised audio container"},
      {"garbage.flac", garbage, "Metadata parse error: unrecognised audio container"},
      {"garbage.m4a", garbage, "Metadata parse error: unrecognised audio container"},
      {"empty.wav", Bytes{}, "Metadata parse error: unrecognised audio container"},
      {"cut.flac", Bytes(flac.begin(), flac.begin() + 20),
       "Metadata parse error: damaged FLAC container"},
      {"cut.m4a",
       bytes_of(std::string_view("\0\0\0\x18"
                                 "ftypM4A \0\0\0\0M4A isom\0\0\x10\0moov",
                                 32)),
       "Metadata parse error: damaged MP4 container"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Absent content differs from empty content: empty.wav is created with zero bytes, while
    // missing.flac never exists and folder.flac is already a directory.
    if (c.content) {
      write_file(dir / c.name, *c.content);
    }
    const auto summary = read_metadata(dir / c.name);
    ASSERT_FALSE(summary.has_value());
    EXPECT_EQ(summary.error().message(), c.message);
    // The cover reader has to reject the same files with the same text, so a change to one
    // reader's error handling must be matched in the other.
    const auto cover = read_cover_art(dir / c.name);
    ASSERT_FALSE(cover.has_value());
    EXPECT_EQ(cover.error().message(), c.message);
  }
}

}  // namespace
}  // namespace lumetra::metadata
