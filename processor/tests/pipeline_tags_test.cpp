// A DJ's tags through every kind of output: Serato's cue, grid and analysis objects, Traktor's
// PRIV frame, ratings, comments, lyrics, links, FLAC multi-valued fields and Serato comments,
// MP4 freeform items. Each must come out byte for byte, except what describes the old level.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "metadata/metadata.hpp"
#include "pipeline_fixtures.hpp"
#include "processor/pipeline.hpp"

namespace lumetra::processor {
namespace {

namespace fs = std::filesystem;
using core::CheckStatus;
using core::ProcessingMode;
using core::ProcessingPath;
using lumetra::test::geob_body;
using lumetra::test::id3_bytes;
using lumetra::test::id3_cat;
using lumetra::test::id3_frame;
using lumetra::test::id3_tag;
using lumetra::test::id3_text;
using Bytes = std::vector<std::byte>;
using namespace std::string_view_literals;

// Ends a text field inside an ID3 frame; an empty `text` gives the lone zero byte that stands for
// an empty description.
Bytes latin1_with_nul(std::string_view text) {
  Bytes bytes = id3_bytes(text);
  bytes.push_back(std::byte{0});
  return bytes;
}

// The frames a DJ's MP3 carries, by kind; `stale` ones leave every output.
struct DjFrames {
  // In tag order, which expected_id3_tag keeps.
  std::vector<Bytes> kept;
  // source_id3_tag picks these by index, so their order and number matter there.
  std::vector<Bytes> stale;
};

DjFrames dj_frames() {
  // The sv suffix keeps the zero bytes, at which a plain C string would end. Zeros and bytes above
  // 0x7F would show any treatment of the object as text.
  const Bytes binary = id3_bytes("\x01\x01\x00\x00\x7F\xFF\x80 cue data"sv);
  DjFrames frames;
  // Several frames share the id GEOB and differ in their description alone, so a reader that keys
  // on the id would lose some. The leading \x00 is the text encoding byte; it stands in a literal
  // of its own before "eng" because the escape would otherwise take the "e" as another hex digit.
  frames.kept = {
      id3_frame("TIT2", id3_text("Tone")),
      id3_frame("TPE1", id3_text("Lumetra")),
      id3_frame("GEOB", geob_body("Serato Markers2", binary)),
      id3_frame("GEOB", geob_body("Serato BeatGrid", id3_bytes("\x01\x00\x00\x00\x00\x01grid"sv))),
      id3_frame("GEOB", geob_body("Serato Analysis", id3_bytes("\x02\x01"))),
      id3_frame("PRIV", id3_cat({latin1_with_nul("TRAKTOR4"), id3_bytes("DMRT\x01\x02\x03")})),
      id3_frame("POPM",
                id3_cat({latin1_with_nul("dj@example.org"), id3_bytes("\xC4\x00\x00\x00\x07"sv)})),
      id3_frame("COMM", id3_cat({id3_bytes("\x00"
                                           "eng"sv),
                                 latin1_with_nul(""), id3_bytes("Peak-time opener")})),
      id3_frame("USLT", id3_cat({id3_bytes("\x00"
                                           "eng"sv),
                                 latin1_with_nul(""), id3_bytes("la la la")})),
      id3_frame("WXXX", id3_cat({id3_bytes("\x00"sv), latin1_with_nul("shop"),
                                 id3_bytes("https://example.org/t")})),
      id3_frame("TCMP", id3_text("1")),
      id3_frame("TBPM", id3_text("124")),
  };
  // These describe the level before the gain: a picture of the waveform, the auto-gain and a
  // ReplayGain value.
  frames.stale = {
      id3_frame("GEOB", geob_body("Serato Overview", binary)),
      id3_frame("GEOB", geob_body("Serato Autotags", test::kSeratoAutotagsBody)),
      id3_frame("TXXX", id3_cat({id3_bytes("\x00"sv), latin1_with_nul("REPLAYGAIN_TRACK_GAIN"),
                                 id3_bytes("-6.20 dB")})),
  };
  return frames;
}

constexpr std::size_t kPadding = 32;

// The source's tag (kept and stale frames interleaved) and the tag every output must hold:
// the kept frames in order, the stale ones' bytes become padding.
Bytes source_id3_tag() {
  const DjFrames f = dj_frames();
  std::vector<Bytes> frames = f.kept;
  // The overview lands between the Markers2 and BeatGrid objects.
  frames.insert(frames.begin() + 3, f.stale[0]);
  // Counted with the overview already in the list, position 7 puts the auto-gain between PRIV and
  // POPM. The ReplayGain frame goes last, right before the padding, so cuts are needed both in the
  // middle and at the end.
  frames.insert(frames.begin() + 7, f.stale[1]);
  frames.push_back(f.stale[2]);
  return id3_tag(frames, kPadding);
}

Bytes expected_id3_tag() {
  const DjFrames f = dj_frames();
  std::size_t freed = 0;
  for (const Bytes& frame : f.stale) {
    freed += frame.size();
  }
  // The tag keeps its total length: if the stale frames took 200 bytes in all, the padding would
  // grow from 32 to 232.
  return id3_tag(f.kept, kPadding + freed);
}

// The whole length of an ID3v2 tag whose size field is at `at`, its 10-byte header included. Each
// size byte carries 7 bits: 00 00 02 01 is 2 * 128 + 1 = 257, so the result is 267.
std::size_t syncsafe_length(const Bytes& bytes, std::size_t at) {
  std::size_t size = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    size = (size << 7) | (std::to_integer<std::size_t>(bytes[at + i]) & 0x7F);
  }
  return 10 + size;
}

// The inverse of test::put_size. Both byte orders are read from the most significant byte down, so
// little-endian starts at `at` + 3: 10 02 00 00 gives 0x210, or 528.
std::size_t read_size(const Bytes& bytes, std::size_t at, bool big_endian) {
  std::size_t size = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t k = big_endian ? i : 3 - i;
    size = (size << 8) | std::to_integer<std::size_t>(bytes[at + k]);
  }
  return size;
}

// The data of the first chunk named `id` (or "id3 " for "ID3 ") of a RIFF or FORM file.
Bytes id3_chunk(const Bytes& file, bool big_endian) {
  // The first chunk follows 12 bytes of container id, size and form type.
  for (std::size_t pos = 12; pos + 8 <= file.size();) {
    const std::size_t size = read_size(file, pos + 4, big_endian);
    const std::string id(reinterpret_cast<const char*>(file.data()) + pos, 4);
    if (id == "ID3 " || id == "id3 ") {
      return Bytes(file.begin() + static_cast<std::ptrdiff_t>(pos + 8),
                   file.begin() + static_cast<std::ptrdiff_t>(pos + 8 + size));
    }
    // An odd-sized chunk is followed by a padding byte its size does not count; without the last
    // term every later header would be read one byte early.
    pos += 8 + size + size % 2;
  }
  // No such chunk: the empty result cannot equal an expected tag, so the comparison in the test
  // fails.
  return {};
}

// The whole tag at the start of an MP3, padding included, or nothing. One letter is enough to tell
// them apart here, since an MPEG audio frame starts with 0xFF. An empty result lets callers erase
// its length without checking first.
Bytes leading_tag(const Bytes& file) {
  if (file.size() < 10 || file[0] != std::byte{'I'}) {
    return {};
  }
  return Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(syncsafe_length(file, 6)));
}

// --- FLAC: the Vorbis comment block ---------------------------------------------------------

void put_le(Bytes& out, std::size_t value) {
  // Vorbis comments store their lengths little-endian, although the FLAC block headers around them
  // are big-endian.
  for (int k = 0; k < 4; ++k) {
    out.push_back(static_cast<std::byte>(value >> (8 * k)));
  }
}

std::size_t get_le(const Bytes& in, std::size_t at) {
  return read_size(in, at, false);
}

// `flac` with its comment block replaced by one holding `entries` (its other blocks kept).
Bytes flac_with_comments(const Bytes& flac, const std::vector<std::string>& entries) {
  Bytes body;
  // The length of the vendor string "tagger" that follows; the two must change together.
  put_le(body, 6);
  const Bytes vendor = id3_bytes("tagger");
  body.insert(body.end(), vendor.begin(), vendor.end());
  put_le(body, entries.size());
  for (const std::string& entry : entries) {
    // The length covers the whole "KEY=value" entry, with no terminator.
    put_le(body, entry.size());
    const Bytes bytes = id3_bytes(entry);
    body.insert(body.end(), bytes.begin(), bytes.end());
  }
  Bytes out = id3_bytes("fLaC");
  std::vector<Bytes> blocks;
  std::size_t pos = 4;
  bool last = false;
  while (!last) {
    // A block header is one byte with the last-block flag in its top bit and the type in the other
    // seven, then a 24-bit big-endian size that leaves out these 4 bytes.
    const auto type = std::to_integer<unsigned>(flac[pos]) & 0x7F;
    last = (std::to_integer<unsigned>(flac[pos]) & 0x80) != 0;
    const std::size_t size = std::to_integer<std::size_t>(flac[pos + 1]) << 16 |
                             std::to_integer<std::size_t>(flac[pos + 2]) << 8 |
                             std::to_integer<std::size_t>(flac[pos + 3]);
    if (type != 4) {
      blocks.emplace_back(flac.begin() + static_cast<std::ptrdiff_t>(pos),
                          flac.begin() + static_cast<std::ptrdiff_t>(pos + 4 + size));
      // The flag is cleared on every copied block because the one that carried it may not end the
      // new list; it is set again after the loop.
      blocks.back()[0] &= std::byte{0x7F};
    }
    // STREAMINFO (type 0) has to stay the first block, so the new comment block goes straight
    // after it. Blocks of type 0, 4, 1 come out as 0, new 4, 1, and a file without comments gains
    // a block.
    if (type == 0) {
      Bytes comment{std::byte{4}, static_cast<std::byte>(body.size() >> 16),
                    static_cast<std::byte>(body.size() >> 8), static_cast<std::byte>(body.size())};
      comment.insert(comment.end(), body.begin(), body.end());
      blocks.push_back(std::move(comment));
    }
    pos += 4 + size;
  }
  blocks.back()[0] |= std::byte{0x80};
  for (const Bytes& block : blocks) {
    out.insert(out.end(), block.begin(), block.end());
  }
  // `pos` now stands after the last metadata block, so this copies the audio frames unchanged.
  out.insert(out.end(), flac.begin() + static_cast<std::ptrdiff_t>(pos), flac.end());
  return out;
}

// The comments of a FLAC file, as stored.
std::vector<std::string> flac_comments(const Bytes& flac) {
  std::size_t pos = 4;
  // Bounded by the file's size as well as the last-block flag, since this also reads what the
  // pipeline wrote.
  for (bool last = false; !last && pos + 4 <= flac.size();) {
    const auto type = std::to_integer<unsigned>(flac[pos]) & 0x7F;
    last = (std::to_integer<unsigned>(flac[pos]) & 0x80) != 0;
    const std::size_t size = std::to_integer<std::size_t>(flac[pos + 1]) << 16 |
                             std::to_integer<std::size_t>(flac[pos + 2]) << 8 |
                             std::to_integer<std::size_t>(flac[pos + 3]);
    if (type == 4) {
      std::size_t at = pos + 4;
      // Skips the vendor string, which the encoder may replace; for "tagger" that is 4 + 6 bytes.
      at += 4 + get_le(flac, at);
      const std::size_t count = get_le(flac, at);
      at += 4;
      std::vector<std::string> entries;
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t length = get_le(flac, at);
        entries.emplace_back(reinterpret_cast<const char*>(flac.data()) + at + 4, length);
        at += 4 + length;
      }
      return entries;
    }
    pos += 4 + size;
  }
  // No comment block: the test then compares an empty list with the entries it expects.
  return {};
}

// --- MP4: freeform items ----------------------------------------------------------------------

Bytes box(std::string_view type, const Bytes& payload) {
  Bytes out(4);
  // A box's size counts its own 8-byte header, so a 4-byte payload gives 12.
  test::put_size(out, 0, 8 + payload.size(), true);
  const Bytes name = id3_bytes(type);
  out.insert(out.end(), name.begin(), name.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// An iTunes-style "----" item. The mean and name boxes begin with 4 zero bytes of version and
// flags; the data box begins with type 1 (UTF-8 text) and a zero locale. The explicit length of 4
// is needed because the type starts with a zero byte.
Bytes freeform(std::string_view mean, std::string_view name, std::string_view value) {
  const Bytes zero(4, std::byte{0});
  return box("----", id3_cat({box("mean", id3_cat({zero, id3_bytes(mean)})),
                              box("name", id3_cat({zero, id3_bytes(name)})),
                              box("data", id3_cat({id3_bytes(std::string_view("\0\0\0\1", 4)), zero,
                                                   id3_bytes(value)}))}));
}

// The box of `type` among the children in [from, to) of `file`: its offset, or npos.
std::size_t child(const Bytes& file, std::size_t from, std::size_t to, std::string_view type) {
  for (std::size_t pos = from; pos + 8 <= to;) {
    const std::size_t size = read_size(file, pos, true);
    if (std::string(reinterpret_cast<const char*>(file.data()) + pos + 4, 4) == type) {
      return pos;
    }
    // A size below 8 cannot cover the header. Size 0 in particular would leave `pos` where it is
    // and loop for ever.
    if (size < 8) {
      break;
    }
    pos += size;
  }
  return std::string::npos;
}

// `m4a` (its moov last, holding udta/meta/ilst) with `items` appended to its item list.
Bytes m4a_with_items(Bytes m4a, const std::vector<Bytes>& items) {
  const std::size_t moov = child(m4a, 0, m4a.size(), "moov");
  const std::size_t moov_end = moov + read_size(m4a, moov, true);
  // The sample tables in moov hold absolute offsets into the audio data, and they are not
  // rewritten here. Growing a moov that comes last moves no audio, so they stay right. EXPECT is
  // used because ASSERT works in void functions alone.
  EXPECT_EQ(moov_end, m4a.size()) << "the fixture's moov must be its last box";
  const std::size_t udta = child(m4a, moov + 8, moov_end, "udta");
  const std::size_t meta = child(m4a, udta + 8, udta + read_size(m4a, udta, true), "meta");
  // meta carries 4 bytes of version and flags after its header, so its children start at 12, not
  // 8.
  const std::size_t ilst = child(m4a, meta + 12, meta + read_size(m4a, meta, true), "ilst");
  if (udta == std::string::npos || meta == std::string::npos || ilst == std::string::npos) {
    ADD_FAILURE() << "the fixture has no item list";
    return m4a;
  }
  Bytes all;
  for (const Bytes& item : items) {
    all.insert(all.end(), item.begin(), item.end());
  }
  const std::size_t ilst_end = ilst + read_size(m4a, ilst, true);
  m4a.insert(m4a.begin() + static_cast<std::ptrdiff_t>(ilst_end), all.begin(), all.end());
  // The four boxes are nested and all start before the insertion point, so their offsets still
  // hold, and each size grows by the same amount: 100 bytes of items add 100 to all four.
  for (const std::size_t at : {moov, udta, meta, ilst}) {
    test::put_size(m4a, at, read_size(m4a, at, true) + all.size(), true);
  }
  return m4a;
}

// Finds `needle` as one unbroken run anywhere in the file. An empty `needle` counts as not found,
// because the search then returns an empty range.
bool contains(const Bytes& haystack, const Bytes& needle) {
  return !std::ranges::search(haystack, needle).empty();
}

// A plan that lowers the level, so the old level tags become wrong while no limiting is asked for.
// -3 dB is also two whole 1.5 dB steps of MP3's global gain, which suits the frame gain path.
core::ProcessingPlan tag_plan(const fs::path& destination, ProcessingPath path) {
  core::ProcessingPlan plan;
  plan.source_file_id = "file_0123456789ab";
  plan.target_lufs = -14.0;
  plan.true_peak_ceiling_dbtp = -1.0;
  plan.mode = ProcessingMode::PreserveDynamics;
  plan.requested_gain_db = -3.0;
  plan.gain_achievable_without_limiting_db = -3.0;
  plan.applied_gain_db = -3.0;
  plan.selected_path = path;
  plan.destination_path = destination;
  plan.neutralize_replaygain = true;
  return plan;
}

// Matches a whole entry, not a part of one, so the tests pin the exact wording of each warning.
bool has(const std::vector<std::string>& list, std::string_view text) {
  return std::ranges::find(list, text) != list.end();
}

const char* const kOverviewNote =
    "Removed stale Serato overview (it pictured the track at its old level)";

TEST(PipelineTagTest, EveryKindOfOutputKeepsEveryDjTagByteForByte) {
  Bytes mp3 = test::read_bytes(test::fixture("tone.mp3"));
  // Whatever tags lame wrote are taken off both ends, so the source's only tags are the ones built
  // here.
  mp3.erase(mp3.begin(), mp3.begin() + static_cast<std::ptrdiff_t>(leading_tag(mp3).size()));
  if (mp3.size() > 128 && std::ranges::equal(id3_bytes("TAG"), std::span(mp3).last(128).first(3))) {
    mp3.resize(mp3.size() - 128);
  }
  // An ID3v1 tag of our own at the end: "TAG", title, artist, album (30 bytes each), year,
  // comment, genre.
  Bytes v1 = id3_bytes("TAG");
  for (const std::string_view field : {"Tone"sv, "Lumetra"sv, "Album"sv}) {
    Bytes padded = id3_bytes(field);
    padded.resize(30);
    v1.insert(v1.end(), padded.begin(), padded.end());
  }
  // Three letters and three 30-byte fields make 93 bytes; the 35 left are the year (4), the
  // comment (30) and the genre (1), all zero until the next line sets the genre.
  v1.resize(128, std::byte{0});
  v1.back() = std::byte{35};
  const Bytes tag = source_id3_tag();
  const Bytes tagged_mp3 = id3_cat({tag, mp3, v1});

  // Where the tags sit in the output, and so which comparison the switch below makes.
  enum class Kind { LeadingId3, WavChunk, AiffChunk, Flac, Mp4 };
  struct Case {
    const char* name;
    Bytes source;
    const char* extension;
    ProcessingPath path;
    Kind kind;
  };
  // ARTIST and GENRE appear twice on purpose: a reader that keeps one value per key would drop the
  // second.
  const std::vector<std::string> flac_entries = {
      "TITLE=Tone",
      "ARTIST=Lumetra",
      "ARTIST=Guest",
      "GENRE=House",
      "GENRE=Techno",
      "COMMENT=Peak-time opener",
      "SERATO_MARKERS_V2=YXBwbGljYXRpb24vb2N0ZXQtc3RyZWFtAABTZXJhdG8gTWFya2VyczIAAQFBUUFB",
      "SERATO_BEATGRID=YXBwbGljYXRpb24vb2N0ZXQtc3RyZWFtAABTZXJhdG8gQmVhdEdyaWQAAQA",
      "SERATO_OVERVIEW=YXBwbGljYXRpb24vb2N0ZXQtc3RyZWFtAABTZXJhdG8gT3ZlcnZpZXcAAQU",
      "SERATO_AUTOGAIN=" + lumetra::test::serato_autotags_base64(test::kSeratoAutotagsBody),
      "REPLAYGAIN_TRACK_GAIN=-6.20 dB",
      "INITIALKEY=8A",
  };
  // Derived from the source list, so the surviving entries must come out in the same order,
  // repeated keys included.
  std::vector<std::string> kept_entries = flac_entries;
  std::erase_if(kept_entries, [](const std::string& e) {
    return e.starts_with("SERATO_OVERVIEW") || e.starts_with("SERATO_AUTOGAIN") ||
           e.starts_with("REPLAYGAIN");
  });
  const std::vector<Bytes> kept_items = {
      freeform("com.serato.dj", "markersv2", "YXBwbGljYXRpb24vb2N0ZXQtc3RyZWFt"),
      freeform("com.serato.dj", "beatgrid", "AQAAAAAB"),
      freeform("com.native-instruments", "TraktorTags", "VFJBS1RPUg"),
  };
  const std::vector<Bytes> stale_items = {
      freeform("com.serato.dj", "overview", "AQUAAAAA"),
      freeform("com.serato.dj", "autgain",
               lumetra::test::serato_autotags_base64(test::kSeratoAutotagsBody)),
  };
  std::vector<Bytes> mp4_items = kept_items;
  // The stale items go between the first and second kept ones, so removing them has to close a gap
  // inside the list.
  mp4_items.insert(mp4_items.begin() + 1, stale_items.begin(), stale_items.end());

  // RIFF takes a little-endian "id3 " chunk and AIFF a big-endian "ID3 " one around the same tag.
  // The tagged MP3 runs twice, once re-encoded and once with its frames' gain changed.
  const Case cases[] = {
      {"WAV", test::with_chunk(test::read_bytes(test::fixture("tone16.wav")), "id3 ", tag, false),
       "wav", ProcessingPath::PcmRewrite, Kind::WavChunk},
      {"AIFF", test::with_chunk(test::read_bytes(test::fixture("tone.aiff")), "ID3 ", tag, true),
       "aiff", ProcessingPath::LosslessReencode, Kind::AiffChunk},
      {"FLAC", flac_with_comments(test::read_bytes(test::fixture("tone.flac")), flac_entries),
       "flac", ProcessingPath::LosslessReencode, Kind::Flac},
      {"ALAC", m4a_with_items(test::read_bytes(test::fixture("tone-alac.m4a")), mp4_items), "m4a",
       ProcessingPath::LosslessReencode, Kind::Mp4},
      {"MP3 re-encode", tagged_mp3, "mp3", ProcessingPath::LossyReencode, Kind::LeadingId3},
      {"MP3 frame gain", tagged_mp3, "mp3", ProcessingPath::LossyFrameGain, Kind::LeadingId3},
      {"AAC re-encode", m4a_with_items(test::read_bytes(test::fixture("tone-aac.m4a")), mp4_items),
       "m4a", ProcessingPath::LossyReencode, Kind::Mp4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempFolder dir;
    const fs::path source = dir / (std::string("source.") + c.extension);
    test::write_bytes(source, c.source);
    // The "out" folder does not exist yet in the fresh temporary folder, so creating it is left to
    // process_track.
    const fs::path destination = dir / "out" / (std::string("out.") + c.extension);

    const auto result = process_track(tag_plan(destination, c.path), source, nullptr);

    // A failure here leaves the whole test, so the cases after it do not run; the EXPECT checks
    // below let them continue.
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(test::read_bytes(source), c.source) << "the source is only read";
    EXPECT_EQ(result->metadata_preservation, CheckStatus::Passed);
    EXPECT_TRUE(result->metadata_verified);
    const std::vector<std::string>& w = result->warnings;
    EXPECT_TRUE(has(w, kOverviewNote));
    EXPECT_TRUE(has(w, "Removed stale Serato auto-gain (-3.256 dB)"));
    for (const std::string& warning : w) {
      // Reports of a damaged tag start this way, as in "Tag changed in the output: ...". Notes
      // about removed stale tags start with "Removed" and are allowed.
      EXPECT_FALSE(warning.starts_with("Tag ")) << warning;
    }
    const Bytes output = test::read_bytes(destination);
    switch (c.kind) {
      case Kind::LeadingId3:
        EXPECT_EQ(leading_tag(output), expected_id3_tag());
        // Must stop the test on a short file, since taking more elements from a span than it has
        // is undefined.
        ASSERT_GE(output.size(), v1.size());
        EXPECT_TRUE(std::ranges::equal(std::span(output).last(v1.size()), v1));
        EXPECT_TRUE(has(w, "Removed stale ReplayGain tags (TXXX \"REPLAYGAIN_TRACK_GAIN\")"));
        break;
      case Kind::WavChunk:
        // Equality covers the padding too, so the stale frames' space must have become zeros at
        // the tag's end, not a shorter chunk.
        EXPECT_EQ(id3_chunk(output, false), expected_id3_tag());
        break;
      case Kind::AiffChunk:
        EXPECT_EQ(id3_chunk(output, true), expected_id3_tag());
        break;
      case Kind::Flac:
        EXPECT_EQ(flac_comments(output), kept_entries);
        break;
      case Kind::Mp4:
        // Each item must survive byte for byte, but its place in the list is not checked.
        for (const Bytes& item : kept_items) {
          EXPECT_TRUE(contains(output, item));
        }
        EXPECT_FALSE(contains(output, id3_bytes("overview")));
        EXPECT_FALSE(contains(output, id3_bytes("autgain")));
        break;
    }
  }
}

// Tags whose sizes or layout defeat a naive reader: one read right loses only the auto-gain,
// one we cannot cut in place stays whole, with a warning.
TEST(PipelineTagTest, AwkwardId3TagsLoseOnlyTheAutoGainOrNothing) {
  Bytes mp3 = test::read_bytes(test::fixture("tone.mp3"));
  mp3.erase(mp3.begin(), mp3.begin() + static_cast<std::ptrdiff_t>(leading_tag(mp3).size()));
  const Bytes autotags = id3_frame("GEOB", geob_body("Serato Autotags", test::kSeratoAutotagsBody));
  // Plain 32-bit sizes in an ID3v2.4 tag (old iTunes): the 300-byte frame reads wrong as
  // syncsafe.
  const std::vector<Bytes> frames = {
      id3_frame("TIT2", id3_text("Tone")), autotags,
      id3_frame("GEOB", geob_body("Serato Markers2", Bytes(300, std::byte{0x01}))),
      id3_frame("TPE1", id3_text("Lumetra"))};
  // The last argument makes this version 2.4, where frame sizes should be syncsafe. A plain size
  // of 300 is 00 00 01 2C, which a syncsafe reader takes as 128 + 44 = 172, so it would look for
  // the next frame too early.
  const Bytes itunes = id3_tag(frames, 16, 4);
  // The auto-gain frame's bytes become padding, so the tag stays as long as the source's.
  const Bytes itunes_kept = id3_tag({frames[0], frames[2], frames[3]}, 16 + autotags.size(), 4);
  // Unsynchronised as a whole (ID3v2.3): no 0xFF in it, so the bytes read the same either way.
  const Bytes unsynchronised = id3_tag(frames, 16, 3, 0x80);

  struct Case {
    const char* name;
    Bytes tag;
    ProcessingPath path;
    Bytes expected;
    // Whether the auto-gain is cut; it decides both the warning expected and the status.
    bool removed;
  };
  // Each tag goes through both MP3 paths, because one changes the existing frames and the other
  // encodes new ones, and the tag has to come out alike.
  const Case cases[] = {
      {"iTunes sizes, frame gain", itunes, ProcessingPath::LossyFrameGain, itunes_kept, true},
      {"iTunes sizes, re-encode", itunes, ProcessingPath::LossyReencode, itunes_kept, true},
      {"unsynchronised, frame gain", unsynchronised, ProcessingPath::LossyFrameGain, unsynchronised,
       false},
      {"unsynchronised, re-encode", unsynchronised, ProcessingPath::LossyReencode, unsynchronised,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempFolder dir;
    const fs::path source = dir / "source.mp3";
    test::write_bytes(source, id3_cat({c.tag, mp3}));
    const fs::path destination = dir / "out" / "out.mp3";

    const auto result = process_track(tag_plan(destination, c.path), source, nullptr);

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(leading_tag(test::read_bytes(destination)), c.expected);
    const std::vector<std::string>& w = result->warnings;
    // The two warnings exclude each other: the auto-gain is reported either as removed or as left
    // behind.
    EXPECT_EQ(has(w, "Removed stale Serato auto-gain (-3.256 dB)"), c.removed);
    EXPECT_EQ(has(w, "Stale tag left in the output: GEOB \"Serato Autotags\""), !c.removed);
    // A stale tag left whole lowers the check to a pass with warnings, not a failure, since
    // nothing was lost.
    EXPECT_EQ(result->metadata_preservation,
              c.removed ? CheckStatus::Passed : CheckStatus::PassedWithWarnings)
        << ::testing::PrintToString(w);
  }
}

// A fake encoder: the real FFmpeg, told to write other lyrics than the source's. The restored
// items cannot mend an item FFmpeg wrote itself, so the check must see the change.
TEST(PipelineTagTest, OutputWhoseEncoderChangedATagIsNotPassed) {
  const test::TempFolder dir;
  const fs::path fake = dir / "ffmpeg";
  // The script takes the output name off the end and puts its own -metadata before it, where it
  // follows, and so overrides, the lyrics options given earlier. The space in "${@: -1}" matters:
  // without it bash would read a default value instead of the last argument.
  test::write_text(fake,
                   "#!/bin/bash\n"
                   "out=\"${@: -1}\"\n"
                   "set -- \"${@:1:$(($# - 1))}\"\n"
                   "exec ffmpeg \"$@\" -metadata lyrics=Rewritten \"$out\"\n");
  fs::permissions(fake, fs::perms::owner_all);
  ::setenv("LUMETRA_FFMPEG_PATH", fake.string().c_str(), 1);
  // A scope guard: the deleter clears the variable however the test ends, a failed ASSERT
  // included. Being declared after `dir`, it runs before the folder with the script is removed, so
  // later tests never inherit a path to a deleted file.
  const std::unique_ptr<const char, void (*)(const char*)> unset(
      "LUMETRA_FFMPEG_PATH", [](const char* name) { ::unsetenv(name); });

  const fs::path source = dir / "source.m4a";
  const fs::path made = dir / "made.m4a";
  // This calls ffmpeg through PATH, not through the variable set above, so the source keeps its
  // original lyrics.
  ASSERT_EQ(std::system(("ffmpeg -nostdin -hide_banner -loglevel error -y -i '" +
                         test::fixture("tone16.wav").string() +
                         "' -c:a alac -metadata title=Tone -metadata artist=Lumetra "
                         "-metadata lyrics='la la la' '" +
                         made.string() + "'")
                            .c_str()),
            0);
  // The freeform item is added to FFmpeg's own item list, giving the source one tag that the fake
  // encoder leaves alone beside the one it rewrites.
  test::write_bytes(source,
                    m4a_with_items(test::read_bytes(made),
                                   {freeform("com.serato.dj", "markersv2", "YXBwbGljYXRpb24")}));
  const fs::path destination = dir / "out" / "out.m4a";

  const auto result =
      process_track(tag_plan(destination, ProcessingPath::LosslessReencode), source, nullptr);

  ASSERT_TRUE(result) << result.error().message();
  // process_track still returns a result: a tag mismatch is reported in the record, not as an
  // error of the run.
  EXPECT_EQ(result->metadata_preservation, CheckStatus::Failed);
  EXPECT_FALSE(result->metadata_verified);
  EXPECT_TRUE(has(result->warnings, "Tag changed in the output: \xC2\xA9lyr"));
  EXPECT_NE(result->verification_status, core::VerificationStatus::Passed);
  // The rest of the tags came through.
  EXPECT_TRUE(contains(test::read_bytes(destination),
                       freeform("com.serato.dj", "markersv2", "YXBwbGljYXRpb24")));
}

}  // namespace
}  // namespace lumetra::processor
