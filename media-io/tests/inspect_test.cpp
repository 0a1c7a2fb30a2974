/*
 * Builds short MP3, MP4 and FLAC byte streams in memory and checks what the inspection functions
 * report about them. Small append helpers feed the stream builders, whose results fill a local
 * table of cases in each test; a loop then runs the function under test with the case name in the
 * trace. Header, bit rate and gapless cases pass bytes directly, MP4 and FLAC cases go through a
 * scratch file, and the ID3v2 cases do both. The MP3 builders take their frame lengths from
 * parse_mpeg_layer3_header, so an error in that parser also shows up in the scan tests.
 */
#include "media-io/inspect.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "media-io/mpeg_header.hpp"

namespace lumetra::media {
namespace {

using Bytes = std::vector<std::byte>;

// Takes ints so that callers can mix literals such as 0xFF with computed values; the cast keeps
// the low 8 bits of each.
void append(Bytes& out, std::initializer_list<int> values) {
  for (const int v : values) {
    out.push_back(static_cast<std::byte>(v));
  }
}
void append(Bytes& out, std::string_view text) {
  for (const char c : text) {
    out.push_back(static_cast<std::byte>(c));
  }
}
void append_zeros(Bytes& out, std::size_t count) {
  out.insert(out.end(), count, std::byte{0});
}
// Writes the high byte first, the order that Xing flags and MP4 box sizes use: 316 becomes 00 00
// 01 3C.
void append_be32(Bytes& out, std::uint32_t v) {
  append(out, {static_cast<int>(v >> 24), static_cast<int>((v >> 16) & 0xFF),
               static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF)});
}

// An MPEG-1 Layer III frame (no CRC, joint stereo) with a zero body.
// kbps index: 1 = 32, 2 = 40, 9 = 128, 10 = 160, 11 = 192, 14 = 320; rate index 0 = 44.1 kHz,
// 1 = 48 kHz.
void append_frame(Bytes& out, int kbps_index, int rate_index = 0) {
  // The third byte leaves the padding bit clear: bit rate index 9 with rate index 0 gives 0x90, a
  // frame of 417 bytes.
  const Bytes header = {std::byte{0xFF}, std::byte{0xFB},
                        static_cast<std::byte>((kbps_index << 4) | (rate_index << 2)),
                        std::byte{0x40}};
  // The parser supplies the length, which must be exact for the next header to lie where a scan
  // looks for it. A failed assertion here leaves this helper only: the test is marked failed but
  // carries on with a shorter stream.
  const auto parsed = parse_mpeg_layer3_header(header);
  ASSERT_TRUE(parsed);
  out.insert(out.end(), header.begin(), header.end());
  append_zeros(out, parsed->frame_length - 4);
}

Bytes frames(std::initializer_list<int> kbps_indices, int rate_index = 0) {
  Bytes out;
  for (const int index : kbps_indices) {
    append_frame(out, index, rate_index);
  }
  return out;
}

TEST(MpegFrameHeader, ParsesLayerThreeHeadersAndRejectsTheRest) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<MpegFrameHeader> expected;
    std::size_t side_info_size = 0;
  };
  using V = MpegVersion;
  // Expected lengths are rounded down: 144 * 128000 / 44100 gives 417, and the padding bit adds
  // one byte for 418. The MPEG-2 and 2.5 rows use 72 in place of 144, so 72 * 64000 / 22050 gives
  // 208. An empty expected value means that the header must be refused.
  const Case cases[] = {
      {"MPEG-1 128k 44.1k",
       {std::byte{0xFF}, std::byte{0xFB}, std::byte{0x90}, std::byte{0x64}},
       MpegFrameHeader{V::Mpeg1, false, 128, 44100, false, 1, 417},
       32},
      {"CRC, padding, mono",
       {std::byte{0xFF}, std::byte{0xFA}, std::byte{0x92}, std::byte{0xC0}},
       MpegFrameHeader{V::Mpeg1, true, 128, 44100, true, 3, 418},
       17},
      {"MPEG-2 64k 22.05k mono",
       {std::byte{0xFF}, std::byte{0xF3}, std::byte{0x80}, std::byte{0xC4}},
       MpegFrameHeader{V::Mpeg2, false, 64, 22050, false, 3, 208},
       9},
      {"MPEG-2.5 8k 11.025k",
       {std::byte{0xFF}, std::byte{0xE3}, std::byte{0x10}, std::byte{0}},
       MpegFrameHeader{V::Mpeg25, false, 8, 11025, false, 0, 52},
       17},
      {"free format", {std::byte{0xFF}, std::byte{0xFB}, std::byte{0x00}, std::byte{0}}, {}},
      {"bit rate index 15", {std::byte{0xFF}, std::byte{0xFB}, std::byte{0xF0}, std::byte{0}}, {}},
      {"sample rate index 3",
       {std::byte{0xFF}, std::byte{0xFB}, std::byte{0x9C}, std::byte{0}},
       {}},
      {"reserved version", {std::byte{0xFF}, std::byte{0xEB}, std::byte{0x90}, std::byte{0}}, {}},
      {"layer II", {std::byte{0xFF}, std::byte{0xFD}, std::byte{0x90}, std::byte{0}}, {}},
      {"no sync", {std::byte{0xFF}, std::byte{0x7B}, std::byte{0x90}, std::byte{0}}, {}},
      {"three bytes", {std::byte{0xFF}, std::byte{0xFB}, std::byte{0x90}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto header = parse_mpeg_layer3_header(c.bytes);
    EXPECT_EQ(header, c.expected);
    // The side information is compared when both values exist, so a wrongly accepted or refused
    // header fails above without an empty optional being read here.
    if (header && c.expected) {
      EXPECT_EQ(header->side_info_size(), c.side_info_size);
      // Side information follows the 4 header bytes, or the 2 CRC bytes after them when the frame
      // is protected.
      EXPECT_EQ(header->side_info_offset(), c.expected->has_crc ? 6u : 4u);
    }
  }
}

TEST(ScanMp3Bitrate, CountsOnlyConfirmedFramesOfOneStream) {
  using Result = std::optional<std::pair<std::uint64_t, bool>>;
  // The 320k frame is whole, but "more junk" stands where the next header would be. Were it
  // counted, the mean would be (320 + 3 * 128) / 4 = 176 kbit/s and the stream would be reported
  // as variable.
  Bytes junk_with_false_sync;
  append(junk_with_false_sync, "junk");
  append_frame(junk_with_false_sync, 14);  // a 320k "frame" that nothing follows
  append(junk_with_false_sync, "more junk");
  const Bytes stream = frames({9, 9, 9});
  junk_with_false_sync.insert(junk_with_false_sync.end(), stream.begin(), stream.end());

  // The marker and its zeros make up the 128 bytes of an ID3v1 tag. The final 192k frame has no
  // frame after it, so the result includes it only if the tag counts as confirmation: (128 + 128 +
  // 192) / 3 = 149.333 kbit/s.
  Bytes with_id3v1 = frames({9, 9, 11});
  append(with_id3v1, "TAG");
  append_zeros(with_id3v1, 125);
  Bytes with_ape = frames({9, 9, 11});
  append(with_ape, "APETAGEX");
  append_zeros(with_ape, 24);
  // The last header announces 626 bytes and 104 are present. It must still confirm the second 128k
  // frame without adding its own 192k to the mean.
  Bytes truncated = frames({9, 9});
  append(truncated, {0xFF, 0xFB, 0xB0, 0x40});  // a 192k header whose frame is cut off
  append_zeros(truncated, 100);
  Bytes rate_change = frames({9, 9, 9});
  const Bytes at_48k = frames({14, 14, 14}, 1);
  rate_change.insert(rate_change.end(), at_48k.begin(), at_48k.end());
  // The three 320k frames come after the 512th frame. Counting them would raise the mean to about
  // 129118 bit/s and set the variable flag, so the case fails if the limit grows.
  Bytes over_the_cap;
  for (int i = 0; i < 512; ++i) {
    append_frame(over_the_cap, 9);
  }
  const Bytes later = frames({14, 14, 14});
  over_the_cap.insert(over_the_cap.end(), later.begin(), later.end());

  struct Case {
    const char* name;
    Bytes bytes;
    Result expected;
  };
  // The expected pair holds the mean in bit/s and whether the rates differ. Each frame weighs the
  // same whatever its length: 128, 192 and 160 average to 160, and 32, 32 and 40 to 34.667. Ending
  // exactly at the end of the data is enough for the second of two frames, but not for a frame on
  // its own.
  const Case cases[] = {
      {"constant bit rate", frames({9, 9, 9, 9}), Result{{128000, false}}},
      {"mean of a variable stream", frames({9, 11, 10}), Result{{160000, true}}},
      {"mean rounds to nearest", frames({1, 1, 2}), Result{{34667, true}}},
      {"last frame ends the data", frames({9, 11}), Result{{160000, true}}},
      {"unconfirmed sync in junk", junk_with_false_sync, Result{{128000, false}}},
      {"ID3v1 tag confirms the last frame", with_id3v1, Result{{149333, true}}},
      {"APE tag confirms the last frame", with_ape, Result{{149333, true}}},
      {"cut-off frame ends the scan", truncated, Result{{128000, false}}},
      {"another sample rate is skipped", rate_change, Result{{128000, false}}},
      {"at most 512 frames", over_the_cap, Result{{128000, false}}},
      {"a lone frame is unconfirmed", frames({9}), std::nullopt},
      {"no frames", Bytes(4000, std::byte{0x11}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan_mp3_bitrate(c.bytes), c.expected);
  }
}

// A 128 kbit/s stream whose first frame is a Xing/Info frame with `flags` and, at its end,
// `encoder` and the 24 bits of delay and padding of a LAME extension, followed by a frame of
// audio.
Bytes tagged_stream(std::string_view tag, std::uint32_t flags, std::string_view encoder,
                    std::uint32_t delay, std::uint32_t padding) {
  // The second frame gives the first one a successor, so that the first can be recognised as part
  // of a stream.
  Bytes out = frames({9, 9});
  Bytes xing;
  append(xing, tag);
  append_be32(xing, flags);
  // The low four flag bits announce a frame count, a byte count, a 100-byte seek table and a
  // quality value, in that order. Flags 15 take 112 bytes and flags 5 take 104, so the extension
  // moves with the flags.
  append_zeros(xing, ((flags & 1) != 0 ? 4 : 0) + ((flags & 2) != 0 ? 4 : 0) +
                         ((flags & 4) != 0 ? 100 : 0) + ((flags & 8) != 0 ? 4 : 0));
  append(xing, encoder);
  // Delay and padding start 21 bytes into the extension. The encoder text must not exceed 21
  // characters, or this unsigned subtraction wraps to a huge count.
  append_zeros(xing, 21 - encoder.size());
  // Two 12-bit values share three bytes, so both must stay below 4096. Delay 576 (0x240) and
  // padding 1234 (0x4D2) become 24 04 D2.
  append(xing,
         {static_cast<int>(delay >> 4), static_cast<int>(((delay & 0xF) << 4) | (padding >> 8)),
          static_cast<int>(padding & 0xFF)});
  // Overwrites zeros in place rather than inserting, which keeps the first frame at 417 bytes and
  // the second header where it belongs. With all fields present the block ends at byte 180.
  std::copy(xing.begin(), xing.end(), out.begin() + 4 + 32);  // after the side information
  return out;
}

// The delay and padding gapless decoders trim come from the LAME extension after the Xing or
// Info fields that the flags say are present; without such an extension there is nothing.
TEST(ScanMp3GaplessTag, ReadsTheLameExtensionOfTheFirstFrame) {
  struct Case {
    const char* name;
    Bytes stream;
    std::optional<Mp3GaplessTag> expected;
  };
  const Case cases[] = {
      {"Info, every field", tagged_stream("Info", 15, "LAME3.100", 576, 1234),
       Mp3GaplessTag{576, 1234}},
      {"Xing, frames and TOC only", tagged_stream("Xing", 5, "Lavc59.37", 1105, 4095),
       Mp3GaplessTag{1105, 4095}},
      {"Xing without LAME extension", tagged_stream("Xing", 15, "", 576, 100), std::nullopt},
      {"no Xing frame", frames({9, 9, 9}), std::nullopt},
      {"not MPEG audio", Bytes(600, std::byte{0x11}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan_mp3_gapless_tag(c.stream), c.expected);
  }
  // A file FFmpeg's LAME wrote, behind its ID3v2 tag.
  const auto tagged = read_mp3_gapless_tag(test::fixture("cbr.mp3"));
  ASSERT_TRUE(tagged);
  EXPECT_EQ(tagged->delay, 576u);
}

// The size field excludes the 10-byte header and the optional 10-byte footer, and stores 7 bits
// per byte: 300 becomes 0, 0, 2, 44. The footer is represented by zeros and announced by flag
// 0x10.
Bytes id3v2_tag(std::uint32_t size, bool footer = false) {
  Bytes out;
  append(out, "ID3");
  append(out, {4, 0, footer ? 0x10 : 0, static_cast<int>((size >> 21) & 0x7F),
               static_cast<int>((size >> 14) & 0x7F), static_cast<int>((size >> 7) & 0x7F),
               static_cast<int>(size & 0x7F)});
  append_zeros(out, size + (footer ? 10 : 0));
  return out;
}

TEST(SkipId3v2Tags, SkipsUpToEightLeadingTagsInMemoryAndInFiles) {
  const auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
      out.insert(out.end(), part.begin(), part.end());
    }
    append(out, "audio");
    return out;
  };
  Bytes oversized = id3v2_tag(0);
  oversized[9] = std::byte{0x7F};  // claims 127 bytes that are not there
  Bytes nine;
  for (int i = 0; i < 9; ++i) {
    const Bytes tag = id3v2_tag(0);
    nine.insert(nine.end(), tag.begin(), tag.end());
  }
  struct Case {
    const char* name;
    Bytes bytes;
    std::uint64_t offset;
  };
  // Offsets add 10 bytes per header: 20 + 10 and 5 + 10 give 45, and a footer makes 20 into 40.
  // Size 0x4000 is stored as 0, 1, 0, 0, which plain 8-bit bytes would misread as 65536. An
  // oversized tag yields its declared end, 137, although the data has 10 bytes.
  const Case cases[] = {
      {"no tag", join({}), 0},
      {"one tag", join({id3v2_tag(300)}), 310},
      {"synchsafe size", join({id3v2_tag(0x4000)}), 10 + 0x4000},
      {"footer", join({id3v2_tag(20, true)}), 40},
      {"two tags", join({id3v2_tag(20), id3v2_tag(5)}), 45},
      {"tag larger than the data", oversized, 137},
      {"only eight are skipped", nine, 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(skip_id3v2_tags(std::span<const std::byte>(c.bytes)), c.offset);
    const auto path = test::scratch_path("tags.mp3");
    test::write_bytes(path, c.bytes);
    std::FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    const auto offset = skip_id3v2_tags(file);
    ASSERT_TRUE(offset);
    EXPECT_EQ(*offset, c.offset);
    // The file overload must also leave the read position at the returned offset, even where that
    // lies past the end of the file.
    EXPECT_EQ(static_cast<std::uint64_t>(ftello(file)), c.offset);
    std::fclose(file);
  }
}

// The stored size counts the 8 header bytes, so a payload of 16 is written as 24.
void append_box(Bytes& out, std::string_view type, std::uint32_t payload) {
  append_be32(out, payload + 8);
  append(out, type);
  append_zeros(out, payload);
}

TEST(ReadMp4MdatBytes, AddsThePayloadOfEveryTopLevelMdat) {
  Bytes two;
  append_box(two, "ftyp", 16);
  append_box(two, "mdat", 1000);
  append_box(two, "moov", 40);
  append_box(two, "mdat", 24);
  Bytes large;
  append_box(large, "ftyp", 8);
  // Size 1 means that a 64-bit size follows the type. That size counts all 16 header bytes, hence
  // 316 for a payload of 300.
  append_be32(large, 1);
  append(large, "mdat");
  append_be32(large, 0);
  append_be32(large, 16 + 300);
  append_zeros(large, 300);
  Bytes to_end;
  append_box(to_end, "ftyp", 8);
  // Size 0 marks a box that extends to the end of the file, so the 77 bytes must be derived from
  // the file length.
  append_be32(to_end, 0);
  append(to_end, "mdat");
  append_zeros(to_end, 77);
  Bytes clipped;
  append_be32(clipped, 8 + 5000);
  append(clipped, "mdat");
  append_zeros(clipped, 200);
  Bytes broken;
  append_box(broken, "ftyp", 8);
  append_be32(broken, 4);  // a size below 8 ends the walk before the mdat
  append(broken, "free");
  append_box(broken, "mdat", 50);
  Bytes no_mdat;
  append_box(no_mdat, "ftyp", 8);
  append_box(no_mdat, "moov", 8);
  Bytes empty_mdat;
  append_box(empty_mdat, "mdat", 0);

  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<std::uint64_t> expected;
  };
  // Payloads are summed without headers, 1000 + 24 = 1024. A total of zero is reported as no
  // value, the same as a file without an mdat box.
  const Case cases[] = {
      {"two mdat boxes", two, 1024},
      {"64-bit size", large, 300},
      {"size 0 runs to the end", to_end, 77},
      {"clipped to the file", clipped, 200},
      {"size below 8 stops", broken, std::nullopt},
      {"no mdat", no_mdat, std::nullopt},
      {"empty mdat", empty_mdat, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = test::scratch_path("boxes.m4a");
    test::write_bytes(path, c.bytes);
    EXPECT_EQ(read_mp4_mdat_bytes(path), c.expected);
  }
  EXPECT_EQ(read_mp4_mdat_bytes(test::scratch_path("missing.m4a")), std::nullopt);
}

TEST(FlacAudioSize, IsWhatFollowsTheLastMetadataBlock) {
  // Lays out the marker, a 38-byte STREAMINFO block, a padding block with a 4-byte header, then
  // the audio. The top bit of a block's first byte marks the last block, and the next 24 bits hold
  // its length.
  const auto flac = [](std::uint32_t padding, std::uint32_t audio, bool last_flag) {
    Bytes out;
    append(out, "fLaC");
    append(out, {0x00, 0, 0, 34});  // STREAMINFO, not last
    append_zeros(out, 34);
    append(out, {last_flag ? 0x81 : 0x01, static_cast<int>(padding >> 16),
                 static_cast<int>((padding >> 8) & 0xFF), static_cast<int>(padding & 0xFF)});
    append_zeros(out, padding);
    append_zeros(out, audio);
    return out;
  };
  Bytes tagged = id3v2_tag(50);
  const Bytes body = flac(100, 500, true);
  tagged.insert(tagged.end(), body.begin(), body.end());
  Bytes past_the_end = flac(100, 0, true);  // the padding block claims 100 bytes, 10 remain
  past_the_end.resize(4 + 38 + 4 + 10);
  Bytes not_flac;
  append(not_flac, "RIFF");
  append_zeros(not_flac, 96);

  struct Case {
    const char* name;
    Bytes bytes;
    std::uint64_t expected;
  };
  // When the block chain cannot be followed to a last block inside the file, the expected answer
  // is the whole file size: 56 for both damaged chains and 100 for the RIFF data. A leading ID3v2
  // tag is left out of the audio size.
  const Case cases[] = {
      {"blocks then audio", flac(100, 500, true), 500},
      {"after an ID3v2 tag", tagged, 500},
      {"block past the end", past_the_end, 4 + 38 + 4 + 10},
      {"no last block", flac(10, 0, false), 4 + 38 + 14},
      {"not FLAC", not_flac, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = test::scratch_path("audio.flac");
    test::write_bytes(path, c.bytes);
    EXPECT_EQ(flac_audio_size(path, c.bytes.size()), c.expected);
  }
  // A file that cannot be opened gives back the size passed in.
  EXPECT_EQ(flac_audio_size(test::scratch_path("missing.flac"), 1234), 1234u);
}

}  // namespace
}  // namespace lumetra::media
