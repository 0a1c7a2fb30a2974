#include "ffmpeg_encode_plan.hpp"

#include <algorithm>
#include <initializer_list>
#include <iterator>

#include "audio-core/text.hpp"
#include "media-io/ffmpeg_encoder.hpp"

namespace lumetra::media {
namespace {

bool is_alac_source(const SourceEncoding& source) {
  return core::equals_ignoring_ascii_case(source.codec, "alac");
}

bool has_bit_depth_of_at_least_24(const SourceEncoding& source) {
  return source.bit_depth.has_value() && *source.bit_depth >= 24;
}

// A file as FFmpeg should open it: the "file:" protocol spelled out, so that neither a leading
// "-" nor a "name:" prefix in the path can change its meaning.
std::string file_url(const std::filesystem::path& absolute_path) {
  return "file:" + absolute_path.native();
}

void append(std::vector<std::string>& args, std::initializer_list<std::string_view> more) {
  for (const std::string_view arg : more) {
    args.emplace_back(arg);
  }
}

void append_codec_args(std::vector<std::string>& args, const EncodeTarget& target,
                       const EncodeAttempt& attempt) {
  const SourceEncoding& source = target.source_encoding;
  const bool deep = has_bit_depth_of_at_least_24(source);
  const std::string_view extension = target.extension;
  if (extension == "flac") {
    if (deep) {
      append(args, {"-c:a", "flac", "-sample_fmt", "s32", "-bits_per_raw_sample", "24"});
    } else {
      append(args, {"-c:a", "flac", "-sample_fmt", "s16"});
    }
  } else if (extension == "aiff" || extension == "aif") {
    const std::uint16_t depth = source.bit_depth.value_or(16);
    const char* codec = source.is_float ? "pcm_f32be"
                        : depth < 24    ? "pcm_s16be"
                        : depth < 32    ? "pcm_s24be"
                                        : "pcm_s32be";
    // FFmpeg's AIFF muxer otherwise keeps tags only in NAME/AUTH/ANNO chunks, which tag
    // readers (TagLib among them) ignore, and drops the cover: the ID3 chunk keeps both.
    append(args, {"-c:a", codec, "-write_id3v2", "1"});
  } else if (extension == "mp3") {
    std::ranges::move(build_mp3_encoder_args(source), std::back_inserter(args));
    if (target.untagged_mp3) {
      append(args, {"-write_xing", "0"});
    }
  } else if (extension == "m4a") {
    if (is_alac_source(source) && deep) {
      append(args, {"-c:a", "alac", "-sample_fmt", "s32p", "-bits_per_raw_sample", "24"});
    } else if (is_alac_source(source)) {
      append(args, {"-c:a", "alac", "-sample_fmt", "s16p"});
    } else {
      std::ranges::move(build_aac_encoder_args(attempt.aac_encoder, source.bitrate_bps),
                        std::back_inserter(args));
    }
    // The edit list counts in the movie's time scale: FFmpeg's default (milliseconds) would cut
    // up to a millisecond off the end; one tick per sample frame keeps the length exact.
    append(args, {"-movflags", "+faststart", "-movie_timescale"});
    args.push_back(std::to_string(target.sample_rate));
  } else if (extension == "aac") {
    std::ranges::move(build_aac_encoder_args(attempt.aac_encoder, source.bitrate_bps),
                      std::back_inserter(args));
    // Raw AAC has no tag block of its own; without a leading ID3v2 tag every tag is lost.
    append(args, {"-write_id3v2", "1"});
  }
}

}  // namespace

bool is_aac_output(std::string_view extension, const SourceEncoding& source) {
  return extension == "aac" || (extension == "m4a" && !is_alac_source(source));
}

std::string aac_encoder_for(std::string_view preferred, std::uint32_t sample_rate,
                            std::uint16_t channels) {
  if (preferred == "aac_mf" && ((sample_rate != 44100 && sample_rate != 48000) || channels >= 3)) {
    return "aac";
  }
  return std::string(preferred);
}

std::vector<EncodeAttempt> plan_encode_attempts(std::string_view extension, bool aac_output,
                                                std::string_view aac_encoder,
                                                bool source_available) {
  const bool convert_cover = source_available && extension != "aac";
  std::vector<EncodeAttempt> attempts;
  const auto add = [&](std::string_view encoder) {
    attempts.push_back({std::string(encoder), "copy"});
    if (convert_cover) {
      attempts.push_back({std::string(encoder), "mjpeg"});
      attempts.push_back({std::string(encoder), std::string(kNoPicture)});
    }
  };
  add(aac_encoder);
  if (aac_output && aac_encoder != "aac") {
    add("aac");
  }
  return attempts;
}

std::vector<std::string> build_encode_attempt_args(const EncodeTarget& target,
                                                   const EncodeAttempt& attempt) {
  std::vector<std::string> args;
  append(args, {"-y", "-hide_banner", "-loglevel", "error", "-f", "f32le", "-ar"});
  args.push_back(std::to_string(target.sample_rate));
  args.emplace_back("-ac");
  args.push_back(std::to_string(target.channels));
  // With a second input FFmpeg reads each input on a thread of its own and sleeps whenever the
  // queue of the raw input is empty; its default 8 packets (1024 frames each) would make it
  // wait on us many times a second. A deep queue lets it take what we wrote in one go.
  args.emplace_back("-thread_queue_size");
  args.push_back(std::to_string(kEncoderInputQueuePackets));
  append(args, {"-protocol_whitelist", "pipe", "-i", "pipe:0"});
  if (target.source) {
    append(args, {"-protocol_whitelist", "file", "-i"});
    args.push_back(file_url(*target.source));
    if (target.extension == "aac") {
      append(args, {"-map", "0:a", "-map_metadata", "1"});
    } else if (attempt.picture_codec == kNoPicture) {
      append(args, {"-map", "0:a", "-dn", "-sn", "-map_metadata", "1"});
    } else {
      append(args, {"-map", "0:a", "-map", "1:v?", "-c:v"});
      args.push_back(attempt.picture_codec);
      append(args, {"-dn", "-sn"});
      if (target.extension == "m4a") {
        append(args, {"-disposition:v:0", "attached_pic"});
      }
      append(args, {"-map_metadata", "1"});
    }
  }
  append_codec_args(args, target, attempt);
  if (target.neutralize_replaygain) {
    append(args, {"-metadata", "REPLAYGAIN_TRACK_GAIN=", "-metadata", "REPLAYGAIN_TRACK_PEAK="});
  }
  if (target.source) {
    // Serato's stored auto-gain is stale once the level changed (FLAC and Ogg comments carry it
    // as SERATO_AUTOGAIN; FFmpeg would copy it into any output).
    append(args, {"-metadata", "SERATO_AUTOGAIN="});
  }
  append(args, {"-protocol_whitelist", "file"});
  args.push_back(file_url(target.output));
  return args;
}

}  // namespace lumetra::media
