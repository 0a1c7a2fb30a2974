// The AAC gain: the checked-in codebooks, the raw data block walker on real files of FFmpeg's
// AAC encoder, and the gain itself decoded back with FFmpeg.
#include "media-io/aac_gain.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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
      std::string(channels == 1 ? "mono" : "stereo") + "\" -c:a aac " + options + " " +
      quoted(out);
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return out;
}

std::vector<float> decode_all(const fs::path& path) {
  std::vector<float> all;
  auto decoder = AudioStreamDecoder::open(path);
  EXPECT_TRUE(decoder) << path << ": " << decoder.error().message();
  if (!decoder) {
    return all;
  }
  decoder->strict = true;
  std::vector<float> chunk;
  for (;;) {
    const auto more = decoder->next_chunk(chunk);
    EXPECT_TRUE(more) << more.error().message();
    if (!more || !*more) {
      return all;
    }
    all.insert(all.end(), chunk.begin(), chunk.end());
  }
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
  const std::map<int, std::size_t> sizes = {{0, 121}, {1, 81},  {2, 81},  {3, 81},
                                            {4, 81},  {5, 81},  {6, 81},  {7, 64},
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

std::string tool_names(std::uint32_t tools) {
  static const std::vector<std::pair<std::uint32_t, const char*>> names = {
      {kAacToolCommonWindow, "common"}, {kAacToolSeparateWindows, "separate"},
      {kAacToolMsMask, "ms"},           {kAacToolIntensity, "is"},
      {kAacToolNoise, "pns"},           {kAacToolPulse, "pulse"},
      {kAacToolTns, "tns"},             {kAacToolShortWindows, "short"},
      {kAacToolEscape, "esc"},          {kAacToolFill, "fill"}};
  std::string text;
  for (const auto& [bit, name] : names) {
    if ((tools & bit) != 0) {
      text += std::string(text.empty() ? "" : " ") + name;
    }
  }
  return text;
}

TEST(AacProbe, Walks) {
  struct Case {
    std::string name;
    std::string options;
    int channels;
    int rate;
  };
  const std::vector<Case> cases = {
      {"s128", "-b:a 128k", 2, 44100},       {"s256", "-b:a 256k", 2, 44100},
      {"s64is", "-b:a 64k -aac_is 1 -aac_pns 1", 2, 44100},
      {"m96", "-b:a 96k", 1, 48000},         {"fast", "-b:a 160k -aac_coder fast", 2, 44100},
      {"ms", "-b:a 192k -aac_ms 1", 2, 48000}, {"noms", "-b:a 192k -aac_ms 0 -aac_is 0", 2, 44100},
      {"r32", "-b:a 96k", 2, 32000},         {"r22", "-b:a 64k", 2, 22050},
      {"r16", "-b:a 48k", 1, 16000},         {"r8", "-b:a 24k", 1, 8000},
      {"r96", "-b:a 256k", 2, 96000},        {"r64", "-b:a 192k", 2, 64000},
      {"r24", "-b:a 64k", 2, 24000},         {"r12", "-b:a 32k", 1, 12000},
      {"anmr", "-b:a 128k -aac_coder anmr", 2, 44100},
      {"low", "-b:a 32k -aac_pns 1 -aac_is 1", 2, 44100},
  };
  for (const auto& c : cases) {
    const auto path = encode_aac(c.name, c.options, c.channels, c.rate);
    const auto layout = read_aac_file_layout(path);
    if (!layout) {
      ADD_FAILURE() << c.name << ": " << layout.error().message();
      continue;
    }
    std::printf("%s: %zu units, room +%d/-%d, tools %s\n", c.name.c_str(), layout->units.size(),
                layout->room.max_up_steps, layout->room.max_down_steps,
                tool_names(layout->tools).c_str());
  }
}

}  // namespace
}  // namespace lumetra::media
