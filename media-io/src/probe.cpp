/*
 * Describes an audio file as a core::SourceFile from its file system data, its fingerprint and its
 * opened decoder. The decoder's codec id becomes a name and perhaps a bit depth, and that name
 * then selects how the bitrate is found: by inspection, from the PCM format, or as bytes over
 * duration. Duration and bitrate can stand in for each other in one direction per file: a declared
 * duration feeds the size-based bitrate, and only when none is declared does the bitrate yield an
 * estimated duration.
 */
#include "media-io/probe.hpp"

#include <algorithm>
#include <cmath>

#include "audio-core/clock.hpp"
#include "audio-core/text.hpp"
#include "ffmpeg.hpp"
#include "media-io/inspect.hpp"
#include "posix_file.hpp"

namespace lumetra::media {
namespace {

// The name is more than a label: probe_source_encoding_with_context selects the bitrate rule by
// it. An absent bit_depth sends a "pcm_" name to the size rule instead of the rate × channels ×
// depth product.
struct CodecFacts {
  std::string name;
  std::optional<std::uint16_t> bit_depth;
  bool is_float = false;
};

// The bit depth of lossless codecs: the decoder's when it is plausible, else 16.
std::uint16_t lossless_bit_depth(const AudioStreamDecoder& decoder) {
  const auto bits = decoder.bits_per_sample();
  // The range check comes before the cast, so a negative or oversized value from the decoder
  // cannot wrap into a believable 16-bit depth.
  return bits && *bits >= 1 && *bits <= 64 ? static_cast<std::uint16_t>(*bits) : 16;
}

// Codecs without a bit depth of their own (lossy, companded, ADPCM).
CodecFacts named(const char* name) {
  return {name, std::nullopt, false};
}

CodecFacts pcm(const char* name, std::uint16_t bits, bool is_float = false) {
  return {name, bits, is_float};
}

// The decoder's codec id decides first; the extension matters only for ids the switch does not
// list.
CodecFacts describe_codec(const AudioStreamDecoder& decoder, std::string_view extension) {
  switch (static_cast<AVCodecID>(decoder.codec_type())) {
    // Planar and interleaved PCM variants map alike.
    case AV_CODEC_ID_PCM_S32LE:
    case AV_CODEC_ID_PCM_S32LE_PLANAR:
      return pcm("pcm_s32le", 32);
    case AV_CODEC_ID_PCM_S32BE:
      return pcm("pcm_s32be", 32);
    case AV_CODEC_ID_PCM_S24LE:
    case AV_CODEC_ID_PCM_S24LE_PLANAR:
      return pcm("pcm_s24le", 24);
    case AV_CODEC_ID_PCM_S24BE:
      return pcm("pcm_s24be", 24);
    case AV_CODEC_ID_PCM_S16LE:
    case AV_CODEC_ID_PCM_S16LE_PLANAR:
      return pcm("pcm_s16le", 16);
    case AV_CODEC_ID_PCM_S16BE:
    case AV_CODEC_ID_PCM_S16BE_PLANAR:
      return pcm("pcm_s16be", 16);
    case AV_CODEC_ID_PCM_S8:
    case AV_CODEC_ID_PCM_S8_PLANAR:
      return pcm("pcm_s8", 8);
    case AV_CODEC_ID_PCM_U32LE:
      return pcm("pcm_u32le", 32);
    case AV_CODEC_ID_PCM_U32BE:
      return pcm("pcm_u32be", 32);
    case AV_CODEC_ID_PCM_U24LE:
      return pcm("pcm_u24le", 24);
    case AV_CODEC_ID_PCM_U24BE:
      return pcm("pcm_u24be", 24);
    case AV_CODEC_ID_PCM_U16LE:
      return pcm("pcm_u16le", 16);
    case AV_CODEC_ID_PCM_U16BE:
      return pcm("pcm_u16be", 16);
    case AV_CODEC_ID_PCM_U8:
      return pcm("pcm_u8", 8);
    case AV_CODEC_ID_PCM_F32LE:
      return pcm("pcm_f32le", 32, true);
    case AV_CODEC_ID_PCM_F32BE:
      return pcm("pcm_f32be", 32, true);
    case AV_CODEC_ID_PCM_F64LE:
      return pcm("pcm_f64le", 64, true);
    case AV_CODEC_ID_PCM_F64BE:
      return pcm("pcm_f64be", 64, true);
    case AV_CODEC_ID_PCM_ALAW:
      return named("pcm_alaw");
    case AV_CODEC_ID_PCM_MULAW:
      return named("pcm_mulaw");
    case AV_CODEC_ID_ADPCM_G722:
      return named("adpcm_g722");
    case AV_CODEC_ID_ADPCM_G726:
      return named("adpcm_g726");
    case AV_CODEC_ID_ADPCM_G726LE:
      return named("adpcm_g726le");
    case AV_CODEC_ID_ADPCM_MS:
      return named("adpcm_ms");
    case AV_CODEC_ID_ADPCM_IMA_WAV:
      return named("adpcm_ima_wav");
    case AV_CODEC_ID_ADPCM_IMA_QT:
      return named("adpcm_ima_qt");
    // Layers 1 and 2 share the "mp3" name, so they also go through the MP3 bitrate inspection
    // later.
    case AV_CODEC_ID_MP1:
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP3:
      return named("mp3");
    case AV_CODEC_ID_AAC:
      return named("aac");
    case AV_CODEC_ID_OPUS:
      return named("opus");
    case AV_CODEC_ID_VORBIS:
      return named("vorbis");
    case AV_CODEC_ID_FLAC:
      return {"flac", lossless_bit_depth(decoder)};
    case AV_CODEC_ID_ALAC:
      return {"alac", lossless_bit_depth(decoder)};
    default:
      break;
  }
  // Any other codec is named after the container.
  if (extension == "wav") {
    return {"pcm_s16le", lossless_bit_depth(decoder)};
  }
  if (extension == "aif" || extension == "aiff") {
    return {"pcm_s16be", lossless_bit_depth(decoder)};
  }
  if (extension == "flac") {
    return {"flac", lossless_bit_depth(decoder)};
  }
  if (extension == "mp3") {
    return named("mp3");
  }
  if (extension == "m4a" || extension == "aac") {
    return named("aac");
  }
  // An "mp4" extension has no branch above, so an unlisted codec in such a file is "unknown" here,
  // yet the extension still selects the mdat rule for its bitrate.
  return named("unknown");
}

// Bits per second from a byte count over a duration, rounded half away from zero; absent
// when either is zero.
std::optional<std::uint64_t> bitrate_from_size(std::uint64_t bytes, double duration_seconds) {
  // Written as !(x > 0) rather than x <= 0 so that a NaN duration is rejected too.
  if (bytes == 0 || !(duration_seconds > 0.0)) {
    return std::nullopt;
  }
  // For example, 1000 bytes over 3 s is 8000 / 3 = 2666.67, stored as 2667.
  return static_cast<std::uint64_t>(
      std::llround(static_cast<double>(bytes) * 8.0 / duration_seconds));
}

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
  // of throwing.
  return text.substr(0, prefix.size()) == prefix;
}

// Seconds the container declares: total_frames in the track's time base, else over the
// sample rate.
std::optional<double> declared_duration(const AudioStreamDecoder& decoder) {
  const auto frames = decoder.total_frames();
  // A declared count of zero is still a declaration: it gives 0.0, not an absent value, and
  // probe_file then keeps 0.0 instead of estimating.
  if (!frames) {
    return std::nullopt;
  }
  const auto base = decoder.time_base();
  // A zero on either side would give a zero length or a division by zero, so such a base counts as
  // missing. With 441000 frames and a base of 1/44100 the result is 10 s.
  if (base && base->first != 0 && base->second != 0) {
    return static_cast<double>(*frames) * base->first / base->second;
  }
  if (decoder.sample_rate() != 0) {
    return static_cast<double>(*frames) / decoder.sample_rate();
  }
  return std::nullopt;
}

}  // namespace

// Lower-cased extension without its dot, so "Track.WAV" gives "wav". No extension, a lone trailing
// dot or invalid UTF-8 gives "unknown".
std::string container_of(const std::filesystem::path& path) {
  const std::string extension = path.extension().native();
  if (extension.size() <= 1 || !core::is_valid_utf8(extension)) {
    return "unknown";
  }
  return core::ascii_lower(std::string_view(extension).substr(1));
}

// Takes size and duration from the caller so that they need not be determined again. Zero for
// either one means unknown and leaves the size rule without a result. The order of the branches
// matters: PCM inside an .m4a file matches the "pcm_" test first and so gets its exact product,
// not the mdat rule.
SourceEncoding probe_source_encoding_with_context(const std::filesystem::path& path,
                                                  const AudioStreamDecoder& decoder,
                                                  std::string_view extension,
                                                  std::uint64_t file_size,
                                                  double duration_seconds) {
  CodecFacts facts = describe_codec(decoder, extension);
  SourceEncoding encoding;
  encoding.bit_depth = facts.bit_depth;
  encoding.is_float = facts.is_float;
  // A reference into `facts`, which is why the name is moved out only after the last comparison
  // below.
  const std::string& name = facts.name;

  const auto size_rule = [&] { return bitrate_from_size(file_size, duration_seconds); };
  if (name == "mp3") {
    // Only a successful inspection sets is_vbr; the size rule cannot tell constant from variable
    // bitrate.
    if (const auto inspected = inspect_mp3_bitrate(path)) {
      encoding.bitrate_bps = inspected->first;
      encoding.is_vbr = inspected->second;
    } else {
      encoding.bitrate_bps = size_rule();
    }
  } else if (starts_with(name, "pcm_") && encoding.bit_depth) {
    // The first factor is widened so that the product is computed in 64 bits: 44100 × 2 × 16 gives
    // 1,411,200 bits per second.
    const std::uint64_t product =
        std::uint64_t{decoder.sample_rate()} * decoder.channels() * *encoding.bit_depth;
    // An unknown rate or channel count leaves the bitrate absent rather than reporting zero.
    if (product != 0) {
      encoding.bitrate_bps = product;
    }
  } else if (starts_with(name, "pcm_")) {
    // Reached by A-law and mu-law, whose names start with "pcm_" but carry no bit depth.
    encoding.bitrate_bps = size_rule();
  } else if (extension == "m4a" || extension == "mp4" || name == "aac" || name == "alac") {
    // Prefers the mdat byte count, so that other boxes of the file do not inflate the bitrate; the
    // whole file size is used when that count is not available.
    encoding.bitrate_bps =
        bitrate_from_size(read_mp4_mdat_bytes(path).value_or(file_size), duration_seconds);
  } else if (name == "flac") {
    encoding.bitrate_bps = bitrate_from_size(flac_audio_size(path, file_size), duration_seconds);
  } else {
    encoding.bitrate_bps = size_rule();
  }
  encoding.codec = std::move(facts.name);
  return encoding;
}

// Variant for a caller that already holds a decoder. A failed size lookup or an undeclared
// duration is no error here: it becomes zero, which only disables the size rule.
SourceEncoding probe_source_encoding_with_decoder(const std::filesystem::path& path,
                                                  const AudioStreamDecoder& decoder) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  return probe_source_encoding_with_context(path, decoder, container_of(path),
                                            error ? 0 : static_cast<std::uint64_t>(size),
                                            declared_duration(decoder).value_or(0.0));
}

// Steps run one after the other and the first failure is returned, with the decoder opened last. A
// known fingerprint is taken as given, which spares computing it from the file.
std::expected<core::SourceFile, MediaIoError> probe_file(
    const std::filesystem::path& path, std::optional<std::string_view> known_fingerprint) {
  // Only a regular file is probed: a FIFO, a device or a folder fails at once with its kind.
  if (const auto checked = posix::open_regular_file(path); !checked) {
    return std::unexpected(MediaIoError::io(checked.error()));
  }
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) {
    return std::unexpected(MediaIoError::io(error));
  }
  const auto modified = std::filesystem::last_write_time(path, error);
  if (error) {
    return std::unexpected(MediaIoError::io(error));
  }
  auto fingerprint = known_fingerprint
                         ? std::expected<std::string, std::error_code>(*known_fingerprint)
                         : compute_file_fingerprint(path);
  if (!fingerprint) {
    return std::unexpected(MediaIoError::io(fingerprint.error()));
  }
  const std::filesystem::path name = path.filename();
  auto decoder = AudioStreamDecoder::open(path);
  if (!decoder) {
    return std::unexpected(decoder.error());
  }

  core::SourceFile source;
  source.file_size_bytes = static_cast<std::uint64_t>(size);
  source.container = container_of(path);
  const std::optional<double> duration = declared_duration(*decoder);
  // Passing 0.0 for an undeclared duration keeps the size rule from producing a bitrate, so the
  // estimate below cannot rest on a made-up duration.
  const SourceEncoding encoding = probe_source_encoding_with_context(
      path, *decoder, source.container, source.file_size_bytes, duration.value_or(0.0));

  if (duration) {
    source.duration_seconds = *duration;
  } else if (encoding.bitrate_bps.value_or(0) != 0) {
    // Counts the whole file, headers and tags included: 1,000,000 bytes at 128,000 bits per second
    // is 62.5 s.
    source.duration_seconds = static_cast<double>(source.file_size_bytes) * 8.0 /
                              static_cast<double>(*encoding.bitrate_bps);
  } else if (decoder->sample_rate() != 0 && decoder->channels() != 0) {
    // Last resort, treating the file as uncompressed. Depth is cut to whole bytes with a minimum
    // of one, and two bytes are assumed when it is unknown; stereo at 44100 Hz and 24 bits divides
    // by 44100 × 2 × 3 = 264,600.
    const double bytes_per_sample = encoding.bit_depth ? std::max(*encoding.bit_depth / 8, 1) : 2;
    source.duration_seconds =
        static_cast<double>(source.file_size_bytes) /
        (static_cast<double>(decoder->sample_rate()) * decoder->channels() * bytes_per_sample);
  }

  // Must run before the fingerprint is moved into the result below. Files whose fingerprints share
  // their first 12 characters get the same id.
  source.id = "file_" + fingerprint->substr(0, 12);
  source.path = path;
  source.file_name = name.empty() ? "unknown" : core::path_lossy(name);
  source.modified_timestamp_utc = core::unix_seconds(modified);
  source.fingerprint = std::move(*fingerprint);
  source.codec = encoding.codec;
  source.bit_depth = encoding.bit_depth;
  source.bitrate_bps = encoding.bitrate_bps;
  source.sample_rate = decoder->sample_rate();
  source.channels = decoder->channels();
  return source;
}

}  // namespace lumetra::media
