#include "external_encode.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "audio-core/text.hpp"
#include "ffmpeg_encode_plan.hpp"
#include "media-io/ffmpeg_encoder.hpp"
#include "media-io/mp4_meta.hpp"
#include "output_paths.hpp"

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

std::expected<WrittenOutput, MediaIoError> write_with_external_encoder(
    const std::filesystem::path& output_path, const std::filesystem::path& source_path,
    std::string_view extension, const SampleProducer& produce, std::uint16_t channels,
    std::uint32_t sample_rate, const SourceEncoding& encoding, bool neutralize_replaygain,
    const core::CancellationFlag* cancel, const EncodeHooks& hooks) {
  const std::optional<std::filesystem::path> ffmpeg = resolve_ffmpeg_executable();
  if (!ffmpeg) {
    return std::unexpected(MediaIoError::unsupported(ffmpeg_not_found_message(extension)));
  }

  // FFmpeg gets absolute paths only, so the working folder plays no part.
  const bool has_source = source_available(source_path, output_path);
  std::error_code error;
  EncodeTarget target{.output = std::filesystem::absolute(output_path, error),
                      .source = std::nullopt,
                      .extension = std::string(extension),
                      .channels = channels,
                      .sample_rate = sample_rate,
                      .source_encoding = encoding,
                      .neutralize_replaygain = neutralize_replaygain};
  if (!error && has_source) {
    target.source = std::filesystem::absolute(source_path, error);
  }
  if (error) {
    return std::unexpected(MediaIoError::io(error));
  }

  const bool aac_output = is_aac_output(extension, encoding);
  const std::string aac_encoder =
      aac_output ? aac_encoder_for(detect_preferred_aac_encoder(*ffmpeg), sample_rate, channels)
                 : "aac";
  // Every attempt produces the output afresh.
  std::string last_diagnostics;
  bool encoded = false;
  WrittenOutput written;
  for (const EncodeAttempt& attempt :
       plan_encode_attempts(extension, aac_output, aac_encoder, has_source)) {
    if (core::is_cancelled(cancel)) {
      return std::unexpected(MediaIoError::cancelled());
    }
    const std::vector<std::string> args = build_encode_attempt_args(target, attempt);
    auto pass = run_ffmpeg_encode_stream_pass(*ffmpeg, args, produce, cancel, hooks);
    if (!pass) {
      return std::unexpected(std::move(pass.error()));
    }
    if (pass->succeeded()) {
      encoded = true;
      written.cover_left_out = attempt.picture_codec == kNoPicture;
      break;
    }
    last_diagnostics = std::move(pass->diagnostics);
  }
  if (!encoded) {
    return std::unexpected(
        MediaIoError::unsupported("FFmpeg encode failed: " + core::utf8_lossy(last_diagnostics)));
  }

  // FFmpeg keeps only the common MP4 items; the source's custom ones are put back.
  if (extension == "m4a" && has_source) {
    if (auto restored = preserve_m4a_custom_metadata_tags(source_path, output_path,
                                                          neutralize_replaygain, cancel);
        !restored) {
      return std::unexpected(std::move(restored.error()));
    }
  }
  return written;
}

}  // namespace lumetra::media
