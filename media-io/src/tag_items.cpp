/*
 * Lists the tag items of an audio file and decides which of them are stale. A file is opened and
 * its container told from its first bytes, not from its name; that step also locates an ID3v2 tag,
 * at the start or in a RIFF or FORM chunk. The container then picks the reader: ID3 frames, FLAC
 * metadata blocks or MP4 items, each item being labelled by the stale_* rules. Failed reads end
 * the call with an error, while a damaged ID3v2 tag or FLAC comment block is noted in `unreadable`
 * and the rest is still listed.
 */
#include "media-io/tag_items.hpp"

#include <array>
#include <cstring>
#include <utility>

#include "audio-core/text.hpp"
#include "flac_blocks.hpp"
#include "media-io/mp4_meta.hpp"
#include "media-io/serato_autotags.hpp"
#include "mp4_box_bytes.hpp"
#include "posix_file.hpp"

namespace lumetra::media {
namespace {

namespace fs = std::filesystem;

// A tag larger than this is not read into memory.
constexpr std::uint64_t kMaxTagBytes = 64ull * 1024 * 1024;

bool is_replaygain(std::string_view text) {
  return is_replaygain_text(text);
}

std::unexpected<MediaIoError> io_failure(std::error_code error) {
  return std::unexpected(MediaIoError::io(error));
}

// A read cut short by the end of the file is a success with a smaller count, so callers compare
// the count with what they need.
std::expected<std::size_t, MediaIoError> read_some(int fd, void* buffer, std::size_t size,
                                                   std::uint64_t offset) {
  const auto got = posix::read_at(fd, buffer, size, offset);
  if (!got) {
    return io_failure(got.error());
  }
  return *got;
}

// Reads the size in bytes 4 to 7, taking the most significant byte first: from byte 4 up in FORM
// files, from byte 7 down in RIFF files. The bytes 10 00 00 00 (hex) are 16 in a WAV.
std::uint32_t chunk_size(const std::array<unsigned char, 8>& header, bool big_endian) {
  std::uint32_t value = 0;
  for (int k = 0; k < 4; ++k) {
    const std::uint32_t byte = header[static_cast<std::size_t>(big_endian ? 4 + k : 7 - k)];
    value = (value << 8) | byte;
  }
  return value;
}

// The first "ID3 " or "id3 " chunk of a RIFF or FORM file, from offset 12.
std::expected<std::optional<Id3v2Location>, MediaIoError> find_id3_chunk(int fd,
                                                                         std::uint64_t length,
                                                                         Id3Container container) {
  const bool big_endian = container == Id3Container::AiffChunk;
  std::uint64_t pos = 12;
  // The first test keeps `length - 8` from wrapping round in a tiny file; the second makes sure a
  // whole chunk header fits.
  while (length >= 8 && pos <= length - 8) {
    std::array<unsigned char, 8> header{};
    const auto got = read_some(fd, header.data(), header.size(), pos);
    if (!got) {
      return std::unexpected(got.error());
    }
    if (*got < header.size()) {
      break;
    }
    const std::uint32_t size = chunk_size(header, big_endian);
    // A chunk that claims more than the file holds ends the search, even if it is an ID3 chunk, so
    // a returned location lies inside the file.
    if (std::uint64_t{size} > length - pos - 8) {
      break;
    }
    if (std::memcmp(header.data(), "ID3 ", 4) == 0 || std::memcmp(header.data(), "id3 ", 4) == 0) {
      return Id3v2Location{.container = container, .offset = pos + 8, .length = size};
    }
    // Chunks start at even offsets, so an odd size is followed by a pad byte it does not count:
    // size 5 at 12 leads to 12 + 8 + 5 + 1 = 26. The sum is 64-bit, as a size near 4 GiB would
    // overflow 32 bits.
    pos += 8 + std::uint64_t{size} + size % 2;
  }
  return std::nullopt;
}

enum class Container { Unknown, Mpeg, Wav, Aiff, Flac, Mp4 };

// An open file with what its first bytes told. `id3` is set only for Mpeg, Wav and Aiff, and its
// offset counts from the start of the file to the tag itself, past any chunk header.
struct Opened {
  posix::UniqueFd fd;
  std::uint64_t length = 0;
  Container container = Container::Unknown;
  std::optional<Id3v2Location> id3;
};

std::expected<Opened, MediaIoError> open_tagged(const fs::path& path) {
  auto fd = posix::open_regular_file(path);
  if (!fd) {
    return io_failure(fd.error());
  }
  Opened opened;
  opened.fd = std::move(*fd);
  const auto length = posix::file_length(opened.fd.get());
  if (!length) {
    return io_failure(length.error());
  }
  opened.length = *length;
  std::array<std::byte, 12> head{};
  const auto got = read_some(opened.fd.get(), head.data(), head.size(), 0);
  if (!got) {
    return std::unexpected(got.error());
  }
  const auto starts = [&](std::size_t at, std::string_view text) {
    return *got >= at + text.size() && std::memcmp(head.data() + at, text.data(), text.size()) == 0;
  };
  const int fd_number = opened.fd.get();
  // Starts as a success without a tag, so containers that have no chunks to search pass the two
  // checks at the end unchanged.
  std::expected<std::optional<Id3v2Location>, MediaIoError> chunk = std::nullopt;
  if (starts(0, "fLaC")) {
    opened.container = Container::Flac;
  } else if (starts(0, "RIFF") && starts(8, "WAVE")) {
    opened.container = Container::Wav;
    chunk = find_id3_chunk(fd_number, opened.length, Id3Container::WavChunk);
  } else if (starts(0, "FORM") && (starts(8, "AIFF") || starts(8, "AIFC"))) {
    opened.container = Container::Aiff;
    chunk = find_id3_chunk(fd_number, opened.length, Id3Container::AiffChunk);
  } else if (starts(4, "ftyp") || starts(4, "moov") || starts(4, "mdat")) {
    opened.container = Container::Mp4;
  } else if (const auto tag = id3v2_header_length(head)) {
    opened.container = Container::Mpeg;
    opened.id3 = Id3v2Location{.container = Id3Container::Leading, .offset = 0, .length = *tag};
    // An ID3v2 tag can also stand in front of a FLAC stream. The four bytes after the tag decide:
    // with the FLAC marker there, the file counts as Flac and the ID3 tag is dropped from the
    // result, since FLAC items are read from its own metadata blocks.
    std::array<std::byte, 4> marker{};
    const auto after = read_some(fd_number, marker.data(), marker.size(), *tag);
    if (!after) {
      return std::unexpected(after.error());
    }
    if (*after == 4 && std::memcmp(marker.data(), "fLaC", 4) == 0) {
      opened.container = Container::Flac;
      opened.id3.reset();
    }
  } else if (*got >= 2 && std::to_integer<unsigned>(head[0]) == 0xFF &&
             (std::to_integer<unsigned>(head[1]) & 0xE0) == 0xE0) {
    // Eleven set bits are the sync word of an MPEG audio frame. ADTS AAC begins with the same
    // bits, so raw AAC is handled as Mpeg too.
    opened.container = Container::Mpeg;
  }
  if (!chunk) {
    return std::unexpected(chunk.error());
  }
  if (*chunk) {
    opened.id3 = *chunk;
  }
  return opened;
}

// The located tag's bytes, or nothing when there is no tag or it is over kMaxTagBytes; neither is
// an error. If the file ends early, the result is shortened to what was read.
std::expected<std::optional<std::vector<std::byte>>, MediaIoError> read_located(
    const Opened& opened) {
  if (!opened.id3 || opened.id3->length > kMaxTagBytes) {
    return std::nullopt;
  }
  std::vector<std::byte> tag(static_cast<std::size_t>(opened.id3->length));
  const auto got = read_some(opened.fd.get(), tag.data(), tag.size(), opened.id3->offset);
  if (!got) {
    return std::unexpected(got.error());
  }
  tag.resize(*got);
  return tag;
}

void add_id3_items(std::span<const std::byte> tag, TagItems& items) {
  const auto read = read_id3v2_tag(tag);
  if (!read) {
    items.unreadable.push_back("ID3v2 tag: " + read.error());
    return;
  }
  for (const Id3v2Frame& frame : read->frames) {
    items.items.push_back({.family = TagFamily::Id3v2,
                           .name = id3v2_frame_name(frame),
                           .bytes = frame.content,
                           .stale = stale_id3v2_frame(frame),
                           .picture = frame.id == "APIC" || frame.id == "PIC"});
  }
}

// The ID3v1 tag at the end of an MPEG file, as one item.
std::expected<void, MediaIoError> add_id3v1_item(const Opened& opened, TagItems& items) {
  constexpr std::size_t kId3v1Bytes = 128;
  if (opened.length < kId3v1Bytes) {
    return {};
  }
  std::vector<std::byte> tag(kId3v1Bytes);
  const auto got = read_some(opened.fd.get(), tag.data(), tag.size(), opened.length - kId3v1Bytes);
  if (!got) {
    return std::unexpected(got.error());
  }
  if (*got == tag.size() && std::memcmp(tag.data(), "TAG", 3) == 0) {
    // ID3v1 has no family of its own and is listed with the ID3v2 items, as one block that is
    // never stale.
    items.items.push_back({.family = TagFamily::Id3v2,
                           .name = "ID3v1",
                           .bytes = std::move(tag),
                           .stale = StaleTag::None,
                           .picture = false});
  }
  return {};
}

// Lists one item for each comment entry and each picture block; other block types are passed over.
// A comment block that does not parse is noted and the walk goes on, but a block that cannot be
// read fails the call.
std::expected<void, MediaIoError> add_flac_items(const Opened& opened, TagItems& items) {
  const auto layout = flac::read_layout(opened.fd.get(), opened.length);
  if (!layout) {
    return std::unexpected(layout.error());
  }
  if (!*layout) {
    items.unreadable.emplace_back("FLAC metadata blocks run past the end of the file");
    return {};
  }
  for (const flac::Block& block : (*layout)->blocks) {
    if (block.type != flac::kVorbisComment && block.type != flac::kPicture) {
      continue;
    }
    auto body = flac::read_body(opened.fd.get(), block);
    if (!body) {
      return std::unexpected(body.error());
    }
    if (block.type == flac::kPicture) {
      items.items.push_back({.family = TagFamily::VorbisComment,
                             .name = "PICTURE",
                             .bytes = std::move(*body),
                             .stale = StaleTag::None,
                             .picture = true});
      continue;
    }
    const auto comments = flac::parse_vorbis_comments(*body);
    if (!comments) {
      items.unreadable.emplace_back("FLAC Vorbis comment block is damaged");
      continue;
    }
    for (const auto& entry : comments->entries) {
      const std::string_view field = flac::field_name(entry);
      // The name is made valid UTF-8 for display, while `bytes` keeps the entry as stored and the
      // stale check sees the raw field name.
      items.items.push_back({.family = TagFamily::VorbisComment,
                             .name = core::utf8_lossy(field),
                             .bytes = entry,
                             .stale = stale_vorbis_comment(field),
                             .picture = false});
    }
  }
  return {};
}

// An item type as text: 0xA9 is written "©".
std::string item_type_name(Mp4FourCc type) {
  // Takes the four bytes from the most significant down. 0xA9 alone is not valid UTF-8, so it
  // becomes the two-byte form: 0xA96E616D gives "©nam".
  std::string name;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto c = static_cast<unsigned char>(type >> shift);
    if (c == 0xA9) {
      name += "\xC2\xA9";
    } else {
      name.push_back(static_cast<char>(c));
    }
  }
  return name;
}

// Descends moov, udta, meta, ilst and makes one item of each child of ilst. A box missing on the
// way means the file has no items and is a success; a box that cannot be parsed is an error. Hence
// the checks that return either an empty result or the lookup's error.
std::expected<void, MediaIoError> add_mp4_items(const fs::path& path, TagItems& items) {
  using namespace mp4;
  const auto moov = read_moov_from_file(path, false);
  if (!moov) {
    return std::unexpected(moov.error());
  }
  if (!*moov) {
    return {};
  }
  const ConstBytes bytes = (*moov)->bytes;
  const auto root = parse_moov(bytes);
  if (!root) {
    return std::unexpected(root.error());
  }
  const auto udta = find_slice_child_box(bytes, root->payload(), kUdta);
  if (!udta || !*udta) {
    return udta ? std::expected<void, MediaIoError>{} : std::unexpected(udta.error());
  }
  const auto meta = find_slice_child_box(bytes, (*udta)->payload(), kMeta);
  if (!meta || !*meta) {
    return meta ? std::expected<void, MediaIoError>{} : std::unexpected(meta.error());
  }
  const auto children = meta_children(bytes, **meta, "Truncated MP4 meta fullbox");
  if (!children) {
    return std::unexpected(children.error());
  }
  const auto ilst = find_slice_child_box(bytes, *children, kIlst);
  if (!ilst || !*ilst) {
    return ilst ? std::expected<void, MediaIoError>{} : std::unexpected(ilst.error());
  }
  // The callback can only say whether to go on, so its own error is carried out in this variable
  // and looked at after the walk.
  std::optional<MediaIoError> error;
  const auto walked = for_each_child(bytes, (*ilst)->payload(), [&](const Mp4Box& item) {
    TagItem tag{.family = TagFamily::Mp4Item,
                .name = item_type_name(item.type),
                .bytes = {},
                .stale = StaleTag::None,
                .picture = item.type == kCover};
    // Freeform items all share one type; the mean and name inside tell them apart and decide
    // whether they are stale.
    if (item.type == kFreeform) {
      const auto key = parse_freeform_mean_and_name(bytes, item);
      if (!key) {
        error = key.error();
        return false;
      }
      tag.name = "----:" + key->mean + ":" + key->name;
      tag.stale = stale_mp4_freeform(key->mean, key->name);
    }
    // Each data box's type and value; its locale is the writer's. The track and disc numbers
    // are the value's first 6 bytes: what follows is padding, 2 bytes in one writer's track
    // item and none in another's disc item.
    const bool numbers = item.type == mp4_fourcc("trkn") || item.type == mp4_fourcc("disk");
    const auto data = for_each_child(bytes, item.payload(), [&](const Mp4Box& child) {
      // The payload is 4 bytes of type, 4 of locale, then the value; the size test keeps both
      // slices in range. A track item with an 8-byte value adds 4 + 6 = 10 bytes, the same as one
      // with a 6-byte value, so the two compare equal. Several data boxes in one item are joined
      // in order.
      if (child.type == mp4_fourcc("data") && child.end - child.payload_start() >= 8) {
        const ConstBytes payload = slice(bytes, child.payload());
        const ConstBytes value = payload.subspan(8);
        tag.bytes.insert(tag.bytes.end(), payload.begin(), payload.begin() + 4);
        tag.bytes.insert(tag.bytes.end(), value.begin(),
                         numbers && value.size() > 6 ? value.begin() + 6 : value.end());
      }
      return true;
    });
    if (!data) {
      error = data.error();
      return false;
    }
    items.items.push_back(std::move(tag));
    return true;
  });
  if (!walked) {
    return std::unexpected(walked.error());
  }
  if (error) {
    return std::unexpected(*error);
  }
  return {};
}

}  // namespace

// The volume and gain frames are stale by their id alone. TXXX and GEOB frames (TXX and GEO in
// ID3v2.2) serve many uses, so their description decides, and one whose description cannot be read
// counts as not stale. The Serato descriptions must match exactly, letter case included.
StaleTag stale_id3v2_frame(const Id3v2Frame& frame) {
  const std::string_view id = frame.id;
  if (id == "RVA2" || id == "RVAD" || id == "RVA" || id == "RGAD") {
    return StaleTag::ReplayGain;
  }
  if (id != "GEOB" && id != "GEO" && id != "TXXX" && id != "TXX") {
    return StaleTag::None;
  }
  const auto description = id3v2_frame_description(frame);
  if (!description) {
    return StaleTag::None;
  }
  if (id == "TXXX" || id == "TXX") {
    return is_replaygain(*description) ? StaleTag::ReplayGain : StaleTag::None;
  }
  if (*description == kSeratoAutotagsDescription) {
    return StaleTag::SeratoAutotags;
  }
  if (*description == "Serato Overview") {
    return StaleTag::SeratoOverview;
  }
  return StaleTag::None;
}

StaleTag stale_vorbis_comment(std::string_view field) {
  // Vorbis comment field names do not depend on letter case, so they are compared in lower case.
  const std::string name = core::ascii_lower(field);
  if (name == "serato_autogain") {
    return StaleTag::SeratoAutotags;
  }
  if (name == "serato_overview") {
    return StaleTag::SeratoOverview;
  }
  return is_replaygain(name) ? StaleTag::ReplayGain : StaleTag::None;
}

// The Serato names are matched exactly, unlike in Vorbis comments. For ReplayGain either part is
// enough, as the marker may stand in the mean or in the name.
StaleTag stale_mp4_freeform(std::string_view mean, std::string_view name) {
  if (mean == "com.serato.dj" && name == "autgain") {
    return StaleTag::SeratoAutotags;
  }
  if (mean == "com.serato.dj" && name == "overview") {
    return StaleTag::SeratoOverview;
  }
  return is_replaygain(mean) || is_replaygain(name) ? StaleTag::ReplayGain : StaleTag::None;
}

// Both Serato kinds go whatever the flag says; ReplayGain goes only when it is being neutralized,
// and items that are not stale stay.
bool leaves_output(StaleTag kind, bool neutralize_replaygain) {
  return kind == StaleTag::SeratoAutotags || kind == StaleTag::SeratoOverview ||
         (kind == StaleTag::ReplayGain && neutralize_replaygain);
}

// Edits `tag` in place and returns the frames taken out, so an empty list means nothing was stale;
// an error means the tag could not be walked.
std::expected<std::vector<Id3v2Frame>, std::string> remove_stale_id3v2_frames(
    std::span<std::byte> tag, bool neutralize_replaygain) {
  return remove_id3v2_frames(tag, [&](const Id3v2Frame& frame) {
    return leaves_output(stale_id3v2_frame(frame), neutralize_replaygain);
  });
}

// Only the position is returned and the file is closed again. A FLAC file gives nothing, even with
// an ID3v2 tag in front of it.
std::expected<std::optional<Id3v2Location>, MediaIoError> locate_id3v2_tag(const fs::path& path) {
  auto opened = open_tagged(path);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  return opened->id3;
}

// An empty result can mean no tag or one over the size limit; the two are not told apart.
std::expected<std::optional<std::vector<std::byte>>, MediaIoError> read_id3v2_tag_bytes(
    const fs::path& path) {
  auto opened = open_tagged(path);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  return read_located(*opened);
}

// `carried` names the family the container can hold even when no item is found, and stays empty
// for an unknown container. The ID3v1 tag is looked for in Mpeg files only, after the ID3v2 items.
std::expected<TagItems, MediaIoError> read_tag_items(const fs::path& path) {
  auto opened = open_tagged(path);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  TagItems items;
  switch (opened->container) {
    case Container::Unknown:
      return items;
    case Container::Mpeg:
    case Container::Wav:
    case Container::Aiff: {
      items.carried.push_back(TagFamily::Id3v2);
      const auto tag = read_located(*opened);
      if (!tag) {
        return std::unexpected(tag.error());
      }
      if (*tag) {
        add_id3_items(**tag, items);
      }
      if (opened->container == Container::Mpeg) {
        if (auto added = add_id3v1_item(*opened, items); !added) {
          return std::unexpected(added.error());
        }
      }
      return items;
    }
    case Container::Flac:
      items.carried.push_back(TagFamily::VorbisComment);
      if (auto added = add_flac_items(*opened, items); !added) {
        return std::unexpected(added.error());
      }
      return items;
    case Container::Mp4:
      items.carried.push_back(TagFamily::Mp4Item);
      if (auto added = add_mp4_items(path, items); !added) {
        return std::unexpected(added.error());
      }
      return items;
  }
  return items;
}

}  // namespace lumetra::media
