// The single entry point through which processed audio becomes an output file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio-core/cancellation.hpp"
#include "media-io/encode_hooks.hpp"
#include "media-io/error.hpp"
#include "media-io/ffmpeg_encoder.hpp"
#include "media-io/probe.hpp"
#include "media-io/sample_stream.hpp"

namespace lumetra::media {

// What a written output had to leave out of the source.
struct WrittenOutput {
  // FFmpeg could neither copy nor convert the source's cover picture (a damaged picture, say),
  // so the output was written without one.
  bool cover_left_out = false;

  bool operator==(const WrittenOutput&) const = default;
};

// Writes the samples `produce` gives (interleaved float32, full scale ±1.0) to `output_path`,
// block by block, without holding them; it may call `produce` again to start over (a retry of
// the external encoder). Chooses the way
// by the output's extension, lower-cased ("wav" when it has none or it is not UTF-8):
//   "wav": a WAV file in the source's sample format (float → 32-bit float; integer bit depth,
//     16 when unknown: below 24 → 16-bit, below 32 → 24-bit, else 32-bit), with the source's
//     descriptive chunks (read_wav_metadata_chunks) when `source_path` exists and is not the
//     output itself: placed before "data" in the same write when they come to at most 4 MiB,
//     else copied in afterwards with preserve_wav_metadata_chunks; either way with the same
//     bytes, and left out when the RIFF size could not hold them (the samples are then written
//     again without them). Failing to read or copy them → Io. `neutralize_replaygain` and
//     `hooks` play no part here.
//   "flac", "aiff", "aif", "mp3", "m4a", "aac": the external encoder (FFmpeg), which takes
//     tags and cover art from `source_path`, blanks the ReplayGain tags when
//     `neutralize_replaygain` is set and reports progress through `hooks`. A cover picture FFmpeg
//     can neither copy nor convert is left out on a last attempt, and the answer says so.
//   anything else: Unsupported "Unsupported format for encoding: .<extension>".
// `encoding` describes the source (probe_source_encoding_with_decoder). Cancelled when the
// flag is raised at entry or before a block; an error of the producer ends the write with it. A
// partial output is not removed on error or cancellation: the caller writes to its own temporary
// path and decides what survives. Runs on the caller's thread (the encoder adds helper threads for
// the child process).
std::expected<WrittenOutput, MediaIoError> write_audio_stream_with_encoding_cancellable_with_hooks(
    const std::filesystem::path& output_path, const std::filesystem::path& source_path,
    const SampleProducer& produce, std::uint16_t channels, std::uint32_t sample_rate,
    const SourceEncoding& encoding, bool neutralize_replaygain,
    const core::CancellationFlag* cancel, const EncodeHooks& hooks);

// An output's writing begun before its samples are ready: FFmpeg started for the first attempt of
// a format it writes, waiting for the samples (it takes a while to load its libraries and to open
// the source).
struct StartedOutput {
  std::filesystem::path ffmpeg;
  std::vector<std::string> args;
  StartedEncodePass pass;
};

// Starts what write_audio_stream_with_encoding_cancellable_with_hooks with the same arguments
// will need first, when it can be started ahead: FFmpeg for the formats it writes. None for other
// formats and when it cannot be started (the write then finds out and says why). Dropping the
// answer stops what it started.
std::optional<StartedOutput> start_output(const std::filesystem::path& output_path,
                                          const std::filesystem::path& source_path,
                                          std::uint16_t channels, std::uint32_t sample_rate,
                                          const SourceEncoding& encoding,
                                          bool neutralize_replaygain);

// write_audio_stream_with_encoding_cancellable_with_hooks, taking over `started` when it was
// started for the same output with the same arguments (else stopping it).
std::expected<WrittenOutput, MediaIoError> write_audio_stream_with_encoding_cancellable_with_hooks(
    std::optional<StartedOutput> started, const std::filesystem::path& output_path,
    const std::filesystem::path& source_path, const SampleProducer& produce, std::uint16_t channels,
    std::uint32_t sample_rate, const SourceEncoding& encoding, bool neutralize_replaygain,
    const core::CancellationFlag* cancel, const EncodeHooks& hooks);

// write_audio_stream_with_encoding_cancellable_with_hooks of `samples`.
std::expected<WrittenOutput, MediaIoError> write_audio_file_with_encoding_cancellable_with_hooks(
    const std::filesystem::path& output_path, const std::filesystem::path& source_path,
    std::span<const float> samples, std::uint16_t channels, std::uint32_t sample_rate,
    const SourceEncoding& encoding, bool neutralize_replaygain,
    const core::CancellationFlag* cancel, const EncodeHooks& hooks);

}  // namespace lumetra::media
