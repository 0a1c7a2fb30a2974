#include "external_encode.hpp"

#include <algorithm>
#include <array>

namespace lumetra::media {

bool is_external_encoder_extension(std::string_view extension) {
  constexpr std::array<std::string_view, 6> kExtensions = {"flac", "aiff", "aif",
                                                           "mp3",  "m4a",  "aac"};
  return std::ranges::find(kExtensions, extension) != kExtensions.end();
}

std::string ffmpeg_not_found_message(std::string_view extension) {
  return "FFmpeg binary was not found on PATH or beside Lumetra for ." + std::string(extension) +
         " encoding. WAV and lossless MP3 FrameGain work natively without FFmpeg; install FFmpeg "
         "on PATH for FLAC, AIFF, M4A, or limiter MP3 re-encoding.";
}

// The FFmpeg encoder (executable search, argument building, supervised encode passes) is not
// part of this build yet, so no executable is ever found: every encoder format is answered
// with the not-found error, exactly as on a machine without FFmpeg.
std::expected<void, MediaIoError> write_with_external_encoder(
    const std::filesystem::path& /*output_path*/, const std::filesystem::path& /*source_path*/,
    std::string_view extension, std::span<const float> /*samples*/, std::uint16_t /*channels*/,
    std::uint32_t /*sample_rate*/, const SourceEncoding& /*encoding*/,
    bool /*neutralize_replaygain*/, const core::CancellationFlag* /*cancel*/,
    const EncodeHooks& /*hooks*/) {
  return std::unexpected(MediaIoError::unsupported(ffmpeg_not_found_message(extension)));
}

}  // namespace lumetra::media
