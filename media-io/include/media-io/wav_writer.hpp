// WAV output: writing interleaved float samples as a WAV file, and copying a source WAV's
// descriptive RIFF chunks into a written output.
//
// Samples are 32-bit floats interleaved by frame (one sample per channel), full scale ±1.0.
// Every call opens, writes and closes its own files, so calls on different outputs may run
// at once on different threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

#include "audio-core/cancellation.hpp"
#include "media-io/error.hpp"

namespace lumetra::media {

// Samples converted and written per block; the cancellation flag is read before each block.
inline constexpr std::size_t kWavWriteBlockSamples = 8192;

// Writes `samples` as a WAV file at `path`, replacing any file there. Formats:
//   16, 24 or 32 bits, is_float false: signed integers; each sample is clamped to [−1, 1],
//     multiplied by 32767, 8388607 or 2147483647 (the last in double precision) and rounded
//     half away from zero; NaN becomes 0. No dither.
//   32 bits, is_float true: IEEE floats written unchanged (no clamping); NaN and ±infinity
//     become 0.0.
// 16-bit audio with one or two channels gets the plain PCM "fmt " chunk (format 1); every
// other case the extensible one (format 0xFFFE). An odd-sized "data" chunk gets its pad byte.
//
// Errors: Cancelled when the flag is raised at entry (nothing created) or before a block (the
// file stays, with a header that describes the whole frames written); Unsupported for any
// other format ("WAV format 8-bit (float=false) not supported for direct WAV write"); Wav for
// a parameter no WAV header can hold (no channels, sample rate 0, a sample count that is not
// whole frames, or audio too large for the 32-bit RIFF sizes: checked before the file is
// created) and for every file-system failure of the writer.
std::expected<void, MediaIoError> write_wav_with_format_cancellable(
    const std::filesystem::path& path, std::span<const float> samples, std::uint16_t channels,
    std::uint32_t sample_rate, std::uint16_t bits_per_sample, bool is_float,
    const core::CancellationFlag* cancel);

// write_wav_with_format_cancellable with signed-integer samples.
std::expected<void, MediaIoError> write_wav_pcm_cancellable(
    const std::filesystem::path& path, std::span<const float> samples, std::uint16_t channels,
    std::uint32_t sample_rate, std::uint16_t bits_per_sample, const core::CancellationFlag* cancel);

// Largest source chunk that is copied (32 MiB).
inline constexpr std::uint32_t kMaxPreservedWavChunkBytes = 32u * 1024 * 1024;

// Copies every chunk of the source WAV that an output carries (container_chunks.hpp: all but
// those the writer makes itself, "fmt ", "data", "fact", "ds64" and the padding, and the stale
// "PEAK" and "levl"; at most 32 MiB each, in source order, with their pad bytes) into `output`,
// just before its "data" chunk, and fixes the RIFF size. The output's own chunks are kept
// unchanged.
//
// The output is never modified in place: the result is written to the output path with its
// extension replaced by "wav.meta.tmp" (track.wav → track.wav.meta.tmp) and renamed over the
// output; that temporary file is removed again when a step after its creation fails.
//
// Best effort on malformed input: success without any change when source and output are the
// same file, either is not RIFF/WAVE, the source has no such chunk, the output has no "data"
// chunk, or the result would be too large for a RIFF header. Errors are real I/O failures
// only: the source's metadata cannot be read, or a read, create, write or rename fails.
//
// An ID3 chunk loses the frames that describe the source's old level (remove_stale_id3v2_frames,
// media-io/tag_items.hpp: Serato's auto-gain and overview, ReplayGain with
// `neutralize_replaygain`); it keeps its size.
std::expected<void, std::error_code> preserve_wav_metadata_chunks(
    const std::filesystem::path& source, const std::filesystem::path& output,
    bool neutralize_replaygain = false);

// The chunks preserve_wav_metadata_chunks would copy from `source` into `output`, as the bytes
// it would insert before the output's "data" chunk (each chunk's header, data and pad byte, an
// ID3 chunk without its stale frames), so that a writer can place them there at once.
struct WavMetadataChunks {
  std::vector<unsigned char> bytes;
  // False when they come to more than the caller would hold (no bytes then): copy them with
  // preserve_wav_metadata_chunks after writing.
  bool held = true;
};

// Reads them, when they come to at most `max_bytes`. No bytes when there is nothing to copy
// (the same file, a source that is not RIFF/WAVE or has no such chunk). Errors: the source's
// metadata cannot be read, or a read fails.
std::expected<WavMetadataChunks, std::error_code> read_wav_metadata_chunks(
    const std::filesystem::path& source, const std::filesystem::path& output, std::size_t max_bytes,
    bool neutralize_replaygain = false);

}  // namespace lumetra::media
