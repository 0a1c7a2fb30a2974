// The chunks of a WAV (RIFF/WAVE) or AIFF (FORM/AIFF, FORM/AIFC) file, and what processing does
// with each chunk of a source: an output carries it byte for byte, its writer makes its own, or
// it leaves on purpose because processing made it false. The WAV writer (wav_writer.hpp) and the
// AIFF chunk carrier below copy by these rules, and the check of an output compares by them.
//
// All functions are stateless and may run on any number of threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio-core/cancellation.hpp"
#include "media-io/error.hpp"

namespace lumetra::media {

// RIFF/WAVE has little-endian chunk sizes, FORM/AIFF and FORM/AIFC big-endian ones; both pad
// an odd-sized chunk with one byte.
enum class ChunkContainer { Wav, Aiff };

enum class ChunkFate {
  Carried,  // copied into the output byte for byte
  // An ID3 chunk: carried without the frames that describe the old level (tag_items.hpp), and
  // checked frame by frame, not byte for byte.
  Tag,
  // Made by the output's writer for its own audio: the format ("fmt ", "COMM", "FVER"), the
  // audio ("data", "SSND"), sizes ("fact", "ds64") and padding ("JUNK", "junk", "PAD ", "FLLR").
  WrittenAnew,
  // "PEAK" (and a WAV file's "levl" peak envelope): the source's peak values, false after a
  // gain.
  Stale,
  // A WAV chunk over kMaxPreservedWavChunkBytes, which is not copied.
  TooLarge,
};

struct ContainerChunk {
  std::array<char, 4> id{};
  std::uint32_t size = 0;         // of the data, without the pad byte
  std::uint64_t data_offset = 0;  // in the file
  // SHA-256 of the data (lower-case hex) of a Carried or Stale chunk; empty for the others.
  std::string digest;

  std::string_view code() const { return {id.data(), id.size()}; }
};

struct ContainerChunks {
  ChunkContainer container = ChunkContainer::Wav;
  // In file order, from offset 12, up to the first chunk whose data runs past the end of the
  // file.
  std::vector<ContainerChunk> chunks;
};

ChunkFate chunk_fate(ChunkContainer container, std::string_view code, std::uint32_t size);

// Whether the chunk holds positions in sample frames ("cue ", "smpl", "MARK"), which stay true
// only while the output's audio starts on the source's first sample.
bool holds_frame_positions(std::string_view code);
// Whether it holds a DJ's cue points ("cue ", "MARK").
bool holds_cue_points(std::string_view code);

// The code as text for a message: printable ASCII as it is, other bytes as \xNN.
std::string chunk_label(std::string_view code);

// The file's chunks, or nothing when it is neither WAV nor AIFF. Errors: Io.
std::expected<std::optional<ContainerChunks>, MediaIoError> read_container_chunks(
    const std::filesystem::path& path);

// Copies the Carried chunks of the AIFF `source` into the AIFF `output` that FFmpeg muxed (and
// the tag restore completed), just before its "SSND" chunk, in source order, with their pad
// bytes, and fixes the FORM size. Where the output already holds chunks of a code (FFmpeg writes
// "NAME", "AUTH", "(c) " and "ANNO" from its tag dictionary, "CHAN" for more than two channels)
// they stay when they are the source's, byte for byte, and are replaced by the source's
// otherwise. The output is rewritten into "<output>.chunks.tmp" and renamed over itself.
//
// Best effort on malformed input: nothing is done when source and output are the same file,
// either is not AIFF, the output has no "SSND" chunk, there is nothing to copy or the result is
// too large for the FORM size. Errors: Io; Cancelled when `cancel` is raised at the start.
std::expected<void, MediaIoError> preserve_aiff_chunks(const std::filesystem::path& source,
                                                       const std::filesystem::path& output,
                                                       const core::CancellationFlag* cancel);

}  // namespace lumetra::media
