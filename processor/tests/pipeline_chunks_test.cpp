// A DJ's chunks through WAV and AIFF outputs: instrument, broadcast cart, application data,
// comments, markers and chunks of no known kind come out byte for byte; the stale PEAK leaves
// with a note; an output that lost or changed one is not passed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media-io/ffmpeg_encoder.hpp"
#include "metadata/metadata.hpp"
#include "pipeline_fixtures.hpp"
#include "processor/pipeline.hpp"
#include "test-support/scoped_env.hpp"
#include "test-support/temporary_folder.hpp"

namespace lumetra::processor {
namespace {

namespace fs = std::filesystem;
using core::CheckStatus;
using core::ProcessingMode;
using core::ProcessingPath;
using Bytes = std::vector<std::byte>;
using namespace std::string_view_literals;

Bytes bytes(std::string_view text) {
  Bytes out(text.size());
  std::ranges::transform(text, out.begin(), [](char c) { return static_cast<std::byte>(c); });
  return out;
}

void put_u16_be(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::byte>(value >> 8));
  out.push_back(static_cast<std::byte>(value));
}

void put_u32_be(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::byte>(value >> shift));
  }
}

// An AIFF MARK chunk's data: the count, then each marker's id, position in sample frames and
// name as a Pascal string padded to an even length.
Bytes mark_chunk(const std::vector<std::pair<std::uint32_t, std::string_view>>& markers) {
  Bytes out;
  put_u16_be(out, static_cast<std::uint16_t>(markers.size()));
  std::uint16_t id = 1;
  for (const auto& [position, name] : markers) {
    put_u16_be(out, id++);
    put_u32_be(out, position);
    out.push_back(static_cast<std::byte>(name.size()));
    const Bytes text = bytes(name);
    out.insert(out.end(), text.begin(), text.end());
    if ((name.size() + 1) % 2 != 0) {
      out.push_back(std::byte{0});
    }
  }
  return out;
}

struct Chunk {
  std::string id;
  Bytes data;
  bool operator==(const Chunk&) const = default;
};

// The chunks of a RIFF or FORM file as they are in it (our own reading, not the product's).
std::vector<Chunk> chunks_of(const Bytes& file) {
  const bool big_endian = file.size() >= 4 && file[0] == std::byte{'F'};
  std::vector<Chunk> chunks;
  for (std::size_t pos = 12; pos + 8 <= file.size();) {
    std::size_t size = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      size = size << 8 | std::to_integer<std::size_t>(file[pos + 4 + (big_endian ? i : 3 - i)]);
    }
    const auto data = file.begin() + static_cast<std::ptrdiff_t>(pos + 8);
    chunks.push_back({std::string(reinterpret_cast<const char*>(file.data()) + pos, 4),
                      Bytes(data, data + static_cast<std::ptrdiff_t>(size))});
    pos += 8 + size + size % 2;
  }
  return chunks;
}

// `file` (a RIFF or FORM file) made again from its first 12 bytes and `chunks`.
Bytes rebuilt(const Bytes& file, const std::vector<Chunk>& chunks) {
  const bool big_endian = file[0] == std::byte{'F'};
  Bytes out(file.begin(), file.begin() + 12);
  for (const Chunk& chunk : chunks) {
    out = test::with_chunk(std::move(out), chunk.id, chunk.data, big_endian);
  }
  return out;
}

std::size_t container_size(const Bytes& file) {
  const bool big_endian = file[0] == std::byte{'F'};
  std::size_t size = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    size = size << 8 | std::to_integer<std::size_t>(file[4 + (big_endian ? i : 3 - i)]);
  }
  return size;
}

std::size_t count_of(const std::vector<Chunk>& chunks, const Chunk& chunk) {
  return static_cast<std::size_t>(std::ranges::count(chunks, chunk));
}

bool has(const std::vector<std::string>& lines, std::string_view line) {
  return std::ranges::find(lines, line) != lines.end();
}

const char* const kPeakNote =
    "Removed stale chunk 'PEAK' (the source's peak values, false after the gain)";

struct Source {
  const char* name;
  const char* extension;
  ProcessingPath path;
  // Chunks added after FFmpeg's own, which must all reach the output byte for byte.
  std::vector<Chunk> carried;
};

// 4 s of dense pink noise (a compressed club-like bed, so the alignment check finds it), with
// ffmpeg's own chunks; stereo 44.1 kHz.
std::vector<Source> sources() {
  const Chunk peak{"PEAK", Bytes(24, std::byte{0x3F})};
  Bytes cart = bytes("0101Title of the spot");
  cart.resize(64, std::byte{' '});
  return {
      {"WAV",
       "wav",
       ProcessingPath::PcmRewrite,
       {{"inst", bytes("\x3C\x00\x00\x01\x7F\x01\x7F"sv)},
        {"cart", cart},
        {"ABCD", bytes("odd")},
        {"cue ", bytes("\x01\0\0\0\x01\0\0\0\x44\xAC\0\0data\0\0\0\0\0\0\0\0\x44\xAC\0\0"sv)},
        peak}},
      {"AIFF",
       "aiff",
       ProcessingPath::LosslessReencode,
       {{"MARK", mark_chunk({{44100, "Drop"}, {132300, "Break"}})},
        {"INST", Bytes(20, std::byte{0x01})},
        {"APPL", bytes("pdosSome program's own data")},
        {"COMT", bytes("\x00\x01\x00\x00\x00\x00\x00\x01\x00\x05hello"sv)},
        {"ABCD", bytes("odd")},
        // FFmpeg keeps one comment of the two.
        {"ANNO", bytes("first note")},
        {"ANNO", bytes("second")},
        peak}},
  };
}

fs::path make_source(const fs::path& dir, const Source& source) {
  const fs::path made = dir / (std::string("made.") + source.extension);
  lumetra::test::run_command(
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
      "'anoisesrc=d=4:c=pink:a=0.4:seed=11,highpass=f=40,acompressor=threshold=0.1:ratio=6' "
      "-ac 2 -ar 44100 -metadata title=Tone -c:a " +
      std::string(source.extension == std::string_view("wav") ? "pcm_s24le" : "pcm_s16be") + " '" +
      made.string() + "'");
  const fs::path path = dir / (std::string("source.") + source.extension);
  test::write_bytes(path, rebuilt(test::read_bytes(made), [&] {
                      std::vector<Chunk> chunks = chunks_of(test::read_bytes(made));
                      chunks.insert(chunks.end(), source.carried.begin(), source.carried.end());
                      return chunks;
                    }()));
  return path;
}

core::ProcessingPlan chunk_plan(const fs::path& destination, ProcessingPath path) {
  return test::make_plan(destination, path, ProcessingMode::PreserveDynamics, -3.0);
}

TEST(PipelineChunkTest, EveryChunkButTheStalePeakComesOutByteForByte) {
  for (const Source& s : sources()) {
    SCOPED_TRACE(s.name);
    const test::TempFolder dir;
    const fs::path source = make_source(dir, s);
    const Bytes source_bytes = test::read_bytes(source);
    const fs::path destination = dir / "out" / (std::string("out.") + s.extension);

    const auto result = process_track(chunk_plan(destination, s.path), source, nullptr);

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(test::read_bytes(source), source_bytes) << "the source is only read";
    EXPECT_EQ(result->metadata_preservation, CheckStatus::Passed)
        << ::testing::PrintToString(result->warnings);
    EXPECT_EQ(result->timing_alignment, CheckStatus::Passed);
    EXPECT_TRUE(has(result->warnings, kPeakNote));
    for (const std::string& line : result->warnings) {
      EXPECT_FALSE(line.starts_with("Chunk ")) << line;
    }
    const Bytes output = test::read_bytes(destination);
    EXPECT_EQ(container_size(output), output.size() - 8);
    const std::vector<Chunk> out = chunks_of(output);
    for (const Chunk& chunk : s.carried) {
      SCOPED_TRACE(chunk.id);
      EXPECT_EQ(count_of(out, chunk), chunk.id == "PEAK" ? 0u : 1u);
    }
    // FFmpeg's chunks of the source come through as well (its title, its INFO list), once.
    for (const Chunk& chunk : chunks_of(source_bytes)) {
      if (chunk.id == "NAME" || chunk.id == "LIST") {
        EXPECT_EQ(count_of(out, chunk), 1u) << chunk.id;
      }
    }
  }
}

// Outputs that lost or changed a chunk, made from a good one: the check names the chunk, and
// fails the output for the chunks of cue points. A chunk of positions in an output whose audio
// lies elsewhere is as false as a lost one.
TEST(PipelineChunkTest, AnOutputThatLostOrChangedAChunkIsNotPassed) {
  struct Fault {
    const char* source;  // name of the Source
    const char* name;
    const char* code;  // of the chunk taken out or changed
    bool change;       // its last byte changed instead of the chunk taken out
    std::optional<std::int64_t> offset;
    const char* warning;
    CheckStatus status;
  };
  const Fault faults[] = {
      {"WAV", "instrument lost", "inst", false, std::nullopt,
       "Chunk 'inst' was not carried to the output", CheckStatus::PassedWithWarnings},
      {"WAV", "cart changed", "cart", true, std::nullopt, "Chunk 'cart' was changed in the output",
       CheckStatus::PassedWithWarnings},
      {"WAV", "cue points lost", "cue ", false, std::nullopt,
       "Chunk 'cue ' was not carried to the output", CheckStatus::Failed},
      {"WAV", "cue points shifted", nullptr, false, -500,
       "Chunk 'cue ' holds sample positions that are off by 500 frames in the output (its audio "
       "lies before the source's)",
       CheckStatus::Failed},
      {"AIFF", "markers lost", "MARK", false, std::nullopt,
       "Chunk 'MARK' was not carried to the output", CheckStatus::Failed},
      {"AIFF", "odd-sized unknown chunk lost", "ABCD", false, std::nullopt,
       "Chunk 'ABCD' was not carried to the output", CheckStatus::PassedWithWarnings},
      {"AIFF", "application data changed", "APPL", true, std::nullopt,
       "Chunk 'APPL' was changed in the output", CheckStatus::PassedWithWarnings},
      {"AIFF", "markers shifted", nullptr, false, 300,
       "Chunk 'MARK' holds sample positions that are off by 300 frames in the output (its audio "
       "lies after the source's)",
       CheckStatus::Failed},
      {"AIFF", "PEAK left", "PEAK", false, std::nullopt,
       "Stale chunk 'PEAK' was left in the output", CheckStatus::PassedWithWarnings},
  };
  const test::TempFolder dir;
  for (const Source& s : sources()) {
    const fs::path folder = dir / s.name;
    fs::create_directories(folder);
    const fs::path source = make_source(folder, s);
    const fs::path good = folder / (std::string("good.") + s.extension);
    const auto result = process_track(chunk_plan(good, s.path), source, nullptr);
    ASSERT_TRUE(result) << result.error().message();
    const metadata::TagSetCheck intact =
        metadata::compare_container_chunks(source, good, std::int64_t{0});
    EXPECT_EQ(intact.status, CheckStatus::Passed) << ::testing::PrintToString(intact.warnings);
    EXPECT_EQ(intact.notes, std::vector<std::string>{kPeakNote});

    for (const Fault& f : faults) {
      if (s.name != std::string_view(f.source)) {
        continue;
      }
      SCOPED_TRACE(f.name);
      const Bytes output = test::read_bytes(good);
      std::vector<Chunk> chunks = chunks_of(output);
      if (f.code != nullptr && std::string_view(f.code) == "PEAK") {
        const std::vector<Chunk> from = chunks_of(test::read_bytes(source));
        chunks.push_back(*std::ranges::find(from, std::string("PEAK"), &Chunk::id));
      } else if (f.code != nullptr) {
        const auto at = std::ranges::find(chunks, std::string(f.code), &Chunk::id);
        ASSERT_NE(at, chunks.end());
        if (f.change) {
          at->data.back() ^= std::byte{0x01};
        } else {
          chunks.erase(at);
        }
      }
      const fs::path faulty = folder / (std::string(f.name) + "." + s.extension);
      test::write_bytes(faulty, rebuilt(output, chunks));

      const metadata::TagSetCheck check =
          metadata::compare_container_chunks(source, faulty, f.offset);

      EXPECT_EQ(check.status, f.status);
      EXPECT_EQ(check.warnings, std::vector<std::string>{f.warning});
    }
  }
}

// An encoder that moves the audio (a stand-in for one that adds priming it does not declare):
// the markers are carried, but their positions no longer hold, and the check says so.
TEST(PipelineChunkTest, MarkersOfAnOutputWhoseAudioMovedAreNotPassed) {
  const test::TempFolder dir;
  const Source aiff = sources()[1];
  const fs::path source = make_source(dir, aiff);
  const fs::path script = dir / "ffmpeg-cut";
  test::write_altering_ffmpeg(script, "-af atrim=start_sample=500,apad=pad_len=500");
  const lumetra::test::ScopedEnv encoder(media::kFfmpegPathVariable, script.string());
  const fs::path destination = dir / "out" / "out.aiff";

  const auto result = process_track(chunk_plan(destination, aiff.path), source, nullptr);

  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->alignment_offset_frames, -500);
  EXPECT_EQ(result->metadata_preservation, CheckStatus::Failed);
  EXPECT_FALSE(result->metadata_verified);
  EXPECT_TRUE(has(result->warnings,
                  "Chunk 'MARK' holds sample positions that are off by 500 frames in the output "
                  "(its audio lies before the source's)"))
      << ::testing::PrintToString(result->warnings);
  EXPECT_EQ(count_of(chunks_of(test::read_bytes(destination)), aiff.carried.front()), 1u);
}

}  // namespace
}  // namespace lumetra::processor
