// The AAC gain: the checked-in codebooks, the raw data block walker on real files of FFmpeg's
// AAC encoder, and the gain itself decoded back with FFmpeg.
#include "media-io/aac_gain.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../src/aac_codebooks.hpp"
#include "fixtures.hpp"
#include "media-io/decoder.hpp"

namespace lumetra::media {
namespace {

namespace fs = std::filesystem;
using test::decode_all;
using test::read_bytes;
using test::scratch_path;
using Bytes = std::vector<std::byte>;

std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// Dense club-like material: a pumping bass line, a kick every half second, hats (noise through
// a high-pass) and a wide pad; the right channel is related to the left but not equal, so the
// encoder meets mid/side and intensity decisions. `channels` 1 takes the left channel.
fs::path encode_aac(const std::string& name, const std::string& options, int channels = 2,
                    int rate = 44100, double seconds = 3.0) {
  const fs::path out = scratch_path(name + ".m4a");
  const std::string signal =
      "aevalsrc='0.35*sin(2*PI*55*t)*(0.6+0.4*sin(2*PI*2*t))"
      "+0.5*exp(-mod(t,0.5)*25)*sin(2*PI*(50+200*exp(-mod(t,0.5)*40))*t)"
      "+0.12*sin(2*PI*660*t+3*sin(2*PI*0.5*t))"
      "|0.3*sin(2*PI*55*t+0.3)*(0.6+0.4*sin(2*PI*2*t))"
      "+0.5*exp(-mod(t,0.5)*25)*sin(2*PI*(50+200*exp(-mod(t,0.5)*40))*t)"
      "+0.1*sin(2*PI*880*t)':s=" +
      std::to_string(rate) + ":d=" + std::to_string(seconds) + "'";
  const std::string hats = "anoisesrc=c=white:a=0.25:r=" + std::to_string(rate) +
                           ":d=" + std::to_string(seconds) + ":seed=7";
  const std::string command =
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i \"" + signal +
      "\" -f lavfi -i \"" + hats +
      "\" -filter_complex \"[1]highpass=f=7000,volume='0.5+0.5*lt(mod(t,0.25),0.04)':eval=frame,"
      "pan=stereo|c0=c0|c1=0.8*c0[hs];[0][hs]amix=inputs=2:normalize=0,"
      "acompressor=threshold=0.2:ratio=4,aformat=channel_layouts=" +
      std::string(channels == 1 ? "mono" : "stereo") + "\" -c:a aac " + options + " " + quoted(out);
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return out;
}

// The packets of the first audio track as ffprobe counts them.
std::size_t packet_count(const fs::path& path) {
  const std::string command =
      "ffprobe -v error -select_streams a:0 -count_packets -show_entries stream=nb_read_packets "
      "-of csv=p=0 " +
      quoted(path);
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return 0;
  }
  unsigned long count = 0;
  if (std::fscanf(pipe, "%lu", &count) != 1) {
    ADD_FAILURE() << "no packet count from " << command;
  }
  ::pclose(pipe);
  return count;
}

// ---- The codebooks ----------------------------------------------------------------------

// Where the shared copy of the codebook data lies beside a checkout or a worktree, if anywhere.
std::optional<fs::path> shared_codebook_file() {
  for (const char* relative : {"../shared/data/aac-huffman-codebooks.tsv",
                               "../../shared/data/aac-huffman-codebooks.tsv"}) {
    const fs::path candidate = fs::path(LUMETRA_SOURCE_DIR) / relative;
    if (fs::exists(candidate)) {
      return candidate;
    }
  }
  return std::nullopt;
}

TEST(AacCodebooks, MatchTheSharedDataWhileItIsThere) {
  const auto path = shared_codebook_file();
  if (!path) {
    GTEST_SKIP() << "no shared codebook data beside this checkout";
  }
  std::ifstream in(*path);
  std::map<int, std::vector<aac::AacCodeword>> books;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line.starts_with("book")) {
      continue;
    }
    std::istringstream fields(line);
    int book = 0;
    std::size_t index = 0;
    unsigned bits = 0;
    std::string hex;
    fields >> book >> index >> bits >> hex;
    auto& entries = books[book];
    ASSERT_EQ(entries.size(), index) << line;
    entries.push_back({static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16)),
                       static_cast<std::uint8_t>(bits)});
  }
  ASSERT_EQ(books.size(), 12u);
  for (const auto& [book, entries] : books) {
    const auto table = aac::aac_codebook(book);
    ASSERT_EQ(table.size(), entries.size()) << "book " << book;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(table[i].code, entries[i].code) << "book " << book << " index " << i;
      EXPECT_EQ(table[i].bits, entries[i].bits) << "book " << book << " index " << i;
    }
  }
}

TEST(AacCodebooks, EachIsACompletePrefixCodeOfTheStandardSize) {
  const std::map<int, std::size_t> sizes = {{0, 121}, {1, 81},  {2, 81},   {3, 81},
                                            {4, 81},  {5, 81},  {6, 81},   {7, 64},
                                            {8, 64},  {9, 169}, {10, 169}, {11, 289}};
  for (const auto& [book, size] : sizes) {
    const auto table = aac::aac_codebook(book);
    ASSERT_EQ(table.size(), size) << "book " << book;
    // Kraft sum exactly 1 in units of 2^-32, and no codeword the prefix of another.
    std::uint64_t kraft = 0;
    std::set<std::pair<int, std::uint32_t>> codes;
    for (const auto& word : table) {
      ASSERT_GE(word.bits, 1);
      ASSERT_LE(word.bits, 19);
      ASSERT_LT(word.code, 1u << word.bits);
      kraft += std::uint64_t{1} << (32 - word.bits);
      codes.insert({word.bits, word.code});
    }
    EXPECT_EQ(kraft, std::uint64_t{1} << 32) << "book " << book;
    for (const auto& word : table) {
      for (int shorter = 1; shorter < word.bits; ++shorter) {
        EXPECT_FALSE(codes.contains({shorter, word.code >> (word.bits - shorter)}))
            << "book " << book << ": a codeword of " << int{word.bits}
            << " bits begins with another";
      }
    }
  }
  EXPECT_TRUE(aac::aac_codebook(12).empty());
}

}  // namespace
}  // namespace lumetra::media

namespace lumetra::media {
namespace {

// Every byte index of `file` that holds a bit of some `global_gain`.
std::set<std::uint64_t> gain_bytes(const AacFileLayout& layout) {
  std::set<std::uint64_t> bytes;
  for (const auto& unit : layout.units) {
    for (const std::uint32_t bit : unit.layout.global_gain_bits) {
      bytes.insert(unit.offset + bit / 8);
      bytes.insert(unit.offset + (bit + 7) / 8);
    }
  }
  return bytes;
}

// Residual of `scaled` against `source` × factor, in dB relative to the scaled source's energy.
double residual_db(const std::vector<float>& source, const std::vector<float>& scaled,
                   double factor) {
  double signal = 0;
  double error = 0;
  for (std::size_t i = 0; i < source.size(); ++i) {
    const double expected = static_cast<double>(source[i]) * factor;
    signal += expected * expected;
    error += (scaled[i] - expected) * (scaled[i] - expected);
  }
  return error == 0 ? -400.0 : 10 * std::log10(error / signal);
}

struct WalkCase {
  std::string name;
  std::string options;
  int channels;
  int rate;
  std::uint32_t tools;  // what the file must have made the walker read
};

// FFmpeg's AAC encoder forced into each of its coding tools (it writes no pulse data), at
// several bit rates and rates, mono and stereo. Every unit must walk to its exact end, and the
// gain must scale the FFmpeg decoding by exactly 2^(k/4) with only the gain bits changed.
TEST(AacGain, ScalesRealFilesExactlyAndChangesOnlyTheGainBits) {
  constexpr std::uint32_t kStereo = kAacToolCommonWindow | kAacToolMsMask;
  constexpr std::uint32_t kAlways = kAacToolShortWindows | kAacToolEscape | kAacToolFill;
  const std::vector<WalkCase> cases = {
      {"stereo-256k", "-b:a 256k", 2, 44100, kAlways | kStereo | kAacToolTns},
      {"stereo-128k", "-b:a 128k", 2, 44100,
       kAlways | kStereo | kAacToolSeparateWindows | kAacToolIntensity | kAacToolNoise},
      {"stereo-64k-is-pns", "-b:a 64k -aac_is 1 -aac_pns 1 -aac_tns 1", 2, 44100,
       kAlways | kStereo | kAacToolIntensity | kAacToolNoise | kAacToolTns},
      {"stereo-ms-48k", "-b:a 192k -aac_ms 1", 2, 48000, kAlways | kStereo},
      {"stereo-no-ms-no-is", "-b:a 192k -aac_ms 0 -aac_is 0", 2, 44100,
       kAlways | kAacToolCommonWindow},
      {"stereo-fast", "-b:a 160k -aac_coder fast", 2, 44100,
       kAlways | kAacToolSeparateWindows | kAacToolIntensity},
      {"mono-96k-48k", "-b:a 96k", 1, 48000, kAlways | kAacToolNoise | kAacToolTns},
      {"mono-24k-8k", "-b:a 24k", 1, 8000, kAlways},
      {"stereo-22k", "-b:a 64k", 2, 22050, kAlways | kStereo},
      {"stereo-96k", "-b:a 256k", 2, 96000, kAlways | kStereo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = encode_aac(c.name, c.options, c.channels, c.rate);
    const auto layout = read_aac_file_layout(source);
    ASSERT_TRUE(layout) << layout.error().message();
    EXPECT_EQ(layout->tools & c.tools, c.tools) << "tools seen: " << layout->tools;
    for (const auto& unit : layout->units) {
      ASSERT_EQ(unit.layout.global_gain_bits.size(), static_cast<std::size_t>(c.channels));
    }
    const Bytes before = read_bytes(source);
    const std::vector<float> decoded = decode_all(source);
    // FFmpeg's demuxer sees as many packets as we walked units: none was left out.
    ASSERT_EQ(layout->units.size(), packet_count(source));
    ASSERT_FALSE(decoded.empty());
    const auto changeable = gain_bytes(*layout);
    for (const int steps : {3, -4}) {
      SCOPED_TRACE(steps);
      const fs::path output = scratch_path(c.name + std::to_string(steps) + ".m4a");
      const auto done = process_aac_lossless_cancellable(source, output,
                                                         static_cast<std::int16_t>(steps), nullptr);
      ASSERT_TRUE(done) << done.error().message();
      const Bytes after = read_bytes(output);
      ASSERT_EQ(after.size(), before.size());
      std::size_t changed = 0;
      for (std::size_t i = 0; i < before.size(); ++i) {
        if (before[i] != after[i]) {
          ++changed;
          ASSERT_TRUE(changeable.contains(i)) << "byte " << i << " is no global_gain byte";
        }
      }
      EXPECT_GE(changed, layout->units.size());
      const std::vector<float> scaled = decode_all(output);
      ASSERT_EQ(scaled.size(), decoded.size());
      EXPECT_LT(residual_db(decoded, scaled, std::pow(2.0, steps / 4.0)), -100.0);
    }
  }
}

// Main and LTP profiles, program config elements and SBR are not the walker's to rewrite.
TEST(AacGain, RefusesFilesThatAreNotPlainAacLc) {
  struct Case {
    std::string name;
    std::string options;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"main", "-b:a 128k -profile:a aac_main -aac_pred 1", "AAC Main"},
      {"ltp", "-b:a 128k -profile:a aac_ltp -aac_ltp 1 -strict -2", "AAC LTP"},
      {"pce", "-b:a 128k -aac_pce 1", "channel configuration 0"},
      {"he", "-b:a 128k", "HE-AAC"},
  };
  for (const auto& [name, options, message] : cases) {
    SCOPED_TRACE(name);
    const fs::path source = encode_aac(name, options, 2, 44100, 1.0);
    if (name == "he") {
      // FFmpeg writes the config's backward-compatible SBR extension with its flag clear
      // (12 10 56 e5 00 for 44.1 kHz stereo); raised, with an 88.2 kHz extension rate, FFmpeg
      // decodes the stream as HE-AAC.
      Bytes bytes = read_bytes(source);
      const Bytes clear = {std::byte{0x12}, std::byte{0x10}, std::byte{0x56}, std::byte{0xE5},
                           std::byte{0x00}};
      const auto at = std::ranges::search(bytes, clear);
      ASSERT_FALSE(at.empty()) << "no backward-compatible SBR extension in the config";
      at[4] = std::byte{0x88};
      test::write_bytes(source, bytes);
    }
    const auto layout = read_aac_file_layout(source);
    ASSERT_FALSE(layout);
    EXPECT_NE(layout.error().message().find(message), std::string::npos)
        << layout.error().message();
    const fs::path output = scratch_path(name + "-out.m4a");
    EXPECT_FALSE(process_aac_lossless_cancellable(source, output, 2, nullptr));
    EXPECT_FALSE(fs::exists(output));
  }
}

// A real unit walks only at its exact length: a byte more or less is no AAC-LC block.
TEST(AacWalker, AUnitWalksOnlyToItsExactEnd) {
  const fs::path source = encode_aac("exact", "-b:a 128k", 2, 44100, 1.0);
  const auto layout = read_aac_file_layout(source);
  ASSERT_TRUE(layout) << layout.error().message();
  const Bytes file = read_bytes(source);
  std::size_t refused_short = 0;
  std::size_t refused_long = 0;
  for (std::size_t i = 1; i + 1 < layout->units.size(); ++i) {
    const std::uint64_t offset = layout->units[i].offset;
    const std::uint64_t size = layout->units[i + 1].offset - offset;  // one chunk: contiguous
    const std::span<const std::byte> unit(file.data() + offset, size);
    ASSERT_TRUE(walk_aac_access_unit(unit, layout->config));
    refused_short += walk_aac_access_unit(unit.first(size - 1), layout->config) ? 0 : 1;
    Bytes longer(unit.begin(), unit.end());
    longer.push_back(std::byte{0});
    refused_long += walk_aac_access_unit(longer, layout->config) ? 0 : 1;
  }
  const std::size_t walked = layout->units.size() - 2;
  EXPECT_EQ(refused_long, walked);
  // A shorter unit can end in the middle of the last element's padding only by chance.
  EXPECT_GE(refused_short, walked * 9 / 10);
}

// Hand-made units and configs for what FFmpeg's encoder cannot make.
TEST(AacWalker, RefusesWhatIsNotAacLc) {
  const AacStreamConfig mono{2, 4, 1, false};
  // FIL with one byte of extension type 13 (SBR data), then END.
  const Bytes sbr_fill = {std::byte{0xC3}, std::byte{0xA1}, std::byte{0xC0}};
  // FIL with one byte of fill data (type 0), then END: nothing but the missing channel.
  const Bytes plain_fill = {std::byte{0xC3}, std::byte{0x01}, std::byte{0xC0}};
  const Bytes end_only = {std::byte{0xE0}};
  struct Case {
    const char* name;
    Bytes unit;
    AacStreamConfig config;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"implicit SBR", sbr_fill, mono, "SBR"},
      {"missing channel", plain_fill, mono, "0 channels"},
      {"explicit SBR", end_only, {2, 4, 1, true}, "HE-AAC"},
      {"Main", end_only, {1, 4, 1, false}, "AAC Main"},
      {"channels by PCE", end_only, {2, 4, 0, false}, "channel configuration 0"},
      {"960-sample frames", end_only, {2, 4, 1, false, true}, "960-sample frames"},
      {"empty", {}, mono, "before its END"},
  };
  for (const auto& c : cases) {
    const auto walked = walk_aac_access_unit(c.unit, c.config);
    ASSERT_FALSE(walked) << c.name;
    EXPECT_NE(walked.error().message().find(c.message), std::string::npos)
        << c.name << ": " << walked.error().message();
  }
}

TEST(AacConfig, ReadsProfileRateChannelsAndSbrSignalling) {
  struct Case {
    Bytes config;
    AacStreamConfig expected;
  };
  const std::vector<Case> cases = {
      // LC, 44.1 kHz, stereo.
      {{std::byte{0x12}, std::byte{0x10}}, {2, 4, 2, false}},
      // LC, 48 kHz, mono.
      {{std::byte{0x11}, std::byte{0x88}}, {2, 3, 1, false}},
      // Explicit SBR (type 5): 24 kHz core, stereo, 48 kHz extension, core LC.
      {{std::byte{0x2B}, std::byte{0x11}, std::byte{0x88}, std::byte{0x00}}, {2, 6, 2, true}},
      // LC 24 kHz stereo with the backward-compatible extension: sync 0x2b7, type 5, flag 1.
      {{std::byte{0x13}, std::byte{0x10}, std::byte{0x56}, std::byte{0xE5}, std::byte{0x98}},
       {2, 6, 2, true}},
      // LC 44.1 kHz stereo with 960-sample frames: other band tables, not walked.
      {{std::byte{0x12}, std::byte{0x14}}, {2, 4, 2, false, true}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_aac_audio_specific_config(c.config);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(*parsed, c.expected);
  }
  EXPECT_FALSE(parse_aac_audio_specific_config(Bytes{std::byte{0x12}}));
}

// The room is the true limit: a gain past it is refused before any output exists.
TEST(AacGain, RefusesAGainPastTheScaleFactorRoom) {
  const fs::path source = encode_aac("room", "-b:a 128k", 2, 44100, 1.0);
  const auto layout = read_aac_file_layout(source);
  ASSERT_TRUE(layout) << layout.error().message();
  ASSERT_GT(layout->room.max_up_steps, 0);
  ASSERT_LT(layout->room.max_up_steps, 255);
  const int past = layout->room.max_up_steps + 1;
  const fs::path output = scratch_path("room-out.m4a");
  const auto refused =
      process_aac_lossless_cancellable(source, output, static_cast<std::int16_t>(past), nullptr);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("out of range"), std::string::npos);
  EXPECT_FALSE(fs::exists(output));
  const auto at_limit = process_aac_lossless_cancellable(
      source, output, static_cast<std::int16_t>(layout->room.max_up_steps), nullptr);
  EXPECT_TRUE(at_limit) << at_limit.error().message();
  const auto rewalked = read_aac_file_layout(output);
  ASSERT_TRUE(rewalked) << rewalked.error().message();
  EXPECT_EQ(rewalked->room.max_up_steps, 0);
}

}  // namespace
}  // namespace lumetra::media

namespace lumetra::media {
namespace {

// A long track is walked in slices on several threads: the layout is the unit-by-unit walk's,
// and a unit that cannot be walked is named, even in a later slice.
TEST(AacGain, ALongTrackWalksInSlicesLikeOneByOne) {
  const fs::path source = encode_aac("long", "-b:a 64k", 1, 44100, 200.0);
  const auto layout = read_aac_file_layout(source);
  ASSERT_TRUE(layout) << layout.error().message();
  ASSERT_GT(layout->units.size(), 8192u) << "the track is too short for two slices";
  Bytes file = read_bytes(source);
  AacGainRoom room;
  for (std::size_t i = 0; i + 1 < layout->units.size(); ++i) {
    const auto& unit = layout->units[i];
    const std::uint64_t size = layout->units[i + 1].offset - unit.offset;
    const auto alone = walk_aac_access_unit(
        std::span<const std::byte>(file).subspan(unit.offset, size), layout->config);
    ASSERT_TRUE(alone) << "unit " << i;
    ASSERT_EQ(alone->global_gain_bits, unit.layout.global_gain_bits) << "unit " << i;
    room.narrow(alone->room);
  }
  room.narrow(layout->units.back().layout.room);
  EXPECT_EQ(layout->room, room);

  // An END element at the start of a late unit leaves the rest of it unread.
  const std::size_t broken = layout->units.size() * 7 / 8;
  file[layout->units[broken].offset] = std::byte{0xE0};
  const auto refused = read_aac_track_layout(file);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("AAC access unit " + std::to_string(broken) + ":"),
            std::string::npos)
      << refused.error().message();
}

}  // namespace
}  // namespace lumetra::media
