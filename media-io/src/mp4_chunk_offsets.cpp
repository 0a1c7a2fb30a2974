// Moving the chunk offsets ("stco", "co64") of a moov after a rewrite changed the moov's size.
#include <limits>

#include "media-io/mp4_meta.hpp"
#include "mp4_box_bytes.hpp"

namespace lumetra::media {
namespace {

using namespace mp4;

// The only path under which chunk offset tables live. Descending along it alone also bounds
// the recursion, whatever a hostile file nests.
constexpr std::array<Mp4FourCc, 4> kChunkTablePath = {mp4_fourcc("trak"), mp4_fourcc("mdia"),
                                                      mp4_fourcc("minf"), mp4_fourcc("stbl")};

// Rewrites the table in place, entry by entry. If an entry fails, those before it are already
// shifted, so the moov is not usable after an error.
std::expected<void, MediaIoError> shift_chunk_table(std::span<std::byte> moov, const Mp4Box& box,
                                                    std::uint64_t threshold, std::int64_t delta) {
  const bool wide = box.type == kCo64;
  const std::size_t payload = box.payload_start();
  // 4 bytes of version and flags, then the 4-byte entry count.
  if (box.end - payload < 8) {
    return failure(wide ? "Truncated MP4 co64 box" : "Truncated MP4 stco box");
  }
  const std::uint32_t count = read_be32(moov, payload + 4);
  const std::size_t entry_size = wide ? 8 : 4;
  const std::size_t first = payload + 8;
  // Dividing the room avoids the overflow that multiplying the count could cause. With 40 bytes of
  // entries, a co64 may claim 5 and an stco 10.
  if (count > (box.end - first) / entry_size) {
    return failure(wide ? "Malformed MP4 co64 entry_count exceeds box bounds"
                        : "Malformed MP4 stco entry_count exceeds box bounds");
  }
  // |delta| without overflowing on the most negative value.
  const std::uint64_t magnitude =
      delta < 0 ? std::uint64_t(-(delta + 1)) + 1 : std::uint64_t(delta);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = first + i * entry_size;
    const std::uint64_t offset = wide ? read_be64(moov, at) : read_be32(moov, at);
    // Data ahead of the threshold did not move. With threshold 1000 and delta 50, offset 900 stays
    // and 1000 becomes 1050.
    if (offset < threshold) {
      continue;
    }
    std::uint64_t moved = 0;
    if (delta < 0) {
      if (magnitude > offset) {
        return failure("MP4 chunk offset underflow after metadata update");
      }
      moved = offset - magnitude;
    } else {
      if (magnitude > std::numeric_limits<std::uint64_t>::max() - offset) {
        return failure("MP4 chunk offset overflow after metadata update");
      }
      moved = offset + magnitude;
    }
    if (wide) {
      put_be64(moov, at, moved);
    } else {
      // The sum was made in 64 bits; an stco entry has room for only 32, and the table is not
      // widened to co64.
      if (moved > kU32Max) {
        return failure("MP4 stco chunk offset overflow (> 4 GiB) after metadata update");
      }
      put_be32(moov, at, static_cast<std::uint32_t>(moved));
    }
  }
  return {};
}

// `depth` counts the path boxes already entered: at 0 it looks for trak, at 4 it is among the
// children of stbl and looks for tables. Siblings are all visited, so each track's tables are
// shifted.
std::expected<void, MediaIoError> shift_in(std::span<std::byte> moov, Mp4Range range,
                                           std::size_t depth, std::uint64_t threshold,
                                           std::int64_t delta) {
  // Walking while writing works because only table entries change, never the headers the walk
  // reads.
  ChildWalk walk(moov, range);
  for (;;) {
    auto child = walk.next();
    if (!child) {
      return std::unexpected(child.error());
    }
    if (!*child) {
      return {};
    }
    const Mp4Box& box = **child;
    if (depth < kChunkTablePath.size()) {
      if (box.type == kChunkTablePath[depth]) {
        if (auto shifted = shift_in(moov, box.payload(), depth + 1, threshold, delta); !shifted) {
          return shifted;
        }
      }
    } else if (box.type == kStco || box.type == kCo64) {
      if (auto shifted = shift_chunk_table(moov, box, threshold, delta); !shifted) {
        return shifted;
      }
    }
  }
}

}  // namespace

// `range` must cover the children of the moov, not the moov box itself, since the descent begins
// by looking for trak. An empty range succeeds and changes nothing.
std::expected<void, MediaIoError> shift_mp4_chunk_offsets_after(std::span<std::byte> moov,
                                                                Mp4Range range,
                                                                std::uint64_t threshold,
                                                                std::int64_t delta) {
  return shift_in(moov, range, 0, threshold, delta);
}

}  // namespace lumetra::media
