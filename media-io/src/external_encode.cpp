#include "external_encode.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "audio-core/text.hpp"
#include "ffmpeg_encode_plan.hpp"
#include "media-io/container_chunks.hpp"
#include "media-io/ffmpeg_encoder.hpp"
#include "media-io/inspect.hpp"
#include "media-io/mp4_meta.hpp"
#include "media-io/tag_restore.hpp"
#include "output_paths.hpp"

namespace lumetra::media {

// The match is exact: lower case and no leading dot, so "flac" is accepted while "FLAC" and
// ".flac" are not.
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

namespace {

// FFmpeg, the output and the attempts, in order, of one external encode.
struct ExternalEncodePlan {
  std::filesystem::path ffmpeg;
  EncodeTarget target;
  std::vector<EncodeAttempt> attempts;
};

std::expected<ExternalEncodePlan, MediaIoError> plan_external_encode(
    const std::filesystem::path& output_path, const std::filesystem::path& source_path,
    std::string_view extension, std::uint16_t channels, std::uint32_t sample_rate,
    const SourceEncoding& encoding, bool neutralize_replaygain) {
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
    target.untagged_mp3 =
        extension == "mp3" && encoding.codec == "mp3" && !read_mp3_gapless_tag(source_path);
  }
  if (error) {
    return std::unexpected(MediaIoError::io(error));
  }

  const bool aac_output = is_aac_output(extension, encoding);
  const std::string aac_encoder =
      aac_output ? aac_encoder_for(detect_preferred_aac_encoder(*ffmpeg), sample_rate, channels)
                 : "aac";
  return ExternalEncodePlan{
      .ffmpeg = *ffmpeg,
      .target = std::move(target),
      .attempts = plan_encode_attempts(extension, aac_output, aac_encoder, has_source)};
}

}  // namespace

// Reports no reason for a failure: the result is just empty, and write_with_external_encoder,
// planning again, returns any planning error itself.
std::optional<StartedOutput> start_external_encoder(
    const std::filesystem::path& output_path, const std::filesystem::path& source_path,
    std::string_view extension, std::uint16_t channels, std::uint32_t sample_rate,
    const SourceEncoding& encoding, bool neutralize_replaygain) {
  auto plan = plan_external_encode(output_path, source_path, extension, channels, sample_rate,
                                   encoding, neutralize_replaygain);
  if (!plan || plan->attempts.empty()) {
    return std::nullopt;
  }
  std::vector<std::string> args = build_encode_attempt_args(plan->target, plan->attempts.front());
  auto pass = StartedEncodePass::start(plan->ffmpeg, args);
  if (!pass) {
    return std::nullopt;
  }
  return StartedOutput{
      .ffmpeg = std::move(plan->ffmpeg), .args = std::move(args), .pass = std::move(*pass)};
}

std::expected<WrittenOutput, MediaIoError> write_with_external_encoder(
    const std::filesystem::path& output_path, const std::filesystem::path& source_path,
    std::string_view extension, const SampleProducer& produce, std::uint16_t channels,
    std::uint32_t sample_rate, const SourceEncoding& encoding, bool neutralize_replaygain,
    const core::CancellationFlag* cancel, const EncodeHooks& hooks,
    std::optional<StartedOutput> started) {
  auto plan = plan_external_encode(output_path, source_path, extension, channels, sample_rate,
                                   encoding, neutralize_replaygain);
  if (!plan) {
    return std::unexpected(std::move(plan.error()));
  }
  const bool has_source = plan->target.source.has_value();
  // Outputs that carry no gapless information keep the source's timeline for a decoder that
  // trims nothing (their sources carry none either).
  const SampleProducer untagged_mp3 =
      plan->target.untagged_mp3
          ? shaped_for_untrimmed_decoding(produce, channels, lame_layout(sample_rate))
          : produce;
  const SampleProducer raw_aac = shaped_for_untrimmed_decoding(produce, channels, kFfmpegAacLayout);
  // Every attempt produces the output afresh.
  FfmpegPassResult last_failure;
  bool encoded = false;
  WrittenOutput written;
  for (const EncodeAttempt& attempt : plan->attempts) {
    if (core::is_cancelled(cancel)) {
      return std::unexpected(MediaIoError::cancelled());
    }
    const std::vector<std::string> args = build_encode_attempt_args(plan->target, attempt);
    // The FFmpeg started ahead serves the attempt it was started for; it goes either way.
    std::optional<StartedEncodePass> ahead;
    if (started) {
      if (started->ffmpeg == plan->ffmpeg && started->args == args) {
        ahead = std::move(started->pass);
      }
      started.reset();
    }
    // Raw AAC from raw AAC (which states no priming); only FFmpeg's own encoder has a delay we
    // know.
    const SampleProducer& shaped =
        extension == "aac" && encoding.codec == "aac" && attempt.aac_encoder == "aac"
            ? raw_aac
            : untagged_mp3;
    auto pass = ahead ? std::move(*ahead).feed(shaped, cancel, hooks)
                      : run_ffmpeg_encode_stream_pass(plan->ffmpeg, args, shaped, cancel, hooks);
    if (!pass) {
      return std::unexpected(std::move(pass.error()));
    }
    if (pass->succeeded()) {
      encoded = true;
      written.cover_left_out = attempt.picture_codec == kNoPicture;
      break;
    }
    last_failure = std::move(*pass);
  }
  if (!encoded) {
    return std::unexpected(MediaIoError::encoder(last_failure.failure_text()));
  }

  // FFmpeg maps tags through its own dictionary, which loses and rewrites frames: the source's
  // own tags are put back (ID3v2 frames, Vorbis comments), and its custom MP4 items.
  if (has_source) {
    auto restored =
        restore_source_tags(source_path, output_path, extension, neutralize_replaygain, cancel);
    if (!restored) {
      return std::unexpected(std::move(restored.error()));
    }
    // The source's tag came back whole, its pictures with it.
    written.cover_left_out = written.cover_left_out && !*restored;
  }
  // FFmpeg's AIFF muxer writes only the chunks it knows of: markers, instrument and application
  // data and the rest come from the source.
  if ((extension == "aiff" || extension == "aif") && has_source) {
    if (auto carried = preserve_aiff_chunks(source_path, output_path, cancel); !carried) {
      return std::unexpected(std::move(carried.error()));
    }
  }
  if (extension == "m4a" && has_source) {
    if (auto restored = preserve_m4a_custom_metadata_tags(source_path, output_path,
                                                          neutralize_replaygain, cancel);
        !restored) {
      return std::unexpected(std::move(restored.error()));
    }
  }
  // Players that do not read the edit list go by iTunes' statement of the priming and padding.
  if (extension == "m4a" && is_aac_output(extension, encoding)) {
    if (auto stated = write_m4a_gapless_item(output_path, cancel); !stated) {
      return std::unexpected(std::move(stated.error()));
    }
  }
  return written;
}

}  // namespace lumetra::media
