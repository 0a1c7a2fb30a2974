// Parsing and building single MP4 boxes: box headers, the children of a box, the handler of a
// meta box, full-box text, and the small edits of a moov held in memory.
#include <limits>
#include <utility>

#include "audio-core/text.hpp"
#include "media-io/mp4_meta.hpp"
#include "mp4_box_bytes.hpp"

namespace lumetra::media {
namespace mp4 {

// Decodes MP4 box headers from a byte span and builds or patches boxes; every position is an
// offset into the whole span, not into the parent. parse_slice_box is where a header is decoded
// and checked against its parent range, ChildWalk calls it once per child, and for_each_child and
// find_slice_child_box loop over such a walk. The walk is lazy, so a malformed child is reported
// only if a loop reaches it. For an edit, ItemCollector gathers items, build_ilst_box joins them,
// splice makes the changed copy, and resize_parents then corrects the sizes in that copy.
std::expected<std::optional<Mp4Box>, MediaIoError> ChildWalk::next() {
  if (done_ || at_ >= parent_.end) {
    return std::nullopt;
  }
  // The child is measured against what is left of the parent. A tail of 1 to 7 bytes is therefore
  // an error, not a quiet end: a 16-byte child in a 20-byte parent leaves 4 bytes, and the next
  // call fails.
  auto box = parse_slice_box(bytes_, {at_, parent_.end});
  if (!box) {
    done_ = true;
    return std::unexpected(box.error());
  }
  if (box->runs_to_end) {
    done_ = true;
  } else {
    // Always moves forward, because parse_slice_box rejects sizes smaller than a header.
    at_ = box->end;
  }
  return *box;
}

// Calls `visit` for each child of `parent` until it returns false.
std::expected<void, MediaIoError> for_each_child(ConstBytes bytes, Mp4Range parent,
                                                 const std::function<bool(const Mp4Box&)>& visit) {
  ChildWalk walk(bytes, parent);
  for (;;) {
    auto child = walk.next();
    if (!child) {
      return std::unexpected(child.error());
    }
    // A visitor that stops the walk still yields success, so one that stops on its own error has
    // to store that error where its caller can look.
    if (!*child || !visit(**child)) {
      return {};
    }
  }
}

std::expected<Mp4Range, MediaIoError> meta_children(ConstBytes bytes, const Mp4Box& meta,
                                                    std::string_view truncated_message) {
  // Checked before payload_start() is used, so the position of the children cannot wrap around.
  if (meta.start > std::numeric_limits<std::size_t>::max() - meta.header_length - 4) {
    return failure("MP4 meta header overflow");
  }
  const std::size_t payload = meta.payload_start();
  if (meta.end > bytes.size() || payload > meta.end) {
    return failure("MP4 box extends beyond parent bounds");
  }
  if (meta.end - payload < 4) {
    return failure(std::string(truncated_message));
  }
  // A meta at 100 with an 8-byte header and size 50 has its children in 112..150. A payload of
  // exactly 4 bytes gives an empty range, which walks as no children.
  return Mp4Range{payload + 4, meta.end};
}

std::expected<Mp4Box, MediaIoError> parse_moov(ConstBytes moov) {
  // The box may end before the span does; a caller that wants only the moov cuts the span at the
  // returned end.
  return parse_slice_box(moov, {0, moov.size()});
}

// An unchanged item is stored as a view, so `bytes` must outlive the collector's use. An item that
// needs a new size or type is copied into `owned_` first, which leaves the input untouched.
std::expected<void, MediaIoError> ItemCollector::add(ConstBytes bytes, const Mp4Box& item,
                                                     std::optional<std::uint32_t> new_type) {
  const ConstBytes whole = box_bytes(bytes, item);
  if (!item.runs_to_end && !new_type) {
    items_.push_back(whole);
    return {};
  }
  if (item.runs_to_end && whole.size() > kU32Max) {
    return failure("MP4 box exceeds 4 GiB 32-bit size limit");
  }
  Bytes& copy = owned_.emplace_back(whole.begin(), whole.end());
  if (item.runs_to_end) {
    // Offset 0 holds the size: a last item of 30 bytes stored with size 0 now says 30.
    put_be32(copy, 0, static_cast<std::uint32_t>(copy.size()));
  }
  if (new_type) {
    // The type sits at offset 4 in both the 32-bit and the 64-bit header form.
    put_be32(copy, 4, *new_type);
  }
  items_.push_back(copy);
  return {};
}

// Needs from <= to <= bytes.size(). With from == to it is a pure insertion; replacing [40, 60) of
// 100 bytes by 30 bytes gives 110.
Bytes splice(ConstBytes bytes, std::size_t from, std::size_t to, ConstBytes replacement) {
  Bytes out;
  out.reserve(bytes.size() - (to - from) + replacement.size());
  append(out, bytes.first(from));
  append(out, replacement);
  append(out, bytes.subspan(to));
  return out;
}

// Takes the old sizes from the parsed boxes, not from `bytes`, so boxes parsed before the splice
// still serve: an enclosing box starts ahead of the change and keeps its position. Only the 32-bit
// field is written, so parents need plain headers. On failure, parents earlier in the list are
// already rewritten.
std::expected<void, MediaIoError> resize_parents(std::span<std::byte> bytes,
                                                 std::initializer_list<Mp4Box> parents,
                                                 std::size_t old_length, std::size_t new_length) {
  for (const Mp4Box& parent : parents) {
    // A parent of 200 bytes whose content went from 50 to 70 becomes 220. Subtracting first cannot
    // wrap, as the old content lies inside the parent.
    const std::uint64_t size = std::uint64_t{parent.end - parent.start} - old_length + new_length;
    if (auto written = write_box32_size(bytes, parent.start, size); !written) {
      return written;
    }
  }
  return {};
}

}  // namespace mp4

using namespace mp4;

// --- Box parsing ----------------------------------------------------------------------------

std::expected<Mp4Box, MediaIoError> parse_slice_box(std::span<const std::byte> bytes,
                                                    Mp4Range parent) {
  // Makes the subtraction below and the header reads after it stay in range.
  if (parent.end > bytes.size() || parent.start > parent.end) {
    return failure("MP4 box extends beyond parent bounds");
  }
  const std::size_t left = parent.end - parent.start;
  if (left < 8) {
    return failure("Truncated MP4 box header");
  }
  Mp4Box box;
  box.start = parent.start;
  box.type = read_be32(bytes, parent.start + 4);
  const std::uint32_t size = read_be32(bytes, parent.start);
  if (size == 0) {
    box.end = parent.end;
    box.runs_to_end = true;
  } else if (size == 1) {
    if (left < 16) {
      return failure("Truncated 64-bit MP4 box header");
    }
    const std::uint64_t large = read_be64(bytes, parent.start + 8);
    if (large < 16) {
      return failure("Invalid 64-bit MP4 box size (< 16)");
    }
    // Comparing with `left`, rather than adding to the start, avoids overflow and makes the cast
    // to size_t lossless.
    if (large > left) {
      return failure("64-bit MP4 box extends beyond parent bounds");
    }
    box.header_length = 16;
    box.end = parent.start + static_cast<std::size_t>(large);
  } else if (size < 8) {
    return failure("Invalid MP4 box size (2..8)");
  } else {
    if (size > left) {
      return failure("MP4 box extends beyond parent bounds");
    }
    box.end = parent.start + size;
  }
  return box;
}

std::expected<std::optional<Mp4Box>, MediaIoError> find_slice_child_box(
    std::span<const std::byte> bytes, Mp4Range parent, Mp4FourCc type) {
  ChildWalk walk(bytes, parent);
  for (;;) {
    auto child = walk.next();
    // The walk's result already has the right form for all three outcomes: an error, no match, or
    // the first match.
    if (!child || !*child || (*child)->type == type) {
      return child;
    }
  }
}

std::expected<std::vector<std::byte>, MediaIoError> wrap_box32(Mp4FourCc type,
                                                               std::span<const std::byte> payload) {
  // Subtracting from the limit keeps the sum with the 8 header bytes from wrapping.
  if (payload.size() > kU32Max - 8) {
    return failure("MP4 box exceeds 4 GiB 32-bit size limit");
  }
  Bytes box;
  box.reserve(payload.size() + 8);
  append_be32(box, static_cast<std::uint32_t>(payload.size() + 8));
  append_be32(box, type);
  append(box, payload);
  return box;
}

std::expected<void, MediaIoError> write_box32_size(std::span<std::byte> bytes, std::size_t position,
                                                   std::uint64_t new_size) {
  if (new_size > kU32Max) {
    return failure("Updated MP4 container box exceeds u32 size limit");
  }
  put_be32(bytes, position, static_cast<std::uint32_t>(new_size));
  return {};
}

std::expected<std::vector<std::byte>, MediaIoError> build_ilst_box(
    std::span<const std::span<const std::byte>> items) {
  // The sizes are summed before any byte is written, as the header comes first; 8 is that header.
  // No items gives a valid empty list of 8 bytes.
  std::uint64_t total = 8;
  for (const ConstBytes item : items) {
    total += item.size();
    if (total > kU32Max) {
      return failure("MP4 ilst box exceeds 4 GiB limit");
    }
  }
  Bytes box;
  box.reserve(total);
  append_be32(box, static_cast<std::uint32_t>(total));
  append_be32(box, kIlst);
  for (const ConstBytes item : items) {
    append(box, item);
  }
  return box;
}

std::array<std::byte, 33> build_mdir_hdlr_box() {
  std::array<std::byte, 33> box{};  // zero version, flags, pre-defined, reserved and name
  put_be32(box, 0, 33);
  put_be32(box, 4, kHdlr);
  // 8 header bytes, 4 of version and flags and 4 pre-defined put the handler type at 16, the place
  // meta_handler_type reads as payload + 8.
  put_be32(box, 16, kMdir);
  return box;
}

std::expected<std::optional<Mp4FourCc>, MediaIoError> meta_handler_type(
    std::span<const std::byte> bytes, const Mp4Box& meta) {
  const auto children = meta_children(bytes, meta, "Truncated MP4 meta fullbox");
  if (!children) {
    return std::unexpected(children.error());
  }
  const auto hdlr = find_slice_child_box(bytes, *children, kHdlr);
  if (!hdlr) {
    return std::unexpected(hdlr.error());
  }
  // The handler type ends 12 bytes into the payload. A missing or shorter hdlr counts as no
  // handler, not as an error.
  if (!*hdlr || (*hdlr)->end - (*hdlr)->payload_start() < 12) {
    return std::nullopt;
  }
  return read_be32(bytes, (*hdlr)->payload_start() + 8);
}

std::string parse_fullbox_text(std::span<const std::byte> payload) {
  if (payload.size() < 4) {
    return {};
  }
  const ConstBytes text = payload.subspan(4);
  return core::utf8_lossy({reinterpret_cast<const char*>(text.data()), text.size()});
}

}  // namespace lumetra::media
