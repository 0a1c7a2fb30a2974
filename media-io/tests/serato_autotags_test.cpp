/*
 * Checks the reading and removal of Serato's Autotags object, first as a bare body and as base64,
 * then inside hand-built ID3v2 tags, and finally at the head of a whole MP3 file. The removal
 * tests share one pattern: build a buffer from frames, let the function edit it in place, and
 * compare all its bytes with a tag built without the frame. The removed frame's length goes into
 * that tag's padding, so a changed tag size or a shifted byte shows up as a mismatch.
 */
#include "media-io/serato_autotags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media-io/mp3_gain.hpp"
#include "test-support/id3_tags.hpp"

namespace lumetra::media {
namespace {

using test::geob_body;
using test::id3_bytes;
using test::id3_frame;
using test::id3_tag;
using test::id3_text;
using test::Id3Bytes;

// The numbers are stored as text, in the order BPM, auto gain, gain. Removal tests reuse this
// body, so a change here also changes the frame lengths they compute.
const Id3Bytes kAutotags = test::serato_autotags_body("120.00", "-3.256", "0.000");

// Builds a GEOB body with text encoding 1, UTF-16 with a byte order mark. The MIME type stays
// single-byte text with one zero after it, while file name and description end in two zeros. The
// description must be ASCII, since each character is widened by adding a zero high byte.
Id3Bytes utf16_geob(std::string_view description, const Id3Bytes& object) {
  Id3Bytes body{std::byte{1}};
  for (const std::byte b : id3_bytes("application/octet-stream")) {
    body.push_back(b);
  }
  body.push_back(std::byte{0});
  // An empty file name still needs its byte order mark (FF FE, little-endian) and its two-byte
  // terminator, or the description would be read as the name.
  body.insert(body.end(), {std::byte{0xFF}, std::byte{0xFE}, std::byte{0}, std::byte{0}});
  body.insert(body.end(), {std::byte{0xFF}, std::byte{0xFE}});
  for (const char c : description) {
    body.push_back(static_cast<std::byte>(c));
    body.push_back(std::byte{0});
  }
  body.insert(body.end(), {std::byte{0}, std::byte{0}});
  body.insert(body.end(), object.begin(), object.end());
  return body;
}

TEST(SeratoAutotags, BodiesAndPayloads) {
  const auto parsed = parse_serato_autotags_body(kAutotags);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->bpm, 120.0);
  EXPECT_EQ(parsed->auto_gain_db, -3.256);
  EXPECT_EQ(parsed->gain_db, 0.0);
  EXPECT_EQ(
      parse_serato_autotags_body(test::serato_autotags_body("98", "+1.5", "-2"))->auto_gain_db,
      1.5);
  // Refused bodies: an empty one, one that ends after two bytes, one whose middle number is not a
  // number, and a good one without its last byte.
  for (const Id3Bytes& broken :
       {Id3Bytes{}, Id3Bytes{std::byte{2}, std::byte{1}}, test::serato_autotags_body("1", "x", "2"),
        Id3Bytes(kAutotags.begin(), kAutotags.end() - 1)}) {
    EXPECT_FALSE(parse_serato_autotags_body(broken));
  }

  const std::string base64 = test::serato_autotags_base64(kAutotags);
  const auto payload = decode_base64(base64);
  ASSERT_TRUE(payload);
  const auto body = serato_autotags_payload_body(*payload);
  ASSERT_TRUE(body);
  EXPECT_EQ(Id3Bytes(body->begin(), body->end()), kAutotags);
  // Line breaks and padding are accepted; other characters are not.
  EXPECT_EQ(decode_base64(base64.substr(0, 8) + "\n" + base64.substr(8)), payload);
  // Four characters carry 24 bits, and one "=" leaves two bytes: T, W, E are 19, 22, 4, giving
  // 0x4D 0x61 and two spare zero bits.
  EXPECT_EQ(decode_base64("TWE="), id3_bytes("Ma"));
  EXPECT_EQ(decode_base64("TWE"), id3_bytes("Ma"));
  EXPECT_FALSE(decode_base64("TW*E"));
  // A lone character holds 6 bits, too few for a byte, so this is an error and not an empty
  // result.
  EXPECT_FALSE(decode_base64("T"));
  EXPECT_FALSE(serato_autotags_payload_body(id3_bytes("application/octet-stream")));
}

TEST(SeratoAutotags, RemovalKeepsEveryOtherFrameAndTheTagSize) {
  const Id3Bytes title = id3_frame("TIT2", id3_text("Intro"));
  const Id3Bytes markers =
      id3_frame("GEOB", geob_body("Serato Markers2", id3_bytes("\x01\x01xyz")));
  const Id3Bytes autotags = id3_frame("GEOB", geob_body("Serato Autotags", kAutotags));
  const Id3Bytes artist = id3_frame("TPE1", id3_text("Someone"));
  struct Case {
    const char* name;
    Id3Bytes tag;
    std::size_t removed;
    Id3Bytes expected;
    // The object is read but cannot be cut out in place (it stays, found, after the removal).
    bool stays = false;
  };
  // Freed bytes become padding: the first case goes from 16 bytes of padding to 16 plus the
  // frame's length. The v2.4 case can add the length of the v2.3 frame, because both versions use
  // ten-byte frame headers and differ only in how the size is encoded.
  const Case cases[] = {
      {"v2.3, between frames", id3_tag({title, autotags, markers, artist}, 16), 1,
       id3_tag({title, markers, artist}, 16 + autotags.size())},
      {"v2.3, first frame, no padding", id3_tag({autotags, title}), 1,
       id3_tag({title}, autotags.size())},
      {"v2.4 syncsafe sizes",
       id3_tag({id3_frame("TIT2", id3_text("Intro"), true),
                id3_frame("GEOB", geob_body("Serato Autotags", kAutotags), true)},
               4, 4),
       1, id3_tag({id3_frame("TIT2", id3_text("Intro"), true)}, 4 + autotags.size(), 4)},
      {"UTF-16 description",
       id3_tag({title, id3_frame("GEOB", utf16_geob("Serato Autotags", kAutotags))}), 1,
       id3_tag({title}, id3_frame("GEOB", utf16_geob("Serato Autotags", kAutotags)).size())},
      {"only other Serato objects", id3_tag({title, markers}), 0, id3_tag({title, markers})},
      {"compressed frame left alone",
       id3_tag({id3_frame("GEOB", geob_body("Serato Autotags", kAutotags), false, 0x80)}), 0,
       id3_tag({id3_frame("GEOB", geob_body("Serato Autotags", kAutotags), false, 0x80)})},
      {"unsynchronised tag left alone", id3_tag({autotags}, 0, 3, 0x80), 0,
       id3_tag({autotags}, 0, 3, 0x80), true},
      {"ID3v2.2 left alone", id3_tag({autotags}, 0, 2), 0, id3_tag({autotags}, 0, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Finding and removing must agree, except for the unsynchronised tag: its object can be read,
    // yet the tag must come out unchanged.
    EXPECT_EQ(find_serato_autotags_in_id3v2(c.tag).has_value(), c.removed == 1 || c.stays);
    Id3Bytes tag = c.tag;
    EXPECT_EQ(remove_serato_autotags_from_id3v2(tag), c.removed);
    EXPECT_EQ(tag, c.expected);
    EXPECT_EQ(find_serato_autotags_in_id3v2(tag).has_value(), c.stays);
  }

  // A frame whose size runs past the tag ends the walk; nothing outside the tag is touched.
  Id3Bytes cut = id3_tag({title, autotags});
  Id3Bytes file = cut;
  // The Autotags frame is last, so losing three bytes makes it run past the buffer while the
  // headers still state the full sizes.
  file.resize(cut.size() - 3);
  EXPECT_EQ(remove_serato_autotags_from_id3v2(file), 0u);
}

TEST(SeratoAutotags, LeadingTagsOfAnMp3FileLoseTheObjectAndTheAudioStays) {
  const Id3Bytes first = id3_tag({id3_frame("TIT2", id3_text("A")),
                                  id3_frame("GEOB", geob_body("Serato Autotags", kAutotags))});
  const Id3Bytes second = id3_tag({id3_frame("GEOB", geob_body("Serato Autotags", kAutotags)),
                                   id3_frame("TPE1", id3_text("B"))});
  // Bytes after the tags that look like a tag are audio: never changed.
  const Id3Bytes audio = id3_tag({id3_frame("GEOB", geob_body("Serato Autotags", kAutotags))});
  Id3Bytes file = first;
  file.insert(file.end(), second.begin(), second.end());
  std::vector<std::byte> bytes = file;
  // The single 0xFF breaks the run of tags, so the tag-shaped bytes after it must survive although
  // they hold a removable frame.
  bytes.insert(bytes.end(), std::byte{0xFF});
  bytes.insert(bytes.end(), audio.begin(), audio.end());

  remove_serato_autotags_from_leading_tags(bytes);
  // Each tag gets its own padding, so the second tag and the audio keep their offsets.
  Id3Bytes expected = id3_tag({id3_frame("TIT2", id3_text("A"))},
                              id3_frame("GEOB", geob_body("Serato Autotags", kAutotags)).size());
  const Id3Bytes second_expected =
      id3_tag({id3_frame("TPE1", id3_text("B"))},
              id3_frame("GEOB", geob_body("Serato Autotags", kAutotags)).size());
  expected.insert(expected.end(), second_expected.begin(), second_expected.end());
  expected.insert(expected.end(), std::byte{0xFF});
  expected.insert(expected.end(), audio.begin(), audio.end());
  EXPECT_EQ(bytes, expected);
}

}  // namespace
}  // namespace lumetra::media
