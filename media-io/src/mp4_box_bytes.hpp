// Byte-level helpers shared by the MP4 metadata code (boxes, item lists, mdta keys, chunk
// offsets): box type constants, big-endian reads and writes, walking the children of a box and
// small box edits. Private to media-io; every reader here is bounds-checked by its caller or
// returns an Unsupported error for a malformed box.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media-io/error.hpp"
#include "media-io/mp4_meta.hpp"

namespace lumetra::media::mp4 {

using Bytes = std::vector<std::byte>;
using ConstBytes = std::span<const std::byte>;

inline constexpr Mp4FourCc kMoov = mp4_fourcc("moov");
inline constexpr Mp4FourCc kUdta = mp4_fourcc("udta");
inline constexpr Mp4FourCc kMeta = mp4_fourcc("meta");
inline constexpr Mp4FourCc kIlst = mp4_fourcc("ilst");
inline constexpr Mp4FourCc kHdlr = mp4_fourcc("hdlr");
inline constexpr Mp4FourCc kKeys = mp4_fourcc("keys");
inline constexpr Mp4FourCc kMean = mp4_fourcc("mean");
inline constexpr Mp4FourCc kName = mp4_fourcc("name");
inline constexpr Mp4FourCc kFreeform = mp4_fourcc("----");
inline constexpr Mp4FourCc kCover = mp4_fourcc("covr");
inline constexpr Mp4FourCc kEncodingTool = 0xA9746F6F;  // 0xA9 "too"
inline constexpr Mp4FourCc kMdta = mp4_fourcc("mdta");
inline constexpr Mp4FourCc kMdir = mp4_fourcc("mdir");
inline constexpr Mp4FourCc kStco = mp4_fourcc("stco");
inline constexpr Mp4FourCc kCo64 = mp4_fourcc("co64");

inline constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// An Unsupported error: the bytes are not an MP4 structure we can read or rewrite.
inline std::unexpected<MediaIoError> failure(std::string message) {
  return std::unexpected(MediaIoError::unsupported(std::move(message)));
}

// Callers check that `at + 4` (or `at + 8`) lies within `bytes`.
inline std::uint32_t read_be32(ConstBytes bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value = (value << 8) | std::to_integer<std::uint32_t>(bytes[at + i]);
  }
  return value;
}

inline std::uint64_t read_be64(ConstBytes bytes, std::size_t at) {
  return (std::uint64_t{read_be32(bytes, at)} << 32) | read_be32(bytes, at + 4);
}

inline void put_be32(std::span<std::byte> bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) {
    bytes[at + i] = static_cast<std::byte>(value >> (24 - 8 * i));
  }
}

inline void put_be64(std::span<std::byte> bytes, std::size_t at, std::uint64_t value) {
  put_be32(bytes, at, static_cast<std::uint32_t>(value >> 32));
  put_be32(bytes, at + 4, static_cast<std::uint32_t>(value));
}

inline void append(Bytes& out, ConstBytes bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

inline void append_be32(Bytes& out, std::uint32_t value) {
  const std::size_t at = out.size();
  out.resize(at + 4);
  put_be32(out, at, value);
}

inline ConstBytes slice(ConstBytes bytes, Mp4Range range) {
  return bytes.subspan(range.start, range.end - range.start);
}

inline ConstBytes box_bytes(ConstBytes bytes, const Mp4Box& box) {
  return slice(bytes, {box.start, box.end});
}

// Walks the boxes that tile one parent range, one at a time, so that a hostile list of
// millions of tiny boxes costs no memory. Stops after a child that runs to the end.
class ChildWalk {
 public:
  ChildWalk(ConstBytes bytes, Mp4Range parent)
      : bytes_(bytes), parent_(parent), at_(parent.start) {}

  // The next child, none after the last one, or the parse error (after which the walk ends).
  std::expected<std::optional<Mp4Box>, MediaIoError> next();

 private:
  ConstBytes bytes_;
  Mp4Range parent_;
  std::size_t at_;
  bool done_ = false;
};

// Calls `visit` for each child of `parent` until it returns false.
std::expected<void, MediaIoError> for_each_child(ConstBytes bytes, Mp4Range parent,
                                                 const std::function<bool(const Mp4Box&)>& visit);

// Where a meta box's children begin: after its 4 full-box bytes.
std::expected<Mp4Range, MediaIoError> meta_children(ConstBytes bytes, const Mp4Box& meta,
                                                    std::string_view truncated_message);

// The moov box that fills `moov` (its type is not checked: callers hand us a moov).
std::expected<Mp4Box, MediaIoError> parse_moov(ConstBytes moov);

// Item boxes about to be concatenated into a new ilst. An item whose size field is 0 ("to the
// end of its parent") was last in its old list; it gets its real size so that items after it
// in the new list stay separate.
class ItemCollector {
 public:
  std::expected<void, MediaIoError> add(ConstBytes bytes, const Mp4Box& item,
                                        std::optional<std::uint32_t> new_type = std::nullopt);

  std::span<const ConstBytes> items() const { return items_; }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<ConstBytes> items_;
  std::deque<Bytes> owned_;  // a deque never moves its elements, so spans into them stay valid
};

// Replaces bytes [from, to) of `bytes` by `replacement`.
Bytes splice(ConstBytes bytes, std::size_t from, std::size_t to, ConstBytes replacement);

// Rewrites the size fields of the boxes at `parents` (each an enclosing box of the changed
// range) after their content changed from `old_length` to `new_length` bytes.
std::expected<void, MediaIoError> resize_parents(std::span<std::byte> bytes,
                                                 std::initializer_list<Mp4Box> parents,
                                                 std::size_t old_length, std::size_t new_length);

}  // namespace lumetra::media::mp4
