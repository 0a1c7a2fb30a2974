// The AAC gain at file level: finds the AAC track of an MP4/M4A file, locates every access unit
// through its sample table, walks each one and rewrites the `global_gain` fields in a copy.
#include "media-io/aac_gain.hpp"

#include <fcntl.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "mp4_box_bytes.hpp"
#include "posix_file.hpp"

namespace lumetra::media {
namespace {

using mp4::ChildWalk;
using mp4::ConstBytes;
using mp4::failure;
using mp4::read_be32;
using mp4::read_be64;

// A track of more units than this is walked in slices on several threads, at most this many.
constexpr std::size_t kUnitsPerSlice = 4096;
constexpr std::size_t kMaxWalkThreads = 8;

constexpr Mp4FourCc kTrak = mp4_fourcc("trak");
constexpr Mp4FourCc kMdia = mp4_fourcc("mdia");
constexpr Mp4FourCc kMinf = mp4_fourcc("minf");
constexpr Mp4FourCc kStbl = mp4_fourcc("stbl");
constexpr Mp4FourCc kStsd = mp4_fourcc("stsd");
constexpr Mp4FourCc kStsz = mp4_fourcc("stsz");
constexpr Mp4FourCc kStsc = mp4_fourcc("stsc");
constexpr Mp4FourCc kMvex = mp4_fourcc("mvex");
constexpr Mp4FourCc kMp4a = mp4_fourcc("mp4a");
constexpr Mp4FourCc kEsds = mp4_fourcc("esds");
constexpr Mp4FourCc kWave = mp4_fourcc("wave");
constexpr Mp4FourCc kSoun = mp4_fourcc("soun");

// The first child of `parent` with `type`, if any.
std::expected<std::optional<Mp4Box>, MediaIoError> find_child(ConstBytes bytes, Mp4Range parent,
                                                              Mp4FourCc type) {
  // A damaged box among the children comes back as an error, while a missing child is an empty
  // optional in a good result, so callers test both. The walk stops at the first match; siblings
  // behind it are not read here.
  ChildWalk walk(bytes, parent);
  while (true) {
    auto child = walk.next();
    if (!child) {
      return std::unexpected(child.error());
    }
    if (!*child || (*child)->type == type) {
      return *child;
    }
  }
}

// Reads the length of an MPEG-4 descriptor (up to four 7-bit groups) at `at`.
std::optional<std::size_t> descriptor_length(ConstBytes bytes, std::size_t& at, std::size_t end) {
  // Each byte adds seven bits, high group first, and its top bit says that another follows: 0x81
  // 0x00 gives (1 << 7) | 0 = 128. A fourth byte that still asks for more, or the end of the box,
  // gives nullopt, with `at` already moved past the bytes read.
  std::size_t length = 0;
  for (int i = 0; i < 4; ++i) {
    if (at >= end) {
      return std::nullopt;
    }
    const auto byte = std::to_integer<std::size_t>(bytes[at++]);
    length = (length << 7) | (byte & 0x7F);
    if ((byte & 0x80) == 0) {
      return length;
    }
  }
  return std::nullopt;
}

// The DecoderSpecificInfo (AudioSpecificConfig) of an "esds" box.
std::expected<ConstBytes, MediaIoError> esds_audio_config(ConstBytes bytes, const Mp4Box& esds) {
  std::size_t at = esds.payload_start() + 4;  // full box header
  const std::size_t end = esds.end;
  // Expects `tag` at `at` and moves `at` to the first payload byte, not past the payload, because
  // the descriptors are nested and the next one is looked for inside. A length reaching beyond the
  // box is refused, which keeps the final subspan within `bytes`.
  const auto descriptor = [&](std::uint8_t tag) -> std::optional<std::size_t> {
    if (at >= end || std::to_integer<std::uint8_t>(bytes[at]) != tag) {
      return std::nullopt;
    }
    ++at;
    const auto length = descriptor_length(bytes, at, end);
    if (!length || *length > end - at) {
      return std::nullopt;
    }
    return length;
  };
  if (!descriptor(0x03) || at + 3 > end) {
    return failure("MP4 esds has no ES descriptor");
  }
  // The ES descriptor opens with a two-byte id and this flags byte. Three flags announce optional
  // fields to step over in this order: two bytes, a length-prefixed string, two bytes. The skips
  // may carry `at` past `end`; descriptor() compares the two before it reads.
  const auto flags = std::to_integer<unsigned>(bytes[at + 2]);
  at += 3;
  if ((flags & 0x80) != 0) {
    at += 2;
  }
  if ((flags & 0x40) != 0) {
    at += at < end ? 1 + std::to_integer<std::size_t>(bytes[at]) : 0;
  }
  if ((flags & 0x20) != 0) {
    at += 2;
  }
  if (!descriptor(0x04) || at + 13 > end) {
    return failure("MP4 esds has no decoder config descriptor");
  }
  if (std::to_integer<unsigned>(bytes[at]) != 0x40) {
    return failure("MP4 audio track is not MPEG-4 audio");
  }
  at += 13;
  const auto length = descriptor(0x05);
  if (!length) {
    return failure("MP4 esds has no AudioSpecificConfig");
  }
  return bytes.subspan(at, *length);
}

// The AAC sample entry of an "stsd" box: its AudioSpecificConfig.
std::expected<AacStreamConfig, MediaIoError> sample_entry_config(ConstBytes bytes,
                                                                 const Mp4Box& stsd) {
  // The 8 bytes are the full box header and the entry count. Only the first entry is read, so the
  // track is judged by that one description.
  if (stsd.end - stsd.payload_start() < 8) {
    return failure("MP4 stsd is truncated");
  }
  auto entry = parse_slice_box(bytes, {stsd.payload_start() + 8, stsd.end});
  if (!entry) {
    return std::unexpected(entry.error());
  }
  if (entry->type != kMp4a) {
    return failure("MP4 audio track is not AAC");
  }
  // SampleEntry (8 bytes) and AudioSampleEntry (20), plus 16 or 36 for QuickTime v1/v2.
  std::size_t children = entry->payload_start() + 28;
  if (children > entry->end) {
    return failure("MP4 mp4a entry is truncated");
  }
  // The version follows the 8 bytes of SampleEntry, so it lies within the 28 already checked.
  // Child boxes begin 28 bytes into the payload for version 0, 44 for version 1 and 64 for version
  // 2; the bound is tested again after the addition.
  const auto version = (std::to_integer<unsigned>(bytes[entry->payload_start() + 8]) << 8) |
                       std::to_integer<unsigned>(bytes[entry->payload_start() + 9]);
  children += version == 1 ? 16 : version == 2 ? 36 : 0;
  if (children > entry->end) {
    return failure("MP4 mp4a entry is truncated");
  }
  auto esds = find_child(bytes, {children, entry->end}, kEsds);
  if (!esds) {
    return std::unexpected(esds.error());
  }
  if (!*esds) {
    auto wave = find_child(bytes, {children, entry->end}, kWave);
    if (!wave) {
      return std::unexpected(wave.error());
    }
    if (*wave) {
      esds = find_child(bytes, (*wave)->payload(), kEsds);
      if (!esds) {
        return std::unexpected(esds.error());
      }
    }
  }
  if (!*esds) {
    return failure("MP4 mp4a entry has no esds");
  }
  auto config = esds_audio_config(bytes, **esds);
  if (!config) {
    return std::unexpected(config.error());
  }
  return parse_aac_audio_specific_config(*config);
}

struct SampleTable {
  AacStreamConfig config;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> samples;  // offset, size
};

// Turns three tables into one list of file ranges: stsc says how many samples a chunk holds, the
// chunk table where it starts, and stsz how long each sample is. The counts are checked against
// the box sizes before the loops read entries.
std::expected<SampleTable, MediaIoError> sample_table(ConstBytes bytes, const Mp4Box& stbl,
                                                      std::uint64_t file_length) {
  SampleTable table;
  std::optional<Mp4Box> stsd;
  std::optional<Mp4Box> stsz;
  std::optional<Mp4Box> stsc;
  std::optional<Mp4Box> chunks;
  ChildWalk walk(bytes, stbl.payload());
  while (true) {
    auto child = walk.next();
    if (!child) {
      return std::unexpected(child.error());
    }
    if (!*child) {
      break;
    }
    const Mp4FourCc type = (*child)->type;
    // The boxes may come in any order, so they are collected first and used afterwards. If a type
    // occurs twice, the later box replaces the earlier one.
    if (type == kStsd) {
      stsd = *child;
    } else if (type == kStsz) {
      stsz = *child;
    } else if (type == kStsc) {
      stsc = *child;
    } else if (type == mp4::kStco || type == mp4::kCo64) {
      chunks = *child;
    }
  }
  if (!stsd || !stsz || !stsc || !chunks) {
    return failure("MP4 audio track has no complete sample table");
  }
  auto config = sample_entry_config(bytes, *stsd);
  if (!config) {
    return std::unexpected(config.error());
  }
  table.config = *config;

  const auto payload_length = [](const Mp4Box& box) { return box.end - box.payload_start(); };
  if (payload_length(*stsz) < 12 || payload_length(*stsc) < 8 || payload_length(*chunks) < 8) {
    return failure("MP4 sample table box is truncated");
  }
  const std::size_t sizes_at = stsz->payload_start() + 12;
  const std::uint32_t fixed_size = read_be32(bytes, stsz->payload_start() + 4);
  const std::uint64_t sample_count = read_be32(bytes, stsz->payload_start() + 8);
  // A fixed size other than 0 applies to every sample and needs no size list, so the list is
  // measured only when the size is 0.
  if (fixed_size == 0 && sample_count > (stsz->end - sizes_at) / 4) {
    return failure("MP4 stsz is truncated");
  }
  const std::uint64_t runs = read_be32(bytes, stsc->payload_start() + 4);
  const std::size_t runs_at = stsc->payload_start() + 8;
  if (runs > (stsc->end - runs_at) / 12) {
    return failure("MP4 stsc is truncated");
  }
  const bool wide = chunks->type == mp4::kCo64;
  const std::uint64_t chunk_count = read_be32(bytes, chunks->payload_start() + 4);
  const std::size_t offsets_at = chunks->payload_start() + 8;
  if (chunk_count > (chunks->end - offsets_at) / (wide ? 8 : 4)) {
    return failure("MP4 chunk offset table is truncated");
  }
  // Each sample takes at least one byte of the file, which bounds the vector.
  if (sample_count > file_length) {
    return failure("MP4 sample table lists more samples than the file holds");
  }
  table.samples.reserve(sample_count);
  std::uint64_t sample = 0;
  for (std::uint64_t run = 0; run < runs; ++run) {
    const std::size_t at = runs_at + run * 12;
    const std::uint64_t first = read_be32(bytes, at);
    const std::uint64_t per_chunk = read_be32(bytes, at + 4);
    // A run lasts until the first chunk of the next run, the last one until the end of the chunk
    // table. With 5 chunks and runs starting at chunk 1 (3 samples each) and 4 (2 each), chunks 1
    // to 3 hold 9 samples and chunks 4 and 5 hold 4, 13 in all.
    const std::uint64_t next_first = run + 1 < runs ? read_be32(bytes, at + 12) : chunk_count + 1;
    // Chunk numbers count from 1, so 0 would make `chunk - 1` wrap below, and a start beyond
    // `chunk_count + 1` would lead past the offset table.
    if (first == 0 || next_first < first || next_first > chunk_count + 1) {
      return failure("MP4 stsc is inconsistent with the chunk offsets");
    }
    for (std::uint64_t chunk = first; chunk < next_first; ++chunk) {
      std::uint64_t offset = wide ? read_be64(bytes, offsets_at + (chunk - 1) * 8)
                                  : read_be32(bytes, offsets_at + (chunk - 1) * 4);
      for (std::uint64_t i = 0; i < per_chunk; ++i, ++sample) {
        if (sample >= sample_count) {
          return failure("MP4 stsc lists more samples than stsz");
        }
        const std::uint32_t size =
            fixed_size != 0 ? fixed_size : read_be32(bytes, sizes_at + sample * 4);
        // The order of the tests matters: with `offset` past the end the unsigned subtraction
        // would wrap to a huge number and let the sample through.
        if (offset > file_length || size > file_length - offset) {
          return failure("MP4 sample " + std::to_string(sample) + " lies outside the file");
        }
        table.samples.emplace_back(offset, size);
        offset += size;
      }
    }
  }
  if (sample != sample_count) {
    return failure("MP4 stsc lists fewer samples than stsz");
  }
  return table;
}

// The sample table of the first sound track of `moov`.
std::expected<SampleTable, MediaIoError> first_sound_track(ConstBytes bytes, const Mp4Box& moov,
                                                           std::uint64_t file_length) {
  // Tracks without an mdia box or with another handler are passed over. Once a sound track is
  // found the search is over: a missing minf or stbl, or a codec other than AAC, is an error and
  // later tracks are not tried.
  ChildWalk tracks(bytes, moov.payload());
  while (true) {
    auto trak = tracks.next();
    if (!trak) {
      return std::unexpected(trak.error());
    }
    if (!*trak) {
      return failure("MP4 file has no audio track");
    }
    if ((*trak)->type != kTrak) {
      continue;
    }
    auto mdia = find_child(bytes, (*trak)->payload(), kMdia);
    if (!mdia) {
      return std::unexpected(mdia.error());
    }
    if (!*mdia) {
      continue;
    }
    auto hdlr = find_child(bytes, (*mdia)->payload(), mp4::kHdlr);
    if (!hdlr) {
      return std::unexpected(hdlr.error());
    }
    // The handler type is the third 32-bit word of the payload, hence the minimum of 12 bytes.
    if (!*hdlr || (*hdlr)->end - (*hdlr)->payload_start() < 12 ||
        read_be32(bytes, (*hdlr)->payload_start() + 8) != kSoun) {
      continue;
    }
    auto minf = find_child(bytes, (*mdia)->payload(), kMinf);
    if (!minf) {
      return std::unexpected(minf.error());
    }
    if (!*minf) {
      return failure("MP4 audio track has no minf");
    }
    auto stbl = find_child(bytes, (*minf)->payload(), kStbl);
    if (!stbl) {
      return std::unexpected(stbl.error());
    }
    if (!*stbl) {
      return failure("MP4 audio track has no stbl");
    }
    return sample_table(bytes, **stbl, file_length);
  }
}

std::expected<std::vector<std::byte>, MediaIoError> read_whole_file(
    const std::filesystem::path& path) {
  auto file = posix::open_regular_file(path);
  if (!file) {
    return std::unexpected(MediaIoError::io(file.error()));
  }
  auto length = posix::file_length(file->get());
  if (!length) {
    return std::unexpected(MediaIoError::io(length.error()));
  }
  std::vector<std::byte> bytes(*length);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    auto count = posix::read_at(file->get(), bytes.data() + filled, bytes.size() - filled, filled);
    if (!count) {
      return std::unexpected(MediaIoError::io(count.error()));
    }
    if (*count == 0) {
      bytes.resize(filled);  // the file shrank while we read it
      break;
    }
    filled += *count;
  }
  return bytes;
}

}  // namespace

// Works on the whole file in memory because sample offsets count from the start of the file. The
// configuration is checked before a unit is touched, then the units are walked and their results
// folded into one room and one set of tools. One unit that cannot be walked fails the file.
std::expected<AacFileLayout, MediaIoError> read_aac_track_layout(std::span<const std::byte> file) {
  auto moov = find_child(file, {0, file.size()}, mp4::kMoov);
  if (!moov) {
    return std::unexpected(moov.error());
  }
  if (!*moov) {
    return failure("MP4 file has no moov box");
  }
  auto fragments = find_child(file, (*moov)->payload(), kMvex);
  if (!fragments) {
    return std::unexpected(fragments.error());
  }
  // With mvex, samples are described in moof boxes outside moov, so the sample table need not
  // cover the whole track.
  if (*fragments) {
    return failure("Fragmented MP4 files are not supported");
  }
  auto table = first_sound_track(file, **moov, file.size());
  if (!table) {
    return std::unexpected(table.error());
  }
  if (auto supported = check_aac_lc_config(table->config); !supported) {
    return std::unexpected(supported.error());
  }
  AacFileLayout layout;
  layout.config = table->config;
  const std::size_t count = table->samples.size();
  layout.units.resize(count);
  // Units are independent: a long track is walked in a few slices at once, each slice keeping
  // the first unit it could not walk.
  const std::size_t slices = std::clamp<std::size_t>(count / kUnitsPerSlice, 1, kMaxWalkThreads);
  std::vector<std::optional<std::pair<std::size_t, MediaIoError>>> failures(slices);
  const auto walk_slice = [&](std::size_t slice) {
    // 4095 units make 1 slice, 10000 make 2, and from 32768 on the limit of 8 holds. For 10000 the
    // slices are 0..5000 and 5000..10000; each end is computed like the next begin, so no unit is
    // left out or walked twice.
    const std::size_t begin = count * slice / slices;
    const std::size_t end = count * (slice + 1) / slices;
    for (std::size_t i = begin; i < end; ++i) {
      const auto [offset, size] = table->samples[i];
      auto unit = walk_aac_access_unit(file.subspan(offset, size), layout.config);
      if (!unit) {
        failures[slice].emplace(i, std::move(unit.error()));
        return;
      }
      // The vectors were sized beforehand and each thread writes only its own elements, so no lock
      // is needed.
      layout.units[i] = {offset, std::move(*unit)};
    }
  };
  {
    // The calling thread takes slice 0 itself. The jthreads join when this block ends, so all
    // slices are finished before `failures` and `layout.units` are read.
    std::vector<std::jthread> helpers;
    for (std::size_t slice = 1; slice < slices; ++slice) {
      helpers.emplace_back(walk_slice, slice);
    }
    walk_slice(0);
  }
  // Slices run in unit order and each holds its own first failure, so the first entry found is the
  // lowest failing unit of the track, whichever thread finished first.
  for (const auto& failed : failures) {
    if (failed) {
      const auto& [index, error] = *failed;
      const auto* unsupported = std::get_if<MediaIoError::Unsupported>(&error.kind);
      return failure("AAC access unit " + std::to_string(index) + ": " +
                     (unsupported != nullptr ? unsupported->message : error.message()));
    }
  }
  // A gain applies to the file as a whole, so the tightest unit sets the room: units allowing +20
  // and +7 leave +7. Tools are the union over the units.
  for (const AacFileLayout::Unit& unit : layout.units) {
    layout.room.narrow(unit.layout.room);
    layout.tools |= unit.layout.tools;
  }
  if (layout.units.empty()) {
    return failure("MP4 audio track has no access units");
  }
  return layout;
}

std::vector<std::uint64_t> aac_noise_unit_offsets(const AacFileLayout& layout) {
  std::vector<std::uint64_t> offsets;
  for (const AacFileLayout::Unit& unit : layout.units) {
    if ((unit.layout.tools & kAacToolNoise) != 0) {
      offsets.push_back(unit.offset);
    }
  }
  return offsets;
}

std::expected<AacFileLayout, MediaIoError> read_aac_file_layout(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) {
    return std::unexpected(bytes.error());
  }
  return read_aac_track_layout(*bytes);
}

namespace {

// Reads `source`, shifts the gains of `layout` (the file's own, or read here when null) and
// writes the result to `output`.
std::expected<void, MediaIoError> write_gained_copy(const std::filesystem::path& source,
                                                    const std::filesystem::path& output,
                                                    const AacFileLayout* known,
                                                    std::int16_t gain_steps,
                                                    const core::CancellationFlag* cancel) {
  if (core::is_cancelled(cancel)) {
    return std::unexpected(MediaIoError::cancelled());
  }
  // Opening the output truncates it, so writing onto the source is refused. The error code
  // overload returns false for an output that does not exist yet and does not throw.
  std::error_code same_error;
  if (std::filesystem::equivalent(source, output, same_error)) {
    return std::unexpected(MediaIoError::io(std::make_error_code(std::errc::file_exists)));
  }
  auto bytes = read_whole_file(source);
  if (!bytes) {
    return std::unexpected(bytes.error());
  }
  // With 0 steps the bytes are copied without being parsed, so a file without an AAC track passes
  // too and `known` is not looked at.
  if (gain_steps != 0) {
    std::optional<AacFileLayout> read;
    if (known == nullptr) {
      auto layout = read_aac_track_layout(*bytes);
      if (!layout) {
        return std::unexpected(layout.error());
      }
      read = std::move(*layout);
      known = &*read;
    }
    // Checked once, before a byte is changed. With a room of +12/-40, 13 steps are refused and -40
    // are accepted. The negation is done in int, so even -32768 does not overflow.
    if (gain_steps > known->room.max_up_steps || -gain_steps > known->room.max_down_steps) {
      return failure("AAC gain of " + std::to_string(gain_steps) +
                     " steps would take a scale factor out of range (room +" +
                     std::to_string(known->room.max_up_steps) + "/-" +
                     std::to_string(known->room.max_down_steps) + ")");
    }
    if (core::is_cancelled(cancel)) {
      return std::unexpected(MediaIoError::cancelled());
    }
    for (const AacFileLayout::Unit& unit : known->units) {
      if (unit.offset >= bytes->size()) {
        return failure("AAC source changed since its layout was read");
      }
      shift_aac_global_gains(std::span(*bytes).subspan(unit.offset), unit.layout, gain_steps);
    }
  }
  if (core::is_cancelled(cancel)) {
    return std::unexpected(MediaIoError::cancelled());
  }
  // The output is opened only now, when the checks have passed and the result is complete in
  // memory, so a refusal or a cancellation up to here leaves an existing output as it was. There
  // is no cancellation point during the write.
  auto file = posix::open_file(output, O_WRONLY | O_CREAT | O_TRUNC);
  if (!file) {
    return std::unexpected(MediaIoError::io(file.error()));
  }
  if (const auto written = posix::write_all(file->get(), bytes->data(), bytes->size()); written) {
    return std::unexpected(MediaIoError::io(written));
  }
  // Closed by hand because an error can still surface at close, and a destructor could not report
  // it.
  if (const auto closed = file->close(); closed) {
    return std::unexpected(MediaIoError::io(closed));
  }
  return {};
}

}  // namespace

std::expected<void, MediaIoError> process_aac_lossless_cancellable(
    const std::filesystem::path& source, const std::filesystem::path& output,
    std::int16_t gain_steps, const core::CancellationFlag* cancel) {
  return write_gained_copy(source, output, nullptr, gain_steps, cancel);
}

// Spares the parse when the caller already has the layout. It must have been read from the same
// contents of `source`: the gain fields are found by position alone and are not verified again.
std::expected<void, MediaIoError> process_aac_lossless_with_layout(
    const std::filesystem::path& source, const std::filesystem::path& output,
    const AacFileLayout& layout, std::int16_t gain_steps, const core::CancellationFlag* cancel) {
  return write_gained_copy(source, output, &layout, gain_steps, cancel);
}

}  // namespace lumetra::media
