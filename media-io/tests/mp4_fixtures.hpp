// Shared by the MP4 metadata tests: building boxes byte by byte and reading files back, both
// independent of the code under test, and running the real ffmpeg and ffprobe.
#pragma once

#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures.hpp"
#include "media-io/mp4_meta.hpp"

namespace lumetra::media::mp4_test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::byte>;
using test::read_bytes;
using test::scratch_path;
using test::write_bytes;

// --- Box building, independent of the code under test ----------------------------------------

inline Bytes text(std::string_view value) {
  Bytes out(value.size());
  std::memcpy(out.data(), value.data(), value.size());
  return out;
}

inline Bytes zeros(std::size_t count) {
  return Bytes(count, std::byte{0});
}

// Keeps the low 32 bits of a 64-bit argument, so sizes and counts can be passed without a cast;
// anything above 32 bits is cut off silently.
inline Bytes be32(std::uint64_t value) {
  return {static_cast<std::byte>(value >> 24), static_cast<std::byte>(value >> 16),
          static_cast<std::byte>(value >> 8), static_cast<std::byte>(value)};
}

inline Bytes be64(std::uint64_t value) {
  Bytes out = be32(value >> 32);
  const Bytes low = be32(value & 0xFFFFFFFF);
  out.insert(out.end(), low.begin(), low.end());
  return out;
}

// Serves the braced lists written in place; the vector overload below serves callers that hold a
// std::vector, such as ilst() and moov().
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

inline Bytes cat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// A box whose size field says `size_field` whatever the payload is.
inline Bytes raw_box(std::uint32_t size_field, std::string_view type, const Bytes& payload = {}) {
  return cat({be32(size_field), text(type), payload});
}
inline Bytes box(std::string_view type, const Bytes& payload = {}) {
  return raw_box(static_cast<std::uint32_t>(payload.size() + 8), type, payload);
}
// A 32-bit size of 1 says that the real size follows the type as 64 bits, which makes the header
// 16 bytes long.
inline Bytes box64(std::string_view type, const Bytes& payload = {}) {
  return cat({be32(1), text(type), be64(payload.size() + 16), payload});
}
inline Bytes full_box(std::string_view type, const Bytes& payload = {}) {
  return box(type, cat({zeros(4), payload}));
}

// The handler type sits 8 bytes into the payload, after version, flags and a 4-byte field; the
// last zero is the terminator of an empty name.
inline Bytes hdlr(std::string_view handler) {
  return full_box("hdlr", cat({zeros(4), text(handler), zeros(12), zeros(1)}));
}
// The text starts 16 bytes into the box, after the header, a 4-byte type code and 4 bytes of
// locale.
inline Bytes data_box(std::string_view value) {
  return box("data", cat({be32(1), zeros(4), text(value)}));
}
inline Bytes item(std::string_view type, std::string_view value) {
  return box(type, data_box(value));
}
inline Bytes freeform(std::string_view mean, std::string_view name, std::string_view value) {
  return box("----",
             cat({full_box("mean", text(mean)), full_box("name", text(name)), data_box(value)}));
}
inline Bytes itunes(std::string_view name, std::string_view value) {
  return freeform("com.apple.iTunes", name, value);
}
inline Bytes ilst(const std::vector<Bytes>& items) {
  return box("ilst", cat(items));
}
inline Bytes mdir_meta(const std::vector<Bytes>& items) {
  return full_box("meta", cat({hdlr("mdir"), ilst(items)}));
}
inline Bytes moov(const std::vector<Bytes>& children) {
  return box("moov", cat(children));
}

// The hex escape ends at the n, which is no hex digit, so this is the four bytes a box type needs.
inline const std::string kNam = "\xA9nam";
inline const std::string kToo = "\xA9too";
inline const Bytes kMvhd = box("mvhd", zeros(20));
inline const Bytes kTrak = box("trak", box("tkhd", zeros(12)));

inline std::string error_text(const MediaIoError& error) {
  return error.message();
}
inline std::string unsupported(std::string_view message) {
  return "Unsupported format or codec: " + std::string(message);
}

// --- Reading real files, independent of the code under test ----------------------------------

inline std::uint64_t get_be32(const Bytes& bytes, std::size_t at) {
  // Held in 64 bits so that get_be64 can shift the result by 32. A read past the end throws
  // through at().
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value = (value << 8) | std::to_integer<std::uint64_t>(bytes.at(at + i));
  }
  return value;
}
inline std::uint64_t get_be64(const Bytes& bytes, std::size_t at) {
  return (get_be32(bytes, at) << 32) | get_be32(bytes, at + 4);
}

struct Found {
  std::string type;
  std::size_t start = 0;
  std::size_t end = 0;
  // Right only for an 8-byte header, which boxes_in ensures by throwing on a size field of 1.
  std::size_t payload() const { return start + 8; }
};

// The boxes tiling [start, end); FFmpeg writes only 32-bit sizes, anything else is a fixture bug.
inline std::vector<Found> boxes_in(const Bytes& bytes, std::size_t start, std::size_t end) {
  std::vector<Found> out;
  while (start < end) {
    const std::uint64_t size = get_be32(bytes, start);
    // Refuses the special sizes 0 and 1 as well as sizes that cannot hold a header. A size of at
    // least 8 also guarantees that the loop moves on and that the four type bytes exist.
    if (size < 8 || start + size > end) {
      throw std::runtime_error("unexpected box layout in fixture");
    }
    const auto* type = reinterpret_cast<const char*>(bytes.data() + start + 4);
    out.push_back({std::string(type, 4), start, start + size});
    start += size;
  }
  return out;
}

inline std::optional<Found> child(const Bytes& bytes, const Found& parent, std::string_view type) {
  // A meta box has 4 bytes of version and flags before its children; without the skip they would
  // be read as the size of the first child.
  const std::size_t skip = parent.type == "meta" ? 4 : 0;
  for (const Found& found : boxes_in(bytes, parent.payload() + skip, parent.end)) {
    if (found.type == type) {
      return found;
    }
  }
  return std::nullopt;
}

// The chain of boxes along `path` from the top level; throws when one is missing.
inline std::vector<Found> chain(const Bytes& bytes, std::initializer_list<std::string_view> path) {
  // Keeps each box on the way and not just the last, because grow() has to patch all the ancestors
  // of an insertion.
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

inline std::vector<Bytes> ilst_items(const Bytes& file) {
  const Found list = chain(file, {"moov", "udta", "meta", "ilst"}).back();
  std::vector<Bytes> out;
  for (const Found& found : boxes_in(file, list.payload(), list.end)) {
    // Copies the item with its header, so it compares equal to what item() and itunes() build.
    out.emplace_back(file.begin() + found.start, file.begin() + found.end);
  }
  return out;
}

// Every chunk offset of the file's single stco or co64 table.
inline std::vector<std::uint64_t> chunk_offsets(const Bytes& file) {
  const Found stbl = chain(file, {"moov", "trak", "mdia", "minf", "stbl"}).back();
  for (const std::string_view type : {"stco", "co64"}) {
    if (const auto table = child(file, stbl, type)) {
      const std::size_t wide = type == "co64" ? 8 : 4;
      // 4 bytes of version and flags, then the count, then the entries: in a co64 the second entry
      // is at payload + 16.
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
inline void grow(Bytes& file, const std::vector<Found>& boxes, std::size_t growth) {
  for (const Found& found : boxes) {
    // Uses the extents from before the change. The starts still hold, since the bytes were added
    // inside these boxes and after their headers.
    const Bytes size = be32(found.end - found.start + growth);
    std::copy(size.begin(), size.end(), file.begin() + found.start);
  }
}

// Appends `items` to the ilst of a file whose moov is its last box, so that no chunk moves.
inline Bytes with_items_appended(Bytes file, const Bytes& items) {
  const std::vector<Found> path = chain(file, {"moov", "udta", "meta", "ilst"});
  if (path.front().end != file.size()) {
    throw std::runtime_error("fixture's moov is not last");
  }
  // The items land inside all four boxes of the path, so each size field grows by the same amount.
  file.insert(file.begin() + path.back().end, items.begin(), items.end());
  grow(file, path, items.size());
  return file;
}

// The same file with its stco turned into a co64 (moov before mdat: every chunk moves by the
// moov's growth).
inline Bytes with_co64(Bytes file) {
  const std::vector<Found> path = chain(file, {"moov", "trak", "mdia", "minf", "stbl", "stco"});
  if (path.front().start > chain(file, {"mdat"}).front().start) {
    throw std::runtime_error("fixture's moov is not first");
  }
  const std::vector<std::uint64_t> offsets = chunk_offsets(file);
  // Each entry widens from 4 to 8 bytes while header and count keep their size, so 10 chunks make
  // the moov 40 bytes longer.
  const std::size_t growth = 4 * offsets.size();
  Bytes table = cat({zeros(4), be32(offsets.size())});
  for (const std::uint64_t offset : offsets) {
    const Bytes moved = be64(offset + growth);
    table.insert(table.end(), moved.begin(), moved.end());
  }
  const Bytes co64 = box("co64", table);
  const Found stco = path.back();
  // `path` and `offsets` were read before this edit; the ancestors start ahead of the stco, so
  // their positions stay valid for grow().
  file.erase(file.begin() + stco.start, file.begin() + stco.end);
  file.insert(file.begin() + stco.start, co64.begin(), co64.end());
  // The last box of the path is left out: it is the replaced stco, and the co64 already has its
  // own size.
  grow(file, {path.begin(), path.end() - 1}, growth);
  return file;
}

inline void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    throw std::runtime_error("command failed: " + command);
  }
}

inline std::string quoted(const fs::path& path) {
  // For the shell behind std::system and popen; the path itself must hold no single quote.
  return "'" + path.string() + "'";
}

// The container tags as FFmpeg's own demuxer reads them (key → value).
inline std::map<std::string, std::string> ffprobe_tags(const fs::path& path) {
  const std::string command =
      "ffprobe -v error -show_entries format_tags -of default=nw=1 " + quoted(path);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    throw std::runtime_error("cannot run ffprobe");
  }
  std::string out;
  std::array<char, 256> buffer{};
  // Drains the pipe before pclose, so that ffprobe is not stopped by a full pipe or a closed
  // reader.
  for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) {
    out.append(buffer.data(), got);
  }
  if (pclose(pipe) != 0) {
    throw std::runtime_error("ffprobe failed on " + path.string());
  }
  std::map<std::string, std::string> tags;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first equals sign, so a value may contain more: TAG:title=a=b gives title and
    // a=b. Lines without the TAG: prefix are dropped.
    const std::size_t equals = line.find('=');
    if (line.starts_with("TAG:") && equals != std::string::npos) {
      tags[line.substr(4, equals - 4)] = line.substr(equals + 1);
    }
  }
  return tags;
}

inline std::vector<std::string> leftover_temporaries(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    // The streaming test in mp4_meta_test.cpp waits for this same prefix, so a change of the
    // temporary name has to reach both places.
    if (entry.path().filename().string().starts_with(".mp4meta.tmp.")) {
      out.push_back(entry.path().filename().string());
    }
  }
  return out;
}

// Tells a replaced file from an untouched one even when the bytes are equal, since a new file
// renamed into place has another inode.
inline ino_t inode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    throw std::runtime_error("stat failed");
  }
  return info.st_ino;
}

}  // namespace lumetra::media::mp4_test
