// The gapless facts of an MP4's audio track: reading them from its edit list and sample table,
// and writing them as the iTunSMPB item players that do not read edit lists go by.
#include <fmt/format.h>

#include <optional>

#include "media-io/mp4_meta.hpp"
#include "mp4_box_bytes.hpp"

namespace lumetra::media {
namespace {

using namespace mp4;

constexpr Mp4FourCc kTrak = mp4_fourcc("trak");
constexpr Mp4FourCc kMdia = mp4_fourcc("mdia");
constexpr Mp4FourCc kMinf = mp4_fourcc("minf");
constexpr Mp4FourCc kStbl = mp4_fourcc("stbl");
constexpr Mp4FourCc kEdts = mp4_fourcc("edts");
constexpr Mp4FourCc kElst = mp4_fourcc("elst");
constexpr Mp4FourCc kMdhd = mp4_fourcc("mdhd");
constexpr Mp4FourCc kMvhd = mp4_fourcc("mvhd");
constexpr Mp4FourCc kStts = mp4_fourcc("stts");
constexpr Mp4FourCc kSoun = mp4_fourcc("soun");

std::unexpected<MediaIoError> truncated() {
  return failure("Truncated MP4 timeline box");
}

// The time scale of an mvhd or mdhd box (version 0: after 4 + 4 + 4 bytes; version 1: 4 + 8 + 8).
std::expected<std::uint32_t, MediaIoError> time_scale(ConstBytes bytes, const Mp4Box& box) {
  const Mp4Range payload = box.payload();
  if (payload.end - payload.start < 4) {
    return truncated();
  }
  const std::size_t at =
      payload.start + (std::to_integer<int>(bytes[payload.start]) == 1 ? 20 : 12);
  if (at + 4 > payload.end) {
    return truncated();
  }
  return read_be32(bytes, at);
}

// A child of `parent` by a path of types; none when one is missing.
std::expected<std::optional<Mp4Box>, MediaIoError> find_path(
    ConstBytes bytes, Mp4Box parent, std::initializer_list<Mp4FourCc> path) {
  for (const Mp4FourCc type : path) {
    auto child = find_slice_child_box(bytes, parent.payload(), type);
    // Returned as it stands, this carries either the error or the empty optional, so callers can
    // tell a damaged box from a missing one.
    if (!child || !*child) {
      return child;
    }
    parent = **child;
  }
  return parent;
}

}  // namespace

// Takes priming and length from the edit list, and padding from what the coded frames hold beyond
// them. Example with time scales 1000 (movie) and 44100 (track): an edit of duration 1000 at media
// time 1024 gives 44100 frames and 1024 priming; 45 coded frames of 1024 end at 46080, so padding
// is 46080 - 45124 = 956. An empty result means there is no such timeline to read.
std::expected<std::optional<Mp4AudioTimeline>, MediaIoError> read_mp4_audio_timeline(
    std::span<const std::byte> moov_bytes) {
  const auto moov = parse_moov(moov_bytes);
  if (!moov) {
    return std::unexpected(moov.error());
  }
  const auto mvhd = find_slice_child_box(moov_bytes, moov->payload(), kMvhd);
  if (!mvhd) {
    return std::unexpected(mvhd.error());
  }
  if (!*mvhd) {
    return std::nullopt;
  }
  const auto movie_scale = time_scale(moov_bytes, **mvhd);
  if (!movie_scale) {
    return std::unexpected(movie_scale.error());
  }

  // The first sound track.
  std::optional<Mp4Box> track;
  // The callback can return only a bool, so an error from find_path is parked here and reported
  // after the walk.
  std::optional<MediaIoError> error;
  const auto walked = for_each_child(moov_bytes, moov->payload(), [&](const Mp4Box& child) {
    if (child.type != kTrak) {
      return true;
    }
    const auto hdlr = find_path(moov_bytes, child, {kMdia, kHdlr});
    if (!hdlr) {
      error = hdlr.error();
      return false;
    }
    // In an hdlr payload the handler type sits at bytes 8 to 11, after version, flags and one more
    // 32-bit field, hence the minimum of 12. A track without the box, or with a shorter one, is
    // passed over.
    const Mp4Range payload = (*hdlr) ? (*hdlr)->payload() : Mp4Range{};
    if (*hdlr && payload.end - payload.start >= 12 &&
        read_be32(moov_bytes, payload.start + 8) == kSoun) {
      track = child;
      return false;
    }
    return true;
  });
  if (!walked) {
    return std::unexpected(walked.error());
  }
  if (error) {
    return std::unexpected(*error);
  }
  if (!track) {
    return std::nullopt;
  }

  const auto elst = find_path(moov_bytes, *track, {kEdts, kElst});
  const auto mdhd = find_path(moov_bytes, *track, {kMdia, kMdhd});
  const auto stts = find_path(moov_bytes, *track, {kMdia, kMinf, kStbl, kStts});
  // Errors are looked at for all three before absence is: a damaged box fails the read, while a
  // missing one only means that there is no timeline.
  for (const auto* found : {&elst, &mdhd, &stts}) {
    if (!*found) {
      return std::unexpected(found->error());
    }
  }
  if (!*elst || !*mdhd || !*stts) {
    return std::nullopt;
  }
  const auto media_scale = time_scale(moov_bytes, **mdhd);
  if (!media_scale) {
    return std::unexpected(media_scale.error());
  }
  // The movie scale is a divisor below, and a track scale of 0 would turn any duration into 0
  // frames.
  if (*movie_scale == 0 || *media_scale == 0) {
    return std::nullopt;
  }

  // The first edit that plays media (an empty edit has media time -1).
  const Mp4Range edits = (*elst)->payload();
  if (edits.end - edits.start < 8) {
    return truncated();
  }
  // Version 1 entries hold a 64-bit duration and media time plus 4 bytes of rate, 20 in all;
  // version 0 has 32-bit fields, 12 in all.
  const bool wide = std::to_integer<int>(moov_bytes[edits.start]) == 1;
  const std::size_t entry_size = wide ? 20 : 12;
  const std::uint32_t count = read_be32(moov_bytes, edits.start + 4);
  std::optional<Mp4AudioTimeline> timeline;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = edits.start + 8 + std::size_t{i} * entry_size;
    // The entry count comes from the file, so each entry is checked against the end of the box
    // before it is read.
    if (at + entry_size > edits.end) {
      return truncated();
    }
    const std::uint64_t duration = wide ? read_be64(moov_bytes, at) : read_be32(moov_bytes, at);
    // The 32-bit value goes through int32_t so that its sign survives: 0xFFFFFFFF becomes -1 and
    // marks an empty edit, where a plain widening would give 4294967295.
    const auto media_time =
        wide ? static_cast<std::int64_t>(read_be64(moov_bytes, at + 8))
             : std::int64_t{static_cast<std::int32_t>(read_be32(moov_bytes, at + 4))};
    if (media_time < 0) {
      continue;
    }
    // The duration counts in the movie's time scale, the media time in the track's.
    const unsigned __int128 frames =
        static_cast<unsigned __int128>(duration) * *media_scale / *movie_scale;
    timeline = Mp4AudioTimeline{.priming = static_cast<std::uint64_t>(media_time),
                                .frames = static_cast<std::uint64_t>(frames)};
    break;
  }
  if (!timeline) {
    return std::nullopt;
  }

  // Coded frames × the first one's duration: where the last coded frame ends.
  const Mp4Range table = (*stts)->payload();
  if (table.end - table.start < 8) {
    return truncated();
  }
  const std::uint32_t entries = read_be32(moov_bytes, table.start + 4);
  std::uint64_t coded = 0;
  std::uint64_t frame_duration = 0;
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::size_t at = table.start + 8 + std::size_t{i} * 8;
    if (at + 8 > table.end) {
      return truncated();
    }
    // Counts are summed over all entries, but only the first entry's duration is kept. With
    // entries of 44 × 1024 and 1 × 68, the last frame still counts as a full 1024, giving 45 ×
    // 1024 = 46080 as the end.
    coded += read_be32(moov_bytes, at);
    if (i == 0) {
      frame_duration = read_be32(moov_bytes, at + 4);
    }
  }
  const std::uint64_t end = coded * frame_duration;
  const std::uint64_t used = timeline->priming + timeline->frames;
  // These are unsigned, so an edit that reaches past the last coded frame must be caught here; it
  // gives a padding of 0 instead of a wrapped value.
  timeline->padding = end > used ? end - used : 0;
  return timeline;
}

// Fields are upper-case hex padded with zeros, each after a space, including the first. With
// priming 1024, padding 956 and 44100 frames the text starts " 00000000 00000400 000003BC
// 000000000000AC44", followed by eight zero fields.
std::string itunes_gapless_text(const Mp4AudioTimeline& timeline) {
  return fmt::format(" 00000000 {:08X} {:08X} {:016X}", timeline.priming, timeline.padding,
                     timeline.frames) +
         " 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000";
}

}  // namespace lumetra::media
