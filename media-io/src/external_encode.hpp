// The external-encoder branch of the output dispatcher. Private to media-io.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "audio-core/cancellation.hpp"
#include "media-io/encode_hooks.hpp"
#include "media-io/error.hpp"
#include "media-io/output_writer.hpp"
#include "media-io/probe.hpp"
#include "media-io/sample_stream.hpp"

namespace lumetra::media {

// The output extensions that go to FFmpeg.
bool is_external_encoder_extension(std::string_view extension);

// The Unsupported text when no FFmpeg executable is found, for `extension` (lower-cased,
// without the dot).
std::string ffmpeg_not_found_message(std::string_view extension);

// Starts FFmpeg for the first attempt write_with_external_encoder would make with the same
// arguments; none when it cannot be started (the write then finds out and says why).
std::optional<StartedOutput> start_external_encoder(
    const std::filesystem::path& output_path, const std::filesystem::path& source_path,
    std::string_view extension, std::uint16_t channels, std::uint32_t sample_rate,
    const SourceEncoding& encoding, bool neutralize_replaygain);

// Writes what `produce` gives to `output_path` through FFmpeg (calling it once per attempt);
// `extension` is the output's lower-cased extension, one of is_external_encoder_extension. The
// other arguments are those of write_audio_stream_with_encoding_cancellable_with_hooks, and so is
// the answer. `started` serves the first attempt when it was started with that attempt's
// executable and arguments, and is stopped otherwise.
std::expected<WrittenOutput, MediaIoError> write_with_external_encoder(
    const std::filesystem::path& output_path, const std::filesystem::path& source_path,
    std::string_view extension, const SampleProducer& produce, std::uint16_t channels,
    std::uint32_t sample_rate, const SourceEncoding& encoding, bool neutralize_replaygain,
    const core::CancellationFlag* cancel, const EncodeHooks& hooks,
    std::optional<StartedOutput> started = std::nullopt);

}  // namespace lumetra::media
