#include "media-io/mp4_meta.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.hpp"

namespace lumetra::media {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::byte>;
using test::read_bytes;
using test::scratch_path;
using test::write_bytes;

// --- Box building, independent of the code under test ----------------------------------------

Bytes text(std::string_view value) {
  Bytes out(value.size());
  std::memcpy(out.data(), value.data(), value.size());
  return out;
}

Bytes zeros(std::size_t count) {
  return Bytes(count, std::byte{0});
}

Bytes be32(std::uint64_t value) {
  return {static_cast<std::byte>(value >> 24), static_cast<std::byte>(value >> 16),
          static_cast<std::byte>(value >> 8), static_cast<std::byte>(value)};
}

Bytes be64(std::uint64_t value) {
  Bytes out = be32(value >> 32);
  const Bytes low = be32(value & 0xFFFFFFFF);
  out.insert(out.end(), low.begin(), low.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

Bytes cat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// A box whose size field says `size_field` whatever the payload is.
Bytes raw_box(std::uint32_t size_field, std::string_view type, const Bytes& payload = {}) {
  return cat({be32(size_field), text(type), payload});
}
Bytes box(std::string_view type, const Bytes& payload = {}) {
  return raw_box(static_cast<std::uint32_t>(payload.size() + 8), type, payload);
}
Bytes box64(std::string_view type, const Bytes& payload = {}) {
  return cat({be32(1), text(type), be64(payload.size() + 16), payload});
}
Bytes full_box(std::string_view type, const Bytes& payload = {}) {
  return box(type, cat({zeros(4), payload}));
}

Bytes hdlr(std::string_view handler) {
  return full_box("hdlr", cat({zeros(4), text(handler), zeros(12), zeros(1)}));
}
Bytes data_box(std::string_view value) {
  return box("data", cat({be32(1), zeros(4), text(value)}));
}
Bytes item(std::string_view type, std::string_view value) {
  return box(type, data_box(value));
}
Bytes freeform(std::string_view mean, std::string_view name, std::string_view value) {
  return box("----",
             cat({full_box("mean", text(mean)), full_box("name", text(name)), data_box(value)}));
}
Bytes itunes(std::string_view name, std::string_view value) {
  return freeform("com.apple.iTunes", name, value);
}
Bytes ilst(const std::vector<Bytes>& items) {
  return box("ilst", cat(items));
}
Bytes mdir_meta(const std::vector<Bytes>& items) {
  return full_box("meta", cat({hdlr("mdir"), ilst(items)}));
}
Bytes moov(const std::vector<Bytes>& children) {
  return box("moov", cat(children));
}

const std::string kNam = "\xA9nam";
const std::string kToo = "\xA9too";
const Bytes kMvhd = box("mvhd", zeros(20));
const Bytes kTrak = box("trak", box("tkhd", zeros(12)));

std::string error_text(const MediaIoError& error) {
  return error.message();
}
std::string unsupported(std::string_view message) {
  return "Unsupported format or codec: " + std::string(message);
}

// --- Reading real files, independent of the code under test ----------------------------------

std::uint64_t get_be32(const Bytes& bytes, std::size_t at) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value = (value << 8) | std::to_integer<std::uint64_t>(bytes.at(at + i));
  }
  return value;
}
std::uint64_t get_be64(const Bytes& bytes, std::size_t at) {
  return (get_be32(bytes, at) << 32) | get_be32(bytes, at + 4);
}

struct Found {
  std::string type;
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t payload() const { return start + 8; }
};

// The boxes tiling [start, end); FFmpeg writes only 32-bit sizes, anything else is a fixture bug.
std::vector<Found> boxes_in(const Bytes& bytes, std::size_t start, std::size_t end) {
  std::vector<Found> out;
  while (start < end) {
    const std::uint64_t size = get_be32(bytes, start);
    if (size < 8 || start + size > end) {
      throw std::runtime_error("unexpected box layout in fixture");
    }
    const auto* type = reinterpret_cast<const char*>(bytes.data() + start + 4);
    out.push_back({std::string(type, 4), start, start + size});
    start += size;
  }
  return out;
}

std::optional<Found> child(const Bytes& bytes, const Found& parent, std::string_view type) {
  const std::size_t skip = parent.type == "meta" ? 4 : 0;
  for (const Found& found : boxes_in(bytes, parent.payload() + skip, parent.end)) {
    if (found.type == type) {
      return found;
    }
  }
  return std::nullopt;
}

// The chain of boxes along `path` from the top level; throws when one is missing.
std::vector<Found> chain(const Bytes& bytes, std::initializer_list<std::string_view> path) {
  std::vector<Found> out;
  for (const std::string_view type : path) {
    std::optional<Found> next;
    if (out.empty()) {
      for (const Found& found : boxes_in(bytes, 0, bytes.size())) {
        if (found.type == type) {
          next = found;
          break;
        }
      }
    } else {
      next = child(bytes, out.back(), type);
    }
    if (!next) {
      throw std::runtime_error("fixture lacks box " + std::string(type));
    }
    out.push_back(*next);
  }
  return out;
}

std::vector<Bytes> ilst_items(const Bytes& file) {
  const Found list = chain(file, {"moov", "udta", "meta", "ilst"}).back();
  std::vector<Bytes> out;
  for (const Found& found : boxes_in(file, list.payload(), list.end)) {
    out.emplace_back(file.begin() + found.start, file.begin() + found.end);
  }
  return out;
}

// Every chunk offset of the file's single stco or co64 table.
std::vector<std::uint64_t> chunk_offsets(const Bytes& file) {
  const Found stbl = chain(file, {"moov", "trak", "mdia", "minf", "stbl"}).back();
  for (const std::string_view type : {"stco", "co64"}) {
    if (const auto table = child(file, stbl, type)) {
      const std::size_t wide = type == "co64" ? 8 : 4;
      const std::uint64_t count = get_be32(file, table->payload() + 4);
      std::vector<std::uint64_t> out;
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = table->payload() + 8 + i * wide;
        out.push_back(wide == 8 ? get_be64(file, at) : get_be32(file, at));
      }
      return out;
    }
  }
  throw std::runtime_error("fixture has no chunk offset table");
}

// Writes `size` into the 32-bit size fields of `boxes` after they grew by `growth` bytes.
void grow(Bytes& file, const std::vector<Found>& boxes, std::size_t growth) {
  for (const Found& found : boxes) {
    const Bytes size = be32(found.end - found.start + growth);
    std::copy(size.begin(), size.end(), file.begin() + found.start);
  }
}

// Appends `items` to the ilst of a file whose moov is its last box, so that no chunk moves.
Bytes with_items_appended(Bytes file, const Bytes& items) {
  const std::vector<Found> path = chain(file, {"moov", "udta", "meta", "ilst"});
  if (path.front().end != file.size()) {
    throw std::runtime_error("fixture's moov is not last");
  }
  file.insert(file.begin() + path.back().end, items.begin(), items.end());
  grow(file, path, items.size());
  return file;
}

// The same file with its stco turned into a co64 (moov before mdat: every chunk moves by the
// moov's growth).
Bytes with_co64(Bytes file) {
  const std::vector<Found> path = chain(file, {"moov", "trak", "mdia", "minf", "stbl", "stco"});
  if (path.front().start > chain(file, {"mdat"}).front().start) {
    throw std::runtime_error("fixture's moov is not first");
  }
  const std::vector<std::uint64_t> offsets = chunk_offsets(file);
  const std::size_t growth = 4 * offsets.size();
  Bytes table = cat({zeros(4), be32(offsets.size())});
  for (const std::uint64_t offset : offsets) {
    const Bytes moved = be64(offset + growth);
    table.insert(table.end(), moved.begin(), moved.end());
  }
  const Bytes co64 = box("co64", table);
  const Found stco = path.back();
  file.erase(file.begin() + stco.start, file.begin() + stco.end);
  file.insert(file.begin() + stco.start, co64.begin(), co64.end());
  grow(file, {path.begin(), path.end() - 1}, growth);
  return file;
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    throw std::runtime_error("command failed: " + command);
  }
}

std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// The container tags as FFmpeg's own demuxer reads them (key → value).
std::map<std::string, std::string> ffprobe_tags(const fs::path& path) {
  const std::string command =
      "ffprobe -v error -show_entries format_tags -of default=nw=1 " + quoted(path);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    throw std::runtime_error("cannot run ffprobe");
  }
  std::string out;
  std::array<char, 256> buffer{};
  for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) {
    out.append(buffer.data(), got);
  }
  if (pclose(pipe) != 0) {
    throw std::runtime_error("ffprobe failed on " + path.string());
  }
  std::map<std::string, std::string> tags;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t equals = line.find('=');
    if (line.starts_with("TAG:") && equals != std::string::npos) {
      tags[line.substr(4, equals - 4)] = line.substr(equals + 1);
    }
  }
  return tags;
}

std::vector<std::string> leftover_temporaries(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(".mp4meta.tmp.")) {
      out.push_back(entry.path().filename().string());
    }
  }
  return out;
}

ino_t inode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    throw std::runtime_error("stat failed");
  }
  return info.st_ino;
}

// --- Box parsing ------------------------------------------------------------------------------

TEST(Mp4BoxParsing, ParsesSizesAndRefusesBadOnes) {
  struct Case {
    const char* name;
    Bytes bytes;
    Mp4Range parent;
    std::optional<Mp4Box> box;
    const char* error = nullptr;
  };
  const Bytes small = box("abcd", zeros(4));
  const Case cases[] = {
      {"32-bit", cat({small, zeros(8)}), {0, 20}, Mp4Box{0, 8, 12, mp4_fourcc("abcd"), false}},
      {"inside a parent",
       cat({zeros(3), small, zeros(2)}),
       {3, 17},
       Mp4Box{3, 8, 15, mp4_fourcc("abcd"), false}},
      {"size 0 runs to the parent's end",
       cat({raw_box(0, "free"), zeros(10)}),
       {0, 14},
       Mp4Box{0, 8, 14, mp4_fourcc("free"), true}},
      {"64-bit",
       cat({box64("mdat", zeros(3)), zeros(5)}),
       {0, 24},
       Mp4Box{0, 16, 19, mp4_fourcc("mdat"), false}},
      {"fewer than 8 bytes", zeros(7), {0, 7}, {}, "Truncated MP4 box header"},
      {"parent narrower than a header", small, {6, 12}, {}, "Truncated MP4 box header"},
      {"size 5", raw_box(5, "abcd", zeros(4)), {0, 12}, {}, "Invalid MP4 box size (2..8)"},
      {"size 1 without room",
       raw_box(1, "abcd", zeros(4)),
       {0, 12},
       {},
       "Truncated 64-bit MP4 box header"},
      {"largesize 15",
       cat({be32(1), text("abcd"), be64(15), zeros(4)}),
       {0, 20},
       {},
       "Invalid 64-bit MP4 box size (< 16)"},
      {"largesize past the parent",
       cat({be32(1), text("abcd"), be64(~0ull), zeros(4)}),
       {0, 20},
       {},
       "64-bit MP4 box extends beyond parent bounds"},
      {"size past the parent",
       raw_box(40, "abcd", zeros(4)),
       {0, 12},
       {},
       "MP4 box extends beyond parent bounds"},
      {"parent past the bytes", small, {0, 13}, {}, "MP4 box extends beyond parent bounds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_slice_box(c.bytes, c.parent);
    if (c.error != nullptr) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(error_text(parsed.error()), unsupported(c.error));
    } else {
      ASSERT_TRUE(parsed) << error_text(parsed.error());
      EXPECT_EQ(*parsed, *c.box);
    }
  }
}

TEST(Mp4BoxParsing, ChildSearchStopsAfterAnOpenEndedChild) {
  const Bytes bytes = cat({box("aaaa"), raw_box(0, "bbbb", box("cccc"))});
  const auto found = find_slice_child_box(bytes, {0, bytes.size()}, mp4_fourcc("cccc"));
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found) << "the cccc inside the open-ended box is not a sibling";
  const auto damaged = cat({box("aaaa"), raw_box(3, "bbbb"), box("cccc")});
  const auto error = find_slice_child_box(damaged, {0, damaged.size()}, mp4_fourcc("cccc"));
  ASSERT_FALSE(error);
  EXPECT_EQ(error_text(error.error()), unsupported("Invalid MP4 box size (2..8)"));
}

// --- Reading the moov of a file --------------------------------------------------------------

TEST(ReadMoov, FindsTheMoovOrSaysWhyNot) {
  const Bytes ftyp = box("ftyp", text("M4A mp42"));
  const Bytes the_moov = moov({kMvhd});
  struct Case {
    const char* name;
    Bytes file;
    std::optional<std::uint64_t> offset;  // for both modes when found
    const char* source_error = nullptr;   // not required; null: no moov
    const char* output_error = nullptr;   // required; null: found
  };
  const char* missing = "Destination M4A missing top-level moov box";
  const char* open_moov = "Unsupported 64-bit or open-ended MP4 moov box";
  const Case cases[] = {
      {"moov first", cat({ftyp, the_moov, box("mdat", zeros(9))}), ftyp.size()},
      {"moov last", cat({ftyp, box("mdat", zeros(9)), the_moov}), ftyp.size() + 17},
      {"moov behind a 64-bit mdat", cat({ftyp, box64("mdat", zeros(9)), the_moov}),
       ftyp.size() + 25},
      {"7 bytes", zeros(7), {}, nullptr, missing},
      {"a WAV file",
       cat({text("RIFF"), be32(0x24000000), text("WAVEfmt "), zeros(40)}),
       {},
       nullptr,
       "MP4 box extends past EOF"},
      {"no moov", cat({ftyp, box("mdat", zeros(9))}), {}, nullptr, missing},
      {"open-ended box before a moov",
       cat({ftyp, raw_box(0, "free", the_moov)}),
       {},
       nullptr,
       missing},
      {"fewer than 8 bytes after a box", cat({ftyp, zeros(7)}), {}, nullptr, missing},
      {"size 4",
       cat({ftyp, raw_box(4, "free"), the_moov}),
       {},
       nullptr,
       "Invalid MP4 box size (< 8)"},
      {"box past EOF",
       cat({ftyp, raw_box(100, "mdat"), the_moov}),
       {},
       nullptr,
       "MP4 box extends past EOF"},
      {"cut 64-bit header",
       cat({ftyp, be32(1), text("mdat"), zeros(4)}),
       {},
       nullptr,
       "Truncated 64-bit top-level MP4 box header"},
      {"64-bit size 15",
       cat({ftyp, be32(1), text("mdat"), be64(15), the_moov}),
       {},
       nullptr,
       "Invalid 64-bit MP4 box size (< 16)"},
      {"64-bit size overflowing",
       cat({ftyp, be32(1), text("mdat"), be64(~0ull), the_moov}),
       {},
       nullptr,
       "MP4 box end offset overflowed u64"},
      {"64-bit moov", cat({ftyp, box64("moov", kMvhd)}), {}, open_moov, open_moov},
      {"open-ended moov", cat({ftyp, raw_box(0, "moov", kMvhd)}), {}, open_moov, open_moov},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = scratch_path("file.m4a");
    write_bytes(path, c.file);
    for (const bool required : {false, true}) {
      SCOPED_TRACE(required ? "required" : "not required");
      const auto read = read_moov_from_file(path, required);
      const char* error = required ? c.output_error : c.source_error;
      if (error != nullptr) {
        ASSERT_FALSE(read);
        EXPECT_EQ(error_text(read.error()), unsupported(error));
      } else if (!c.offset) {
        ASSERT_TRUE(read) << error_text(read.error());
        EXPECT_FALSE(*read);
      } else {
        ASSERT_TRUE(read) << error_text(read.error());
        ASSERT_TRUE(*read);
        const Mp4MoovInfo& info = **read;
        EXPECT_EQ(info.offset, *c.offset);
        EXPECT_EQ(info.size, the_moov.size());
        EXPECT_EQ(info.header_length, 8u);
        EXPECT_FALSE(info.runs_to_end);
        EXPECT_EQ(info.bytes, the_moov);
      }
    }
  }
}

TEST(ReadMoov, SourceMustStartLikeMp4ButOutputNeedNot) {
  const fs::path path = scratch_path("odd.m4a");
  write_bytes(path, cat({box("abcd"), moov({kMvhd})}));
  const auto source = read_moov_from_file(path, false);
  ASSERT_TRUE(source);
  EXPECT_FALSE(*source);
  const auto output = read_moov_from_file(path, true);
  ASSERT_TRUE(output) << error_text(output.error());
  ASSERT_TRUE(*output);
  EXPECT_EQ((*output)->offset, 8u);
}

TEST(ReadMoov, RefusesAMoovOver64MiBAndMissingFiles) {
  // A sparse file: the 70 MiB moov costs no disk.
  const fs::path path = scratch_path("huge.m4a");
  write_bytes(path, cat({box("ftyp", text("M4A ")), be32(70u << 20), text("moov")}));
  fs::resize_file(path, 12 + (70u << 20));
  for (const bool required : {false, true}) {
    const auto read = read_moov_from_file(path, required);
    ASSERT_FALSE(read);
    EXPECT_EQ(error_text(read.error()),
              unsupported("MP4 moov box (73400320 bytes) exceeds 64 MiB safety limit"));
  }
  const auto missing = read_moov_from_file(path.parent_path() / "none.m4a", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_text(missing.error()), "I/O error: No such file or directory");
}

// --- Merging item lists ----------------------------------------------------------------------

TEST(MergeIlst, CopiesOnlyWhatTheOutputLacks) {
  const Bytes out_title = item(kNam, "Output title");
  const Bytes out_gain = itunes("REPLAYGAIN_TRACK_GAIN", "-3.10 dB");
  const Bytes out_tool = item(kToo, "Lavf");
  const Bytes key = itunes("INITIALKEY", "8A");
  const Bytes peak = freeform("org.example", "replaygain_album_peak", "0.9");
  const Bytes label = item("XLBL", "label");
  // Serato's stale auto-gain is never copied, and goes from the output too.
  const Bytes serato =
      freeform("com.serato.dj", "autgain",
               "YXBwbGljYXRpb24vb2N0ZXQtc3RyZWFtAABTZXJhdG8gQXV0b3RhZ3MAAQExMjAuMDAALTMuMjU2AD"
               "AuMDAwAA");
  const Bytes source = moov(
      {kMvhd, box("udta", mdir_meta({item(kNam, "Source title"), key, peak, serato,
                                     item("covr", "jpeg"), item(kToo, "Other tool"), label}))});
  const std::vector<Bytes> out_items = {out_title, out_gain, out_tool};
  // A size-0 item is last in its list; once others follow it, it needs its real size.
  const Bytes open_title = raw_box(0, kNam, data_box("Output title"));

  struct Case {
    const char* name;
    Bytes output;
    bool neutralize;
    Bytes expected;
  };
  const Case cases[] = {
      {"items appended after the output's own",
       moov({kMvhd, box("udta", mdir_meta(out_items)), kTrak}), false,
       moov({kMvhd, box("udta", mdir_meta({out_title, out_gain, out_tool, key, peak, label})),
             kTrak})},
      {"ReplayGain dropped from the output and not copied",
       moov({kMvhd, box("udta", mdir_meta(out_items)), kTrak}), true,
       moov({kMvhd, box("udta", mdir_meta({out_title, out_tool, key, label})), kTrak})},
      {"Serato auto-gain dropped from the output",
       moov({kMvhd, box("udta", mdir_meta({out_title, serato, out_tool})), kTrak}), false,
       moov({kMvhd, box("udta", mdir_meta({out_title, out_tool, key, peak, label})), kTrak})},
      {"open-ended output item gets its size",
       moov({box("udta", full_box("meta", cat({hdlr("mdir"), ilst({open_title})})))}), true,
       moov({box("udta", mdir_meta({out_title, key, label}))})},
      {"meta without ilst", moov({kMvhd, box("udta", full_box("meta", hdlr("mdir"))), kTrak}), true,
       moov({kMvhd,
             box("udta", full_box("meta", cat({hdlr("mdir"),
                                               ilst({item(kNam, "Source title"), key, label})}))),
             kTrak})},
      {"udta without meta", moov({kMvhd, box("udta", box("XTRA", zeros(3))), kTrak}), true,
       moov({kMvhd,
             box("udta",
                 cat({box("XTRA", zeros(3)), mdir_meta({item(kNam, "Source title"), key, label})})),
             kTrak})},
      {"no udta", moov({kMvhd, kTrak}), true,
       moov({kMvhd, kTrak, box("udta", mdir_meta({item(kNam, "Source title"), key, label}))})},
      {"nothing missing",
       moov({kMvhd, box("udta", mdir_meta({out_title, label, key, itunes("other", "x")}))}), true,
       moov({kMvhd, box("udta", mdir_meta({out_title, label, key, itunes("other", "x")}))})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto merged = merge_udta_ilst_into_moov(source, c.output, c.neutralize);
    ASSERT_TRUE(merged) << error_text(merged.error());
    EXPECT_EQ(*merged, c.expected);
  }

  // Without neutralising, the output's ReplayGain item stays and the source's is copied.
  const Bytes output = moov({box("udta", mdir_meta({out_gain}))});
  const auto kept = merge_udta_ilst_into_moov(source, output, false);
  ASSERT_TRUE(kept);
  EXPECT_EQ(
      *kept,
      moov({box("udta", mdir_meta({out_gain, item(kNam, "Source title"), key, peak, label}))}));
}

TEST(MergeIlst, SourcesWithoutAnItemList) {
  const Bytes output = moov({kMvhd, box("udta", mdir_meta({item(kNam, "t")}))});
  const Bytes custom = itunes("INITIALKEY", "8A");
  const Bytes sources[] = {
      moov({kMvhd}),
      moov({box("udta", box("XTRA"))}),
      // QuickTime metadata is extract_mdta_user_meta_box's job.
      moov({box("udta", full_box("meta", cat({hdlr("mdta"), ilst({custom})})))}),
      moov({box("udta", full_box("meta", hdlr("mdir")))}),
  };
  for (const Bytes& source : sources) {
    const auto merged = merge_udta_ilst_into_moov(source, output, true);
    ASSERT_TRUE(merged) << error_text(merged.error());
    EXPECT_EQ(*merged, output);
  }
}

TEST(MergeIlst, RefusesWhatItCannotRewrite) {
  const Bytes source = moov({box("udta", mdir_meta({itunes("INITIALKEY", "8A")}))});
  const Bytes list = ilst({item(kNam, "t")});
  struct Case {
    const char* name;
    Bytes source;
    Bytes output;
    const char* error;
  };
  const Case cases[] = {
      {"meta without its full-box bytes", source, moov({box("udta", box("meta", zeros(2)))}),
       "Truncated destination MP4 udta/meta fullbox"},
      {"64-bit udta around an ilst", source,
       moov({box64("udta", full_box("meta", cat({hdlr("mdir"), list})))}),
       "Unsupported 64-bit or open-ended MP4 metadata parent box"},
      {"64-bit meta without ilst", source,
       moov({box("udta", box64("meta", cat({zeros(4), hdlr("mdir")})))}),
       "Unsupported 64-bit or open-ended MP4 udta/meta box"},
      {"open-ended udta without meta", source, moov({kMvhd, raw_box(0, "udta", box("XTRA"))}),
       "Unsupported 64-bit or open-ended MP4 udta box"},
      {"64-bit output moov", source, box64("moov", kMvhd),
       "Unsupported 64-bit or open-ended MP4 moov box"},
      {"source item of size 5", moov({box("udta", full_box("meta", ilst({raw_box(5, "abcd")})))}),
       moov({kMvhd}), "Invalid MP4 box size (2..8)"},
      {"source item past its list",
       moov({box("udta", full_box("meta", ilst({raw_box(64, "abcd")})))}), moov({kMvhd}),
       "MP4 box extends beyond parent bounds"},
      {"source meta without its full-box bytes", moov({box("udta", box("meta", zeros(3)))}),
       moov({kMvhd}), "Truncated MP4 meta fullbox"},
      {"damaged freeform item in the output", source,
       moov({box("udta", mdir_meta({box("----", raw_box(9, "mean"))}))}),
       "MP4 box extends beyond parent bounds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto merged = merge_udta_ilst_into_moov(c.source, c.output, false);
    ASSERT_FALSE(merged);
    EXPECT_EQ(error_text(merged.error()), unsupported(c.error));
  }
}

// --- QuickTime metadata ----------------------------------------------------------------------

Bytes key_entry(std::string_view name) {
  return cat({be32(name.size() + 8), text("mdta"), text(name)});
}
Bytes keys_box(const std::vector<std::string_view>& names) {
  std::vector<Bytes> entries = {be32(names.size())};
  for (const std::string_view name : names) {
    entries.push_back(key_entry(name));
  }
  return full_box("keys", cat(entries));
}
Bytes indexed_item(std::uint32_t index, std::string_view value) {
  return cat({be32(value.size() + 24), be32(index), data_box(value)});
}
Bytes mdta_meta(const std::vector<std::string_view>& names, const std::vector<Bytes>& items) {
  return full_box("meta", cat({hdlr("mdta"), keys_box(names), ilst(items)}));
}

TEST(ExtractMdta, CopiesOrRebuildsTheQuickTimeMeta) {
  const std::vector<std::string_view> names = {"com.apple.quicktime.title", "REPLAYGAIN_TRACK_GAIN",
                                               "encoder"};
  const std::vector<Bytes> items = {indexed_item(1, "Title"), indexed_item(2, "-3 dB"),
                                    indexed_item(3, "Lavf")};
  const Bytes meta = mdta_meta(names, items);
  const Bytes rebuilt = mdta_meta({"com.apple.quicktime.title", "encoder"},
                                  {indexed_item(1, "Title"), indexed_item(2, "Lavf")});
  const Bytes encoders_only =
      mdta_meta({"encoder", "com.apple.quicktime.encoder"}, {indexed_item(1, "x")});
  const Bytes gain_only = mdta_meta({"replaygain_track_gain"}, {indexed_item(1, "x")});
  struct Case {
    const char* name;
    Bytes source;
    bool neutralize;
    std::optional<Bytes> expected;
  };
  const Case cases[] = {
      {"moov-level meta copied whole", moov({kMvhd, meta}), false, meta},
      {"meta in udta copied whole", moov({box("udta", cat({mdir_meta({}), meta}))}), false, meta},
      {"moov-level iTunes meta, mdta meta in udta", moov({mdir_meta({}), box("udta", meta)}), false,
       meta},
      {"ReplayGain keys removed and the rest renumbered", moov({meta}), true, rebuilt},
      {"only encoder keys", moov({encoders_only}), false, std::nullopt},
      {"only ReplayGain keys while neutralising", moov({gain_only}), true, std::nullopt},
      {"ReplayGain keys count when not neutralising", moov({gain_only}), false, gain_only},
      {"no mdta meta", moov({kMvhd, box("udta", mdir_meta({}))}), false, std::nullopt},
      {"mdta meta without keys", moov({full_box("meta", hdlr("mdta"))}), false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto extracted = extract_mdta_user_meta_box(c.source, c.neutralize);
    ASSERT_TRUE(extracted) << error_text(extracted.error());
    EXPECT_EQ(*extracted, c.expected);
  }
}

TEST(ExtractMdta, RefusesMalformedKeys) {
  const auto with_keys = [](const Bytes& keys_payload) {
    return moov({full_box("meta", cat({hdlr("mdta"), full_box("keys", keys_payload)}))});
  };
  struct Case {
    const char* name;
    Bytes source;
    const char* error;
  };
  const Case cases[] = {
      {"no entry count", with_keys(zeros(2)), "Truncated MP4 mdta keys box"},
      {"count beyond the box", with_keys(cat({be32(3), key_entry("a")})),
       "Malformed MP4 mdta keys entry count exceeds box bounds"},
      {"entry size below 8", with_keys(cat({be32(1), be32(4), text("mdta")})),
       "Malformed MP4 mdta key entry size"},
      {"entry past the box", with_keys(cat({be32(1), be32(40), text("mdtaabcd")})),
       "Malformed MP4 mdta key entry truncated"},
      {"second entry cut", with_keys(cat({be32(2), key_entry("abcdefgh"), be32(9)})),
       "Malformed MP4 mdta key entry truncated"},
      {"moov-level meta without full-box bytes", moov({box("meta", zeros(2))}),
       "Truncated MP4 moov/meta fullbox"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto extracted = extract_mdta_user_meta_box(c.source, false);
    ASSERT_FALSE(extracted);
    EXPECT_EQ(error_text(extracted.error()), unsupported(c.error));
  }
}

// --- Chunk offsets ---------------------------------------------------------------------------

Bytes stco(const std::vector<std::uint64_t>& offsets, std::optional<std::uint32_t> count = {}) {
  Bytes payload = be32(count.value_or(offsets.size()));
  for (const std::uint64_t offset : offsets) {
    const Bytes entry = be32(offset);
    payload.insert(payload.end(), entry.begin(), entry.end());
  }
  return full_box("stco", payload);
}
Bytes co64(const std::vector<std::uint64_t>& offsets, std::optional<std::uint32_t> count = {}) {
  Bytes payload = be32(count.value_or(offsets.size()));
  for (const std::uint64_t offset : offsets) {
    const Bytes entry = be64(offset);
    payload.insert(payload.end(), entry.begin(), entry.end());
  }
  return full_box("co64", payload);
}
Bytes track(const Bytes& table) {
  return box("trak",
             cat({box("tkhd", zeros(4)),
                  box("mdia", box("minf", box("stbl", cat({box("stsz", zeros(8)), table}))))}));
}

TEST(ShiftChunkOffsets, MovesOnlyOffsetsAtOrPastTheThreshold) {
  constexpr std::uint64_t kBig = 1ull << 40;
  // An stco outside moov/trak/mdia/minf/stbl is no chunk table and stays as it is.
  const auto file_moov = [&](std::int64_t delta) {
    const auto at = [&](std::uint64_t offset) { return offset + delta; };
    return moov({kMvhd, track(stco({100, at(4096), at(9000)})),
                 track(co64({100, at(5000), at(kBig)})), stco({5000})});
  };
  for (const std::int64_t delta : {37ll, -50ll, 0ll}) {
    SCOPED_TRACE(delta);
    Bytes bytes = file_moov(0);
    const auto shifted = shift_mp4_chunk_offsets_after(bytes, {8, bytes.size()}, 4096, delta);
    ASSERT_TRUE(shifted) << error_text(shifted.error());
    EXPECT_EQ(bytes, file_moov(delta));
  }
}

TEST(ShiftChunkOffsets, RefusesOverflowsAndDamagedTables) {
  struct Case {
    const char* name;
    Bytes table;
    std::uint64_t threshold;
    std::int64_t delta;
    const char* error;
  };
  const Case cases[] = {
      {"below zero", stco({100, 40}), 0, -50, "MP4 chunk offset underflow after metadata update"},
      {"co64 below zero", co64({40}), 0, -50, "MP4 chunk offset underflow after metadata update"},
      {"stco past 4 GiB", stco({0xFFFFFF00}), 0, 0x100,
       "MP4 stco chunk offset overflow (> 4 GiB) after metadata update"},
      {"co64 past 2^64", co64({~0ull - 10}), 0, 11,
       "MP4 chunk offset overflow after metadata update"},
      {"stco without count", full_box("stco", zeros(2)), 0, 1, "Truncated MP4 stco box"},
      {"co64 without count", full_box("co64"), 0, 1, "Truncated MP4 co64 box"},
      {"stco count too large", stco({1, 2}, 3), 0, 1,
       "Malformed MP4 stco entry_count exceeds box bounds"},
      {"co64 count too large", co64({1, 2}, 0xFFFFFFFF), 0, 1,
       "Malformed MP4 co64 entry_count exceeds box bounds"},
      {"damaged sibling", cat({stco({1}), raw_box(3, "free")}), 0, 1,
       "Invalid MP4 box size (2..8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = moov({track(c.table)});
    const auto shifted =
        shift_mp4_chunk_offsets_after(bytes, {8, bytes.size()}, c.threshold, c.delta);
    ASSERT_FALSE(shifted);
    EXPECT_EQ(error_text(shifted.error()), unsupported(c.error));
  }
}

// --- Streaming -------------------------------------------------------------------------------

TEST(CopyExactStreamRange, ChecksCancellationPerPieceAndFailsOnEarlyEnd) {
  struct Source {
    std::size_t left;
    core::CancellationFlag flag;
  };
  // A stream of zeros that raises the flag when it is first read.
  cookie_io_functions_t functions{};
  functions.read = [](void* cookie, char* buffer, std::size_t size) -> ssize_t {
    auto* source = static_cast<Source*>(cookie);
    source->flag.raise();
    const std::size_t count = std::min(size, source->left);
    std::memset(buffer, 0, count);
    source->left -= count;
    return static_cast<ssize_t>(count);
  };
  const fs::path out_path = scratch_path("copy.bin");

  Source endless{1u << 20, {}};
  std::FILE* in = fopencookie(&endless, "r", functions);
  std::FILE* out = std::fopen(out_path.c_str(), "wb");
  std::setvbuf(in, nullptr, _IONBF, 0);
  const auto cancelled = copy_exact_stream_range(in, out, 1u << 20, &endless.flag);
  std::fclose(in);
  std::fclose(out);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(std::holds_alternative<MediaIoError::Cancelled>(cancelled.error().kind));
  EXPECT_EQ(fs::file_size(out_path), 64u * 1024) << "one piece copied before the flag was seen";

  Source short_source{100, {}};
  in = fopencookie(&short_source, "r", functions);
  out = std::fopen(out_path.c_str(), "wb");
  const auto cut = copy_exact_stream_range(in, out, 200, nullptr);
  std::fclose(in);
  std::fclose(out);
  ASSERT_FALSE(cut);
  EXPECT_EQ(error_text(cut.error()), "I/O error: Unexpected EOF while streaming MP4 file");
}

// --- Whole operation on real files -----------------------------------------------------------

const Bytes kInitialKey = itunes("INITIALKEY", "8A");
const Bytes kLabel = item("XLBL", "Night label");

// Files made once per process with two runs of the real ffmpeg:
//   plain.m4a: AAC with title "Aac", artist and cover (moov after mdat); plain.wav: PCM;
//   source.m4a: plain.m4a plus the custom items kInitialKey and kLabel, added by us;
//   first.m4a / last.m4a: FFmpeg's re-encode of source.m4a with its tags, moov before / after
//     the mdat, as the encoder writes them (FFmpeg drops both custom items);
//   mdta_source.m4a: QuickTime metadata (custom_key=hello); mdta_output.m4a: its re-encode.
fs::path encoded(std::string_view name) {
  static std::once_flag once;
  static fs::path folder;
  std::call_once(once, [] {
    folder = scratch_path("x").parent_path();
    const std::string ffmpeg = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
    run(ffmpeg + "-f lavfi -i sine=f=440:d=0.3 -f lavfi -i color=c=teal:s=32x32:d=0.04 " +
        "-map 0:a -map 1:v -c:a aac -c:v mjpeg -frames:v 1 -disposition:v:0 attached_pic " +
        "-metadata title=Aac -metadata artist=Lumetra " + quoted(folder / "plain.m4a") +
        " -map 0:a -c:a aac -metadata title=Q -metadata custom_key=hello " +
        "-movflags use_metadata_tags " + quoted(folder / "mdta_source.m4a") +
        " -map 0:a -c:a pcm_s16le " + quoted(folder / "plain.wav"));
    const fs::path source = folder / "source.m4a";
    write_bytes(source,
                with_items_appended(read_bytes(folder / "plain.m4a"), cat({kInitialKey, kLabel})));
    run(ffmpeg + "-i " + quoted(source) + " -i " + quoted(folder / "mdta_source.m4a") +
        " -map 0:a -c:a aac -b:a 96k -map_metadata 0 -movflags +faststart " +
        quoted(folder / "first.m4a") + " -map 0:a -c:a aac -b:a 96k -map_metadata 0 " +
        quoted(folder / "last.m4a") + " -map 1:a -c:a aac -map_metadata 1 -movflags +faststart " +
        quoted(folder / "mdta_output.m4a"));
  });
  return folder / name;
}

// A private copy of an encoded file, to be rewritten by a test.
fs::path output_copy(std::string_view name, const Bytes& bytes) {
  const fs::path path = scratch_path(name);
  write_bytes(path, bytes);
  return path;
}

TEST(PreserveM4aTags, CopiesCustomItemsAndKeepsChunksPointingAtTheSameAudio) {
  const fs::path source = encoded("source.m4a");
  struct Case {
    const char* name;
    Bytes before;
    bool moov_first;
  };
  const Case cases[] = {
      {"moov before mdat, stco", read_bytes(encoded("first.m4a")), true},
      {"moov after mdat, stco", read_bytes(encoded("last.m4a")), false},
      {"moov before mdat, co64", with_co64(read_bytes(encoded("first.m4a"))), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Bytes> ffmpeg_items = ilst_items(c.before);
    ASSERT_EQ(std::ranges::count(ffmpeg_items, kInitialKey), 0) << "FFmpeg kept the item itself";
    const fs::path output = output_copy("out.m4a", c.before);

    const auto preserved = preserve_m4a_custom_metadata_tags(source, output, false, nullptr);
    ASSERT_TRUE(preserved) << error_text(preserved.error());

    const Bytes after = read_bytes(output);
    std::vector<Bytes> expected_items = ffmpeg_items;
    expected_items.push_back(kInitialKey);
    expected_items.push_back(kLabel);
    EXPECT_EQ(ilst_items(after), expected_items);
    const std::size_t growth = kInitialKey.size() + kLabel.size();
    ASSERT_EQ(after.size(), c.before.size() + growth);

    const std::vector<std::uint64_t> old_offsets = chunk_offsets(c.before);
    const std::vector<std::uint64_t> new_offsets = chunk_offsets(after);
    ASSERT_EQ(new_offsets.size(), old_offsets.size());
    ASSERT_FALSE(old_offsets.empty());
    for (std::size_t i = 0; i < old_offsets.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(new_offsets[i], old_offsets[i] + (c.moov_first ? growth : 0));
      ASSERT_LE(new_offsets[i] + 16, after.size());
      EXPECT_TRUE(std::equal(after.begin() + new_offsets[i], after.begin() + new_offsets[i] + 16,
                             c.before.begin() + old_offsets[i]));
    }
    const Found old_mdat = chain(c.before, {"mdat"}).front();
    const Found new_mdat = chain(after, {"mdat"}).front();
    EXPECT_TRUE(std::equal(after.begin() + new_mdat.start, after.begin() + new_mdat.end,
                           c.before.begin() + old_mdat.start, c.before.begin() + old_mdat.end));
    // FFmpeg's own demuxer reads the file and finds the copied tag.
    const auto tags = ffprobe_tags(output);
    EXPECT_EQ(tags.at("INITIALKEY"), "8A");
    EXPECT_EQ(tags.at("title"), "Aac");
    EXPECT_TRUE(leftover_temporaries(output.parent_path()).empty());
  }
}

TEST(PreserveM4aTags, CopiesQuickTimeMetadataToTheMoov) {
  const Bytes before = read_bytes(encoded("mdta_output.m4a"));
  ASSERT_FALSE(ffprobe_tags(encoded("mdta_output.m4a")).contains("custom_key"));
  const fs::path output = output_copy("out.m4a", before);
  const auto preserved =
      preserve_m4a_custom_metadata_tags(encoded("mdta_source.m4a"), output, true, nullptr);
  ASSERT_TRUE(preserved) << error_text(preserved.error());

  const Bytes source = read_bytes(encoded("mdta_source.m4a"));
  const Found source_meta = chain(source, {"moov", "udta", "meta"}).back();
  const Bytes after = read_bytes(output);
  const std::optional<Found> meta = child(after, chain(after, {"moov"}).front(), "meta");
  ASSERT_TRUE(meta);
  EXPECT_TRUE(std::equal(after.begin() + meta->start, after.begin() + meta->end,
                         source.begin() + source_meta.start, source.begin() + source_meta.end));
  const std::size_t growth = source_meta.end - source_meta.start;
  ASSERT_EQ(after.size(), before.size() + growth);
  const std::vector<std::uint64_t> old_offsets = chunk_offsets(before);
  std::vector<std::uint64_t> expected = old_offsets;
  for (std::uint64_t& offset : expected) {
    offset += growth;
  }
  EXPECT_EQ(chunk_offsets(after), expected);
  EXPECT_EQ(ffprobe_tags(output)["custom_key"], "hello");
}

TEST(PreserveM4aTags, LeavesTheOutputAloneWhenThereIsNothingToDo) {
  const Bytes output_bytes = read_bytes(encoded("first.m4a"));
  const fs::path text_file = scratch_path("notes.m4a");
  test::write_text(text_file, "not an mp4 file at all");
  struct Case {
    const char* name;
    fs::path source;  // empty: the output itself
  };
  const Case cases[] = {
      {"source already fully copied", encoded("plain.m4a")},
      {"WAV source", encoded("plain.wav")},
      {"text source", text_file},
      {"missing source", text_file.parent_path() / "missing.m4a"},
      {"source is the output", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path output = output_copy("out.m4a", output_bytes);
    const ino_t inode = inode_of(output);
    const fs::path source = c.source.empty() ? output : c.source;
    const auto preserved = preserve_m4a_custom_metadata_tags(source, output, false, nullptr);
    ASSERT_TRUE(preserved) << error_text(preserved.error());
    EXPECT_EQ(inode_of(output), inode) << "the output was rewritten";
    EXPECT_EQ(read_bytes(output), output_bytes);
  }
}

TEST(PreserveM4aTags, ErrorsAndCancellationLeaveTheOutputAsFfmpegWroteIt) {
  const Bytes output_bytes = read_bytes(encoded("first.m4a"));
  const fs::path damaged = output_copy(
      "damaged.m4a", with_items_appended(read_bytes(encoded("plain.m4a")), raw_box(5, "abcd")));
  const fs::path not_mp4 = scratch_path("output.m4a");
  test::write_text(not_mp4, "plain text");
  core::CancellationFlag raised;
  raised.raise();
  struct Case {
    const char* name;
    fs::path source;
    bool output_is_mp4;
    const core::CancellationFlag* cancel;
    std::string error;
  };
  const Case cases[] = {
      {"damaged source item", damaged, true, nullptr, unsupported("Invalid MP4 box size (2..8)")},
      {"output without moov", encoded("source.m4a"), false, nullptr,
       unsupported("MP4 box extends past EOF")},
      {"cancelled before starting", encoded("source.m4a"), true, &raised, "Operation cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path output = c.output_is_mp4 ? output_copy("out.m4a", output_bytes) : not_mp4;
    const Bytes before = read_bytes(output);
    const auto preserved = preserve_m4a_custom_metadata_tags(c.source, output, false, c.cancel);
    ASSERT_FALSE(preserved);
    EXPECT_EQ(error_text(preserved.error()), c.error);
    EXPECT_EQ(read_bytes(output), before);
    EXPECT_TRUE(leftover_temporaries(output.parent_path()).empty());
  }
}

TEST(PreserveM4aTags, CancellingWhileStreamingRemovesTheTemporaryFile) {
  // The output gets a large trailing free box (sparse, so cheap to make) so that streaming it
  // takes far longer than noticing the temporary file; the flag is raised as soon as the
  // temporary file appears.
  const fs::path output = output_copy("out.m4a", read_bytes(encoded("first.m4a")));
  const std::uintmax_t ffmpeg_size = fs::file_size(output);
  constexpr std::uint32_t kFree = 256u << 20;
  {
    std::ofstream out(output, std::ios::binary | std::ios::app);
    const Bytes header = cat({be32(kFree), text("free")});
    out.write(reinterpret_cast<const char*>(header.data()), 8);
  }
  fs::resize_file(output, ffmpeg_size + kFree);
  const Bytes ffmpeg_bytes = read_bytes(encoded("first.m4a"));

  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, output.parent_path().c_str(), IN_CREATE), 0);
  core::CancellationFlag cancel;
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    alignas(inotify_event) char buffer[4096];
    while (!done.load()) {
      pollfd ready{watch, POLLIN, 0};
      if (::poll(&ready, 1, 20) <= 0) {
        continue;
      }
      const ssize_t got = ::read(watch, buffer, sizeof buffer);
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && std::string_view(event->name).starts_with(".mp4meta.tmp.")) {
          cancel.raise();
          return;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  });
  const auto preserved =
      preserve_m4a_custom_metadata_tags(encoded("source.m4a"), output, false, &cancel);
  done = true;
  watcher.join();
  ::close(watch);

  ASSERT_FALSE(preserved);
  EXPECT_TRUE(std::holds_alternative<MediaIoError::Cancelled>(preserved.error().kind));
  EXPECT_TRUE(leftover_temporaries(output.parent_path()).empty());
  EXPECT_EQ(fs::file_size(output), ffmpeg_size + kFree);
  std::ifstream in(output, std::ios::binary);
  std::vector<char> head(ffmpeg_size);
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  EXPECT_EQ(std::memcmp(head.data(), ffmpeg_bytes.data(), head.size()), 0);
}

}  // namespace
}  // namespace lumetra::media
