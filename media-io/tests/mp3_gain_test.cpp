#include "media-io/mp3_gain.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "media-io/decoder.hpp"
#include "media-io/mpeg_header.hpp"

namespace lumetra::media {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::byte>;
using test::decode_all;
using test::fixture;
using test::read_bytes;
using test::scratch_path;
using test::write_bytes;

constexpr const char* kNoFrames =
    "Unsupported format or codec: No valid MPEG Layer III audio frames found to adjust";

// The global_gain bit offsets inside Layer III side information, as the standard's layout gives
// them, by (granule, channel): MPEG-1 has two granules, MPEG-2 and MPEG-2.5 one.
const std::vector<std::size_t> kMonoGainBits = {39, 98};
const std::vector<std::size_t> kStereoGainBits = {41, 100, 159, 218};
const std::vector<std::size_t> kLsfMonoGainBits = {30};
const std::vector<std::size_t> kLsfStereoGainBits = {31, 94};

// Copies exactly the characters of the view, so a literal's terminating NUL is not included: "TAG"
// gives three bytes.
Bytes to_bytes(std::string_view text) {
  Bytes out(text.size());
  std::memcpy(out.data(), text.data(), text.size());
  return out;
}

// `more` must be a different vector from `out`, because the insertion can reallocate the storage
// that the source iterators point into.
void append(Bytes& out, const Bytes& more) {
  out.insert(out.end(), more.begin(), more.end());
}

// Bit 0 is the top bit of byte 0, the order MPEG streams use. There is no bounds check, so `bit +
// width` must stay within the span.
unsigned get_bits(std::span<const std::byte> bytes, std::size_t bit, int width) {
  unsigned value = 0;
  for (int i = 0; i < width; ++i, ++bit) {
    value = (value << 1) | ((static_cast<unsigned>(bytes[bit / 8]) >> (7 - bit % 8)) & 1);
  }
  return value;
}

// The inverse of get_bits: writes the low `width` bits of `value`, highest first, and leaves the
// neighbouring bits alone. With bit 39 and width 8, the first bit lands in mask 0x01 of byte 4 and
// the other seven fill the top of byte 5.
void put_bits(std::span<std::byte> bytes, std::size_t bit, int width, unsigned value) {
  for (int i = width - 1; i >= 0; --i, ++bit) {
    const auto mask = static_cast<std::byte>(0x80 >> (bit % 8));
    bytes[bit / 8] = ((value >> i) & 1) != 0 ? bytes[bit / 8] | mask : bytes[bit / 8] & ~mask;
  }
}

const std::vector<std::size_t>& gain_bits(const MpegFrameHeader& header) {
  if (header.version != MpegVersion::Mpeg1) {
    return header.is_single_channel() ? kLsfMonoGainBits : kLsfStereoGainBits;
  }
  return header.is_single_channel() ? kMonoGainBits : kStereoGainBits;
}

// `frame` may run on past the frame's end, as when a caller passes the rest of the file; only the
// side information that the header locates is read. Values come back in the order of gain_bits.
std::vector<unsigned> gain_fields(std::span<const std::byte> frame, const MpegFrameHeader& header) {
  std::vector<unsigned> fields;
  const auto side_info = frame.subspan(header.side_info_offset(), header.side_info_size());
  for (const std::size_t bit : gain_bits(header)) {
    fields.push_back(get_bits(side_info, bit, 8));
  }
  return fields;
}

// A frame of `bytes` at `offset`.
struct FrameAt {
  // Counted from the start of the file, with any leading tags included.
  std::size_t offset = 0;
  MpegFrameHeader header;
};

// The contiguous run of whole frames of one version after the leading ID3v2 tags: the layout of
// a file straight from an encoder.
std::vector<FrameAt> layer3_frames(std::span<const std::byte> bytes) {
  std::vector<FrameAt> frames;
  std::size_t pos = skip_id3v2_tags(bytes);
  while (pos < bytes.size()) {
    const auto header = parse_mpeg_layer3_header(bytes.subspan(pos));
    if (!header || (!frames.empty() && header->version != frames.front().header.version) ||
        header->frame_length > bytes.size() - pos) {
      break;
    }
    frames.push_back({pos, *header});
    pos += header->frame_length;
  }
  return frames;
}

// A synthetic Layer III frame at 44.1 kHz (MPEG-2: 22.05 kHz, MPEG-2.5: 11.025 kHz): random
// side-information bits around the given global_gain fields (no gains: a side information of
// 0x55 bytes) and a main-data body that holds no sync pattern.
struct FrameSpec {
  std::uint8_t channel_mode = 1;  // 0 stereo, 1 joint stereo, 2 dual channel, 3 single channel
  bool crc = false;
  std::vector<unsigned> gains;
  int kbps_index = 9;  // 128 kbit/s: 417 bytes; MPEG-2 80 kbit/s: 261 bytes
  MpegVersion version = MpegVersion::Mpeg1;
};

Bytes make_frame(const FrameSpec& spec, std::mt19937& random) {
  const int version_bits = static_cast<int>(spec.version);
  const Bytes header = {
      std::byte{0xFF},
      static_cast<std::byte>(0xE0 | (version_bits << 3) | 0x02 | (spec.crc ? 0 : 1)),
      static_cast<std::byte>(spec.kbps_index << 4), static_cast<std::byte>(spec.channel_mode << 6)};
  const auto parsed = parse_mpeg_layer3_header(header);
  EXPECT_TRUE(parsed);
  Bytes frame(parsed->frame_length, std::byte{0x55});
  std::copy(header.begin(), header.end(), frame.begin());
  if (spec.crc) {
    frame[4] = std::byte{0xAB};
    frame[5] = std::byte{0xCD};
  }
  const auto side_info =
      std::span(frame).subspan(parsed->side_info_offset(), parsed->side_info_size());
  if (!spec.gains.empty()) {
    for (std::byte& b : side_info) {
      b = static_cast<std::byte>(random() & 0xFF);
    }
    const auto& bits = gain_bits(*parsed);
    for (std::size_t i = 0; i < bits.size(); ++i) {
      put_bits(side_info, bits[i], 8, spec.gains.at(i));
    }
  }
  return frame;
}

// `frame` as the gain must leave it: the given field values and, when protected, a new CRC.
Bytes with_gains(Bytes frame, const std::vector<unsigned>& gains) {
  // The header is dereferenced unchecked, so `frame` must begin with a valid MPEG-1 frame. Taking
  // it by value leaves the caller's copy as the ungained input.
  const auto header = parse_mpeg_layer3_header(frame);
  const auto side_info =
      std::span(frame).subspan(header->side_info_offset(), header->side_info_size());
  const auto& bits = gain_bits(*header);
  for (std::size_t i = 0; i < bits.size(); ++i) {
    put_bits(side_info, bits[i], 8, gains.at(i));
  }
  if (header->has_crc) {
    // Must follow the field writes, because the checksum covers the side information along with
    // the last two header bytes. It is stored high byte first, straight after the header.
    const std::uint16_t crc = compute_mpeg_crc(std::span(frame).subspan(2, 2), side_info);
    frame[4] = static_cast<std::byte>(crc >> 8);
    frame[5] = static_cast<std::byte>(crc & 0xFF);
  }
  return frame;
}

// The size is stored in four bytes of seven bits each and leaves out the 10-byte tag header. A
// body of 417 bytes gives 0, 0, 3, 33, since 3 × 128 + 33 = 417.
Bytes id3v2_tag(const Bytes& body) {
  Bytes tag = to_bytes("ID3");
  append(tag, {std::byte{3}, std::byte{0}, std::byte{0}});
  for (int shift = 21; shift >= 0; shift -= 7) {
    tag.push_back(static_cast<std::byte>((body.size() >> shift) & 0x7F));
  }
  append(tag, body);
  return tag;
}

// The quotes keep the shell from splitting a path that contains spaces.
std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// A non-zero status, which includes a tool that is not installed, is recorded as a failure but
// does not stop the test. Callers that cannot go on without the command's output assert on the
// returned value.
bool run(const std::string& command) {
  const int status = std::system(command.c_str());
  EXPECT_EQ(status, 0) << command;
  return status == 0;
}

// The shared test signal encoded by lame with `options`.
fs::path lame_encode(std::string_view options, std::string_view name) {
  // `options` reaches the shell unquoted so that it splits into separate arguments.
  const fs::path out = scratch_path(name);
  run("lame --quiet " + std::string(options) + " " + quoted(fixture("wav16.wav")) + " " +
      quoted(out));
  return out;
}

// The shared test signal encoded by FFmpeg's libmp3lame with `options`.
fs::path ffmpeg_encode(std::string_view options, std::string_view name) {
  const fs::path out = scratch_path(name);
  run("ffmpeg -nostdin -hide_banner -loglevel error -y -i " + quoted(fixture("wav16.wav")) +
      " -c:a libmp3lame " + std::string(options) + " " + quoted(out));
  return out;
}

TEST(MpegCrc, IsTheMpegAudioCrc16) {
  const Bytes check = to_bytes("123456789");
  // The check value of CRC-16 with polynomial 0x8005, initial 0xFFFF, no reflection, no XOR.
  EXPECT_EQ(compute_mpeg_crc(check, {}), 0xAEE7);
  EXPECT_EQ(compute_mpeg_crc({}, {}), 0xFFFF);
  for (std::size_t split = 0; split <= check.size(); ++split) {
    EXPECT_EQ(compute_mpeg_crc(std::span(check).first(split), std::span(check).subspan(split)),
              0xAEE7)
        << split;
  }

  // Every frame lame writes with -p carries the CRC we compute.
  const Bytes file = read_bytes(lame_encode("-p -V 4", "crc.mp3"));
  const auto frames = layer3_frames(file);
  ASSERT_GT(frames.size(), 10u);
  for (const FrameAt& f : frames) {
    ASSERT_TRUE(f.header.has_crc);
    const auto frame = std::span(file).subspan(f.offset, f.header.frame_length);
    const unsigned stored =
        (static_cast<unsigned>(frame[4]) << 8) | static_cast<unsigned>(frame[5]);
    EXPECT_EQ(compute_mpeg_crc(frame.subspan(2, 2), frame.subspan(f.header.side_info_offset(),
                                                                  f.header.side_info_size())),
              stored)
        << "frame at " << f.offset;
  }
}

TEST(Mp3FrameGain, ChangesOnlyTheGainFieldsAndCrcOfEachFrame) {
  struct Case {
    const char* name;
    FrameSpec frame;
    int gain;
    std::vector<unsigned> expected;
  };
  const Case cases[] = {
      {"joint stereo +4", {1, false, {100, 100, 100, 100}}, 4, {104, 104, 104, 104}},
      {"stereo saturates at 255", {0, false, {254, 100, 255, 0}}, 4, {255, 104, 255, 4}},
      {"dual channel with CRC", {2, true, {1, 2, 3, 250}}, -1, {0, 1, 2, 249}},
      {"mono with CRC saturates at 0", {3, true, {2, 200}}, -4, {0, 196}},
      {"mono, no CRC", {3, false, {0, 255}}, 7, {7, 255}},
      {"extreme positive", {1, true, {0, 17, 128, 255}}, 32767, {255, 255, 255, 255}},
      {"extreme negative", {3, false, {255, 9}}, -32768, {0, 0}},
      {"MPEG-2 joint stereo, one granule",
       {1, false, {100, 200}, 9, MpegVersion::Mpeg2},
       3,
       {103, 203}},
      {"MPEG-2 mono with CRC", {3, true, {40}, 8, MpegVersion::Mpeg2}, -5, {35}},
      {"MPEG-2.5 stereo with CRC saturates",
       {0, true, {253, 2}, 6, MpegVersion::Mpeg25},
       3,
       {255, 5}},
      {"MPEG-2.5 mono", {3, false, {1}, 4, MpegVersion::Mpeg25}, -2, {0}},
  };
  std::mt19937 random(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two frames in a row, so the scan must also step from one frame to the next.
    const Bytes first = make_frame(c.frame, random);
    const Bytes second = make_frame(c.frame, random);
    Bytes input = first;
    append(input, second);
    Bytes expected = with_gains(first, c.expected);
    append(expected, with_gains(second, c.expected));

    const auto result = apply_mp3_lossless_frame_gain(input, static_cast<std::int16_t>(c.gain));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, expected);
    if (c.frame.crc) {
      EXPECT_NE(std::memcmp(result->data() + 4, input.data() + 4, 2), 0) << "CRC not rewritten";
    }
  }
}

TEST(Mp3FrameGain, ScanSkipsTagsAndJunkAndStopsAtTrailers) {
  std::mt19937 random(11);
  const FrameSpec stereo{1, false, {150, 151, 152, 153}};
  const FrameSpec mono_crc{3, true, {90, 91}, 14};
  const Bytes a = make_frame(stereo, random);
  const Bytes b = make_frame(mono_crc, random);
  const Bytes a_gained = with_gains(a, {152, 153, 154, 155});
  const Bytes b_gained = with_gains(b, {92, 93});
  // Frames that must never be touched, wherever the scan would otherwise find them.
  const Bytes hidden = make_frame(stereo, random);
  const Bytes mpeg2 = make_frame({1, false, {}, 9, MpegVersion::Mpeg2}, random);
  // An MPEG-2 frame whose main data happens to hold an MPEG-1 frame header.
  Bytes mpeg2_with_sync = make_frame({3, false, {}, 8, MpegVersion::Mpeg2}, random);
  const Bytes false_header = {std::byte{0xFF}, std::byte{0xFB}, std::byte{0x10}, std::byte{0xC0}};
  ASSERT_GT(mpeg2_with_sync.size(), 20 + 96u);
  std::copy(false_header.begin(), false_header.end(), mpeg2_with_sync.begin() + 20);
  Bytes truncated = make_frame(stereo, random);
  truncated.resize(truncated.size() - 1);
  // An encoder's first frame: side information all zero, then the tag. Xing and Info follow
  // the side information (counting the CRC in, or not); VBRI is 32 bytes after the header.
  const auto tag_frame = [&](const FrameSpec& spec, std::string_view tag, bool past_crc = true) {
    Bytes frame = make_frame(spec, random);
    const auto header = parse_mpeg_layer3_header(frame);
    std::fill_n(frame.begin() + 4, header->side_info_size() + (header->has_crc ? 2 : 0),
                std::byte{0});
    const std::size_t at = tag == "VBRI" ? 36
                           : past_crc    ? header->side_info_offset() + header->side_info_size()
                                         : 4 + header->side_info_size();
    std::memcpy(frame.data() + at, tag.data(), tag.size());
    return frame;
  };
  const Bytes info = tag_frame({1, false, {}, 9}, "Info");
  const Bytes xing_crc = tag_frame({3, true, {}, 14}, "Xing");
  const Bytes xing_crc_uncounted = tag_frame({1, true, {}, 9}, "Xing", false);
  const Bytes vbri = tag_frame({3, false, {}, 9}, "VBRI");
  const Bytes lsf_info = tag_frame({1, false, {}, 9, MpegVersion::Mpeg2}, "Info");
  const FrameSpec lsf{1, true, {80, 81}, 9, MpegVersion::Mpeg2};
  const Bytes c = make_frame(lsf, random);
  const Bytes c_gained = with_gains(c, {82, 83});

  struct Segment {
    Bytes input;
    Bytes expected;
  };
  struct Case {
    const char* name;
    std::vector<Segment> segments;
  };
  const Case cases[] = {
      {"ID3v2 tags hide a frame",
       {{id3v2_tag(hidden), id3v2_tag(hidden)},
        {id3v2_tag({}), id3v2_tag({})},
        {a, a_gained},
        {b, b_gained}}},
      {"junk and an MPEG-2 frame are passed over",
       {{Bytes(5, std::byte{0}), Bytes(5, std::byte{0})},
        {a, a_gained},
        {to_bytes("junk\xFF"), to_bytes("junk\xFF")},
        {mpeg2, mpeg2},
        {b, b_gained}}},
      {"MPEG-2 main data is not searched",
       {{mpeg2_with_sync, mpeg2_with_sync}, {mpeg2_with_sync, mpeg2_with_sync}, {a, a_gained}}},
      {"ID3v1 ends the scan",
       {{a, a_gained}, {to_bytes("TAG"), to_bytes("TAG")}, {hidden, hidden}}},
      {"APE tag ends the scan",
       {{a, a_gained}, {to_bytes("APETAGEX"), to_bytes("APETAGEX")}, {hidden, hidden}}},
      {"a truncated last frame stays", {{a, a_gained}, {b, b_gained}, {truncated, truncated}}},
      {"Xing, Info and VBRI frames stay",
       {{info, info},
        {a, a_gained},
        {xing_crc, xing_crc},
        {xing_crc_uncounted, xing_crc_uncounted},
        {vbri, vbri},
        {b, b_gained}}},
      {"an MPEG-2 stream with its Info frame",
       {{lsf_info, lsf_info}, {c, c_gained}, {c, c_gained}}},
      // The MPEG-1 look-alike chains to nothing, so the stream is MPEG-2 and the look-alike is
      // left as it was.
      {"an MPEG-1 look-alike before an MPEG-2 stream",
       {{a, a}, {to_bytes("junk"), to_bytes("junk")}, {c, c_gained}, {c, c_gained}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes input;
    Bytes expected;
    for (const Segment& s : c.segments) {
      append(input, s.input);
      append(expected, s.expected);
    }
    const auto result = apply_mp3_lossless_frame_gain(input, 2);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, expected);
  }
}

TEST(Mp3FrameGain, InputsWithoutAnAdjustableFrame) {
  std::mt19937 random(3);
  const Bytes frame = make_frame({1, false, {100, 100, 100, 100}}, random);
  Bytes cut_frame = frame;
  cut_frame.resize(200);
  Bytes info_only = make_frame({1, false, {}, 9}, random);
  std::memcpy(info_only.data() + 36, "Info", 4);
  // A tag that declares more than the file holds swallows the frame after it.
  Bytes oversized_tag = id3v2_tag(Bytes(20, std::byte{0}));
  oversized_tag[9] = std::byte{0x7F};
  append(oversized_tag, frame);
  Bytes after_id3v1 = to_bytes("TAG");
  append(after_id3v1, frame);

  const std::pair<const char*, Bytes> cases[] = {
      {"empty", {}},
      {"three bytes", to_bytes("\xFF\xFB\x90")},
      {"text", to_bytes("not an mp3 file at all, just text")},
      {"an Info frame alone", info_only},
      {"a frame cut short", cut_frame},
      {"ID3v2 size past the end", oversized_tag},
      {"frame after ID3v1", after_id3v1},
  };
  for (const auto& [name, input] : cases) {
    SCOPED_TRACE(name);
    const auto result = apply_mp3_lossless_frame_gain(input, -1);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), kNoFrames);
    // Gain 0 never looks for frames.
    const auto unchanged = apply_mp3_lossless_frame_gain(input, 0);
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(*unchanged, input);
  }
}

// Real encoder output (lame, and FFmpeg's libmp3lame for the MPEG-2 and MPEG-2.5 rates) against
// two independent references: Debian's mp3gain, which applies the same steps and CRC but leaves
// fields of 0 (the Info/Xing frame, silent granules) as they are, and the decoded audio, which
// must scale by exactly 2^(steps/4).
TEST(Mp3FrameGain, RealFilesMatchMp3gainAndScaleTheAudio) {
  struct Case {
    const char* name;
    const char* encoder;  // "lame" or "ffmpeg"
    const char* options;
    MpegVersion version;
  };
  const Case cases[] = {
      {"cbr", "lame", "-b 128", MpegVersion::Mpeg1},
      {"vbr", "lame", "-V 2", MpegVersion::Mpeg1},
      {"cbr-crc", "lame", "-p -b 192", MpegVersion::Mpeg1},
      {"vbr-crc", "lame", "-p -V 5", MpegVersion::Mpeg1},
      {"mono", "lame", "-m m -b 64", MpegVersion::Mpeg1},
      {"id3v1-id3v2", "lame", "-b 160 --add-id3v2 --tt Title --ta Artist --tl Album",
       MpegVersion::Mpeg1},
      {"id3v1", "lame", "-V 4 --id3v1-only --tt Title", MpegVersion::Mpeg1},
      {"22.05k", "ffmpeg", "-ar 22050 -b:a 64k", MpegVersion::Mpeg2},
      {"24k-vbr", "ffmpeg", "-ar 24000 -q:a 4", MpegVersion::Mpeg2},
      {"16k-mono", "ffmpeg", "-ar 16000 -ac 1 -b:a 32k", MpegVersion::Mpeg2},
      {"12k", "ffmpeg", "-ar 12000 -b:a 32k", MpegVersion::Mpeg25},
      {"11.025k-vbr", "ffmpeg", "-ar 11025 -q:a 6", MpegVersion::Mpeg25},
      {"8k-mono", "ffmpeg", "-ar 8000 -ac 1 -b:a 16k", MpegVersion::Mpeg25},
      {"22.05k-crc", "lame", "-p --resample 22.05 -b 64", MpegVersion::Mpeg2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = std::string_view(c.encoder) == "lame"
                                ? lame_encode(c.options, std::string(c.name) + ".mp3")
                                : ffmpeg_encode(c.options, std::string(c.name) + ".mp3");
    const Bytes original = read_bytes(source);
    const auto frames = layer3_frames(original);
    ASSERT_GT(frames.size(), 5u);
    ASSERT_EQ(frames.front().header.version, c.version);
    const std::vector<float> decoded = decode_all(source);
    ASSERT_FALSE(decoded.empty());
    // The encoder's first frame is its Info/Xing frame, with zero gain fields.
    const FrameAt& info = frames.front();
    const auto info_frame = std::span(original).subspan(info.offset, info.header.frame_length);
    const auto holds = [&](std::string_view tag) {
      const Bytes bytes = to_bytes(tag);
      return std::search(info_frame.begin(), info_frame.end(), bytes.begin(), bytes.end()) !=
             info_frame.end();
    };
    ASSERT_TRUE(holds("Info") || holds("Xing"));
    EXPECT_EQ(gain_fields(info_frame, info.header),
              std::vector<unsigned>(gain_bits(info.header).size(), 0));

    for (const int gain : {-3, 2}) {
      SCOPED_TRACE(gain);
      const auto result = apply_mp3_lossless_frame_gain(original, static_cast<std::int16_t>(gain));
      ASSERT_TRUE(result) << result.error().message();
      const Bytes& gained = *result;
      ASSERT_EQ(gained.size(), original.size());

      // Outside the gain fields and CRCs of the audio frames every byte is the source's, tags
      // and the Info frame included.
      std::vector<bool> may_change(original.size(), false);
      for (const FrameAt& f : std::span(frames).subspan(1)) {
        const std::size_t side_info = f.offset + f.header.side_info_offset();
        for (const std::size_t bit : gain_bits(f.header)) {
          may_change[side_info + bit / 8] = may_change[side_info + bit / 8 + 1] = true;
        }
        if (f.header.has_crc) {
          may_change[f.offset + 4] = may_change[f.offset + 5] = true;
        }
        const auto before = gain_fields(std::span(original).subspan(f.offset), f.header);
        const auto after = gain_fields(std::span(gained).subspan(f.offset), f.header);
        for (std::size_t i = 0; i < before.size(); ++i) {
          EXPECT_EQ(static_cast<int>(after[i]),
                    std::clamp(static_cast<int>(before[i]) + gain, 0, 255))
              << "frame at " << f.offset << " field " << i;
        }
      }
      for (std::size_t i = 0; i < original.size(); ++i) {
        if (!may_change[i]) {
          ASSERT_EQ(gained[i], original[i]) << "byte " << i;
        }
      }

      const fs::path reference = scratch_path("mp3gain.mp3");
      fs::copy_file(source, reference);
      ASSERT_TRUE(run("mp3gain -q -s s -c -g " + std::to_string(gain) + " " + quoted(reference) +
                      " > /dev/null 2>&1"));
      EXPECT_TRUE(read_bytes(reference) == gained) << "not the bytes mp3gain writes";

      const fs::path output = scratch_path("gained.mp3");
      write_bytes(output, gained);
      const std::vector<float> scaled = decode_all(output);
      ASSERT_EQ(scaled.size(), decoded.size());
      const double factor = std::pow(2.0, gain / 4.0);
      double worst = 0;
      double peak = 0;
      for (std::size_t i = 0; i < decoded.size(); ++i) {
        worst = std::max(worst, std::abs(scaled[i] - decoded[i] * factor));
        peak = std::max(peak, std::abs(static_cast<double>(decoded[i])));
      }
      EXPECT_GT(peak, 0.2);
      EXPECT_LT(worst, 1e-5) << "decoded audio is not the source × 2^(" << gain << "/4)";
    }
  }
}

// mpg123 as a player decodes: it trims the encoder's delay and padding that the Info/Xing frame
// declares (gapless), or with --no-gapless only skips that frame. Either way it recognises the
// frame by its side information being zero; were its gain fields raised, it would play the
// frame as audio and stop trimming, and every output sample would come 2257 samples late.
std::vector<float> mpg123_decode(const fs::path& path, bool gapless) {
  const fs::path raw = scratch_path("mpg123.f32");
  if (!run(std::string("mpg123 -q ") + (gapless ? "" : "--no-gapless ") + "-e f32 -O " +
           quoted(raw) + " " + quoted(path) + " 2> /dev/null")) {
    return {};
  }
  const Bytes bytes = read_bytes(raw);
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

TEST(Mp3FrameGain, Mpg123PlaysTheOutputAtOffsetZeroWithTheSourcesLength) {
  struct Case {
    const char* name;
    const char* encoder;
    const char* options;
  };
  const Case cases[] = {
      {"cbr with Info", "lame", "-b 128"},
      {"vbr with Xing and CRC", "lame", "-p -V 3"},
      {"22.05k", "ffmpeg", "-ar 22050 -b:a 64k"},
      {"11.025k mono", "ffmpeg", "-ar 11025 -ac 1 -b:a 24k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = std::string_view(c.encoder) == "lame"
                                ? lame_encode(c.options, "source.mp3")
                                : ffmpeg_encode(c.options, "source.mp3");
    for (const int gain : {3, 1, -2}) {
      SCOPED_TRACE(gain);
      const fs::path output = scratch_path("gained.mp3");
      const auto written = process_mp3_lossless_cancellable(
          source, output, static_cast<std::int16_t>(gain), nullptr);
      ASSERT_TRUE(written) << written.error().message();
      EXPECT_TRUE(read_bytes(output) ==
                  apply_mp3_lossless_frame_gain(read_bytes(source), static_cast<std::int16_t>(gain))
                      .value());
      for (const bool gapless : {true, false}) {
        SCOPED_TRACE(gapless ? "gapless" : "no gapless");
        const std::vector<float> before = mpg123_decode(source, gapless);
        const std::vector<float> after = mpg123_decode(output, gapless);
        ASSERT_GT(before.size(), 1000u);
        ASSERT_EQ(after.size(), before.size());
        const double factor = std::pow(2.0, gain / 4.0);
        double worst = 0;
        for (std::size_t i = 0; i < before.size(); ++i) {
          worst = std::max(worst, std::abs(after[i] - before[i] * factor));
        }
        EXPECT_LT(worst, 1e-5) << "not the source × 2^(" << gain << "/4) sample for sample";
      }
    }
  }
}

// An AAC stream is full of byte runs that parse as Layer III headers (MPEG-1 and MPEG-2 alike);
// none of them is followed by a further frame, so nothing in it may be rewritten. The noise has
// a fixed seed: the look-alikes are then always there.
TEST(Mp3FrameGain, AacStreamNamedMp3IsRefused) {
  const fs::path aac = scratch_path("aac-named.mp3");
  ASSERT_TRUE(
      run("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
          "'anoisesrc=d=30:c=pink:r=44100:a=0.3:seed=7' -ac 2 -c:a aac -b:a 256k -f adts " +
          quoted(aac)));
  const Bytes file = read_bytes(aac);
  std::size_t mpeg1_look_alikes = 0;
  std::size_t lsf_look_alikes = 0;
  for (std::size_t at = 0; at + 4 <= file.size(); ++at) {
    if (const auto header = parse_mpeg_layer3_header(std::span(file).subspan(at))) {
      ++(header->version == MpegVersion::Mpeg1 ? mpeg1_look_alikes : lsf_look_alikes);
    }
  }
  ASSERT_GT(mpeg1_look_alikes, 0u) << "the fixture no longer shows the fault";
  ASSERT_GT(lsf_look_alikes, 0u) << "the fixture no longer shows the fault";

  const auto result = apply_mp3_lossless_frame_gain(file, 3);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), kNoFrames);
  // The streaming copy scans through its window by the same rule.
  const auto streamed =
      process_mp3_lossless_cancellable(aac, scratch_path("aac-named-out.mp3"), 3, nullptr);
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().message(), kNoFrames);
}

TEST(Mp3FrameGain, RealFileCutInItsLastFrame) {
  const Bytes whole = read_bytes(lame_encode("-b 128", "whole.mp3"));
  const auto frames = layer3_frames(whole);
  ASSERT_GT(frames.size(), 3u);
  const std::size_t last = frames.back().offset;
  const Bytes cut(whole.begin(), whole.end() - 100);

  const auto gained_whole = apply_mp3_lossless_frame_gain(whole, -5);
  const auto gained_cut = apply_mp3_lossless_frame_gain(cut, -5);
  ASSERT_TRUE(gained_whole && gained_cut);
  ASSERT_EQ(gained_cut->size(), cut.size());
  EXPECT_TRUE(std::equal(gained_cut->begin(), gained_cut->begin() + last, gained_whole->begin()));
  EXPECT_TRUE(std::equal(gained_cut->begin() + last, gained_cut->end(), cut.begin() + last));
  EXPECT_NE(*gained_whole, whole);
}

// Hostile input: random bytes, and a real file with random bytes overwritten and cut at
// random lengths. Nothing may crash (the sanitizer build catches stray reads and writes) and
// every result keeps the input's length.
TEST(Mp3FrameGain, SurvivesRandomAndDamagedInput) {
  const Bytes real = read_bytes(lame_encode("-p -V 3 --add-id3v2 --tt T", "fuzz.mp3"));
  ASSERT_FALSE(real.empty());
  std::mt19937 random(2024);
  int adjusted = 0;
  // Even rounds use up to 1999 random bytes, odd rounds the real file with up to 39 bytes
  // overwritten.
  for (int round = 0; round < 400; ++round) {
    Bytes input;
    if (round % 2 == 0) {
      input.resize(random() % 2000);
      for (std::byte& b : input) {
        // Bias towards 0xFF so that frame headers turn up.
        b = static_cast<std::byte>(random() % 4 == 0 ? 0xFF : random() & 0xFF);
      }
    } else {
      input = real;
      const int damage = static_cast<int>(random() % 40);
      for (int i = 0; i < damage; ++i) {
        input[random() % input.size()] = static_cast<std::byte>(random() & 0xFF);
      }
      // The `+ 1` lets the full length come up as well as zero.
      input.resize(random() % (input.size() + 1));
    }
    // Gives -300..300, which includes 0 and goes beyond the 255 steps that saturate any field. The
    // cast to int comes before the subtraction because the generator's values are unsigned.
    const auto gain = static_cast<std::int16_t>(static_cast<int>(random() % 601) - 300);
    const auto result = apply_mp3_lossless_frame_gain(input, gain);
    if (result) {
      EXPECT_EQ(result->size(), input.size());
      ++adjusted;
    } else {
      EXPECT_EQ(result.error().message(), kNoFrames);
    }
  }
  // Shows that enough rounds got past the search for frames; if every input were refused, the
  // checks above would hardly exercise the rewriting.
  EXPECT_GT(adjusted, 50);
}

TEST(ProcessMp3Lossless, WritesTheGainedCopyAndLeavesTheSource) {
  const fs::path source = lame_encode("-p -b 128 --add-id3v2 --tt T", "source.mp3");
  const Bytes original = read_bytes(source);
  const std::string digest = test::sha256sum(source);
  const fs::path output = scratch_path("out.mp3");
  // A longer file already there is truncated.
  write_bytes(output, Bytes(original.size() * 2, std::byte{1}));

  const core::CancellationFlag flag;
  const auto written = process_mp3_lossless_cancellable(source, output, 4, &flag);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(read_bytes(output), apply_mp3_lossless_frame_gain(original, 4).value());
  EXPECT_EQ(test::sha256sum(source), digest);

  // Starts again from the source, so the -2 is not added to the 4 steps already in the output
  // file. A null flag means the copy cannot be cancelled.
  const auto without_flag = process_mp3_lossless_cancellable(source, output, -2, nullptr);
  ASSERT_TRUE(without_flag) << without_flag.error().message();
  EXPECT_EQ(read_bytes(output), apply_mp3_lossless_frame_gain(original, -2).value());
}

TEST(ProcessMp3Lossless, FilesLongerThanItsWindowComeOutAsTheWholeFileGain) {
  // A 1.3 MB leading tag, then the frames of a real file again and again with a stray byte
  // between some of them, then an ID3v1 tag and bytes after it: frames straddle the 1 MiB
  // blocks the copy reads, and the scan starts and stops where the whole-file gain does.
  const Bytes frames = read_bytes(lame_encode("-b 128", "frames.mp3"));
  // Larger than one 1 MiB block, so the tag ends in a later block than it starts in. Its size
  // bytes come out as 0, 79, 44, 32.
  constexpr std::uint32_t kTagBody = 1'300'000;
  Bytes file = {std::byte{'I'}, std::byte{'D'}, std::byte{'3'},
                std::byte{3},   std::byte{0},   std::byte{0}};
  for (const int shift : {21, 14, 7, 0}) {
    file.push_back(static_cast<std::byte>((kTagBody >> shift) & 0x7F));
  }
  file.resize(file.size() + kTagBody, std::byte{0x55});
  for (int copy = 0; copy < 400; ++copy) {
    file.insert(file.end(), frames.begin(), frames.end());
    // True for copies 3, 40, 77 and so on up to 373, eleven in all. After each stray byte, the
    // next header is one byte later than the previous frame's length predicts, so the scan has to
    // search for it.
    if (copy % 37 == 3) {
      file.push_back(std::byte{0x42});
    }
  }
  for (const char c : std::string_view("TAG and whatever follows")) {
    file.push_back(static_cast<std::byte>(c));
  }
  // Real frames after the ID3v1 marker, which must come out unchanged.
  file.insert(file.end(), frames.begin(), frames.begin() + 5000);
  ASSERT_GT(file.size(), 3u << 20);
  const fs::path source = scratch_path("long.mp3");
  write_bytes(source, file);
  const fs::path output = scratch_path("long-out.mp3");

  // 0 steps has to give an exact copy; the other two must also differ from the input, so that a
  // plain copy cannot pass for a gain.
  for (const std::int16_t steps : {std::int16_t{-5}, std::int16_t{0}, std::int16_t{7}}) {
    SCOPED_TRACE(steps);
    const auto written = process_mp3_lossless_cancellable(source, output, steps, nullptr);
    ASSERT_TRUE(written) << written.error().message();
    const Bytes expected = apply_mp3_lossless_frame_gain(file, steps).value();
    EXPECT_TRUE(read_bytes(output) == expected);
    if (steps != 0) {
      EXPECT_FALSE(read_bytes(output) == file);
    }
  }
}

TEST(ProcessMp3Lossless, Failures) {
  const fs::path source = lame_encode("-b 96", "source.mp3");
  const std::string digest = test::sha256sum(source);
  const fs::path folder = scratch_path("folder");
  fs::create_directory(folder);
  const fs::path text = folder / "notes.mp3";
  test::write_text(text, "plain text, no MPEG audio in here");
  core::CancellationFlag raised;
  raised.raise();

  // Every row must fail with exactly `message`.
  struct Case {
    const char* name;
    fs::path source;
    fs::path output;
    const core::CancellationFlag* cancel;
    std::string message;
    // Whether the output path exists after the call. It is true only where the output is the
    // source itself, which was there before; the other rows must leave no file behind, not even an
    // empty one.
    bool output_created;
  };
  // In the first row the flag is raised before the call, so the copy must notice it although the
  // source is valid. In the last row, opening the output for truncation would destroy the source,
  // so the call has to refuse first; the digest at the end confirms that the source survived.
  const Case cases[] = {
      {"cancelled", source, folder / "cancelled.mp3", &raised, "Operation cancelled", false},
      {"missing source", folder / "missing.mp3", folder / "a.mp3", nullptr,
       "I/O error: No such file or directory", false},
      {"source is a folder", folder, folder / "b.mp3", nullptr,
       "I/O error: Not a regular file: a folder", false},
      {"not MPEG audio", text, folder / "c.mp3", nullptr, kNoFrames, false},
      {"output folder missing", source, folder / "none" / "d.mp3", nullptr,
       "I/O error: No such file or directory", false},
      {"output is the source", source, source, nullptr, "I/O error: Invalid argument", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = process_mp3_lossless_cancellable(c.source, c.output, 3, c.cancel);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(fs::exists(c.output), c.output_created);
  }
  EXPECT_EQ(test::sha256sum(source), digest);
}

}  // namespace
}  // namespace lumetra::media
