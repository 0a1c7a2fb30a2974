#include "media-io/decoder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "audio-core/diagnostics.hpp"
#include "audio-core/regular_file.hpp"
#include "audio-core/text.hpp"
#include "ffmpeg.hpp"
#include "media-io/inspect.hpp"
#include "sample_convert.hpp"

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/log.h>
}

namespace lumetra::media {
namespace {

using namespace ffmpeg;

constexpr int kIoBufferBytes = 64 * 1024;

// Demuxers we let read a file, as FFmpeg names them. A probed format's name is a comma-separated
// list of aliases ("mov,mp4,m4a,3gp,3g2,mj2"); any alias on this list admits it. Everything
// else is refused before its reader runs, above all the playlist and concat formats (hls,
// dash, concat, …) whose purpose is to open further files or URLs.
constexpr std::string_view kAllowedFormats[] = {"wav", "w64", "aiff", "caf", "flac",
                                                "mp3", "aac", "mov",  "ogg", "matroska"};
constexpr const char* kFormatWhitelist = "wav,w64,aiff,caf,flac,mp3,aac,mov,ogg,matroska";

// Decoders of the codecs we read, by FFmpeg decoder name. Decoders are where hostile bytes do
// the most harm, so the rest stay unused even when a container carries them.
constexpr const char* kCodecWhitelist =
    "pcm_s8,pcm_s8_planar,pcm_u8,pcm_s16le,pcm_s16be,pcm_s16le_planar,pcm_s16be_planar,"
    "pcm_u16le,pcm_u16be,pcm_s24le,pcm_s24be,pcm_s24le_planar,pcm_u24le,pcm_u24be,"
    "pcm_s32le,pcm_s32be,pcm_s32le_planar,pcm_u32le,pcm_u32be,pcm_s64le,pcm_s64be,"
    "pcm_f16le,pcm_f24le,pcm_f32le,pcm_f32be,pcm_f64le,pcm_f64be,pcm_alaw,pcm_mulaw,"
    "g722,g726,g726le,adpcm_ms,adpcm_ima_wav,adpcm_ima_qt,"
    "flac,alac,aac,aac_fixed,aac_latm,mp1,mp1float,mp2,mp2float,mp3,mp3float,"
    "vorbis,libvorbis,opus,libopus";

bool is_allowed_format(std::string_view names) {
  while (!names.empty()) {
    const std::size_t comma = names.find(',');
    const std::string_view name = names.substr(0, comma);
    for (const std::string_view allowed : kAllowedFormats) {
      if (name == allowed) {
        return true;
      }
    }
    names = comma == std::string_view::npos ? std::string_view{} : names.substr(comma + 1);
  }
  return false;
}

bool is_allowed_decoder(const AVCodec& codec) {
  return av_match_list(codec.name, kCodecWhitelist, ',') > 0;
}

// FFmpeg logs to standard error by default; our only diagnostics there are our own lines.
void silence_library_log() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// The source file, read only through FFmpeg's AVIOContext callbacks below.
class SourceFile {
 public:
  explicit SourceFile(int fd) : fd_(fd) {}
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;
  ~SourceFile() { ::close(fd_); }

  int read(std::uint8_t* buffer, int size) {
    for (;;) {
      const ssize_t count = ::read(fd_, buffer, static_cast<std::size_t>(size));
      if (count > 0) {
        return static_cast<int>(count);
      }
      if (count == 0) {
        return AVERROR_EOF;
      }
      if (errno != EINTR) {
        return AVERROR(errno);
      }
    }
  }

  std::int64_t seek(std::int64_t offset, int whence) {
    if ((whence & AVSEEK_SIZE) != 0) {
      struct stat status {};
      return ::fstat(fd_, &status) == 0 ? status.st_size : AVERROR(errno);
    }
    const off_t position = ::lseek(fd_, offset, whence & ~AVSEEK_FORCE);
    return position < 0 ? AVERROR(errno) : position;
  }

 private:
  int fd_;
};

int read_callback(void* opaque, std::uint8_t* buffer, int size) {
  return static_cast<SourceFile*>(opaque)->read(buffer, size);
}

std::int64_t seek_callback(void* opaque, std::int64_t offset, int whence) {
  return static_cast<SourceFile*>(opaque)->seek(offset, whence);
}

// Installed as the demuxer's io_open: every nested open (playlist entries, MOV external data
// references, …) is refused.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

// The name FFmpeg probes with: the extension as written is the only hint; the path itself
// never reaches the library.
std::string format_hint(const std::filesystem::path& path) {
  const std::string extension = path.extension().native();
  if (extension.size() <= 1 || !core::is_valid_utf8(extension)) {
    return {};
  }
  return "input" + extension;
}

MediaIoError probe_failed(const std::string& text) {
  return MediaIoError::unsupported("Probe failed: " + text);
}

std::optional<std::uint32_t> positive(int value) {
  return value > 0 ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(value)) : std::nullopt;
}

// The first track, in the container's order, that carries audio of a known codec.
const AVStream* first_audio_track(const AVFormatContext& container) {
  for (unsigned i = 0; i < container.nb_streams; ++i) {
    const AVCodecParameters& parameters = *container.streams[i]->codecpar;
    if (parameters.codec_type == AVMEDIA_TYPE_AUDIO && parameters.codec_id != AV_CODEC_ID_NONE) {
      return container.streams[i];
    }
  }
  return nullptr;
}

bool is_mp4_family(std::string_view names) {
  return names.starts_with("mov,");
}

// The length iTunes states in its "iTunSMPB" item (" 00000000 priming padding length …" in
// hexadecimal), when the file has one that makes sense.
std::optional<std::uint64_t> itunes_gapless_frames(const AVFormatContext& container) {
  const AVDictionaryEntry* entry = av_dict_get(container.metadata, "iTunSMPB", nullptr, 0);
  if (entry == nullptr || entry->value == nullptr) {
    return std::nullopt;
  }
  unsigned priming = 0;
  unsigned padding = 0;
  unsigned long long frames = 0;
  if (std::sscanf(entry->value, " %*x %x %x %llx", &priming, &padding, &frames) != 3 ||
      frames == 0) {
    return std::nullopt;
  }
  return frames;
}

bool is_complete_pcm(const AVCodecParameters& parameters) {
  // FFmpeg numbers the PCM codecs from the first audio id up to the first ADPCM one.
  return parameters.codec_id >= AV_CODEC_ID_FIRST_AUDIO &&
         parameters.codec_id < AV_CODEC_ID_ADPCM_IMA_QT && parameters.sample_rate > 0 &&
         parameters.ch_layout.nb_channels > 0;
}

// The bit depth byte of an ALAC magic cookie (ALACSpecificConfig). FFmpeg keeps the cookie
// behind a 12-byte "alac" atom header when it comes from MP4 or CAF.
std::optional<std::uint32_t> alac_cookie_bit_depth(const AVCodecParameters& parameters) {
  const std::uint8_t* data = parameters.extradata;
  int size = parameters.extradata_size;
  if (data == nullptr) {
    return std::nullopt;
  }
  if (size >= 12 && std::memcmp(data + 4, "alac", 4) == 0) {
    data += 12;
    size -= 12;
  }
  if (size > 5 && data[5] >= 8 && data[5] <= 32) {
    return data[5];
  }
  return std::nullopt;
}

}  // namespace

struct AudioStreamDecoder::Stream {
  // Declaration order is teardown order reversed: the codec and demuxer go before the I/O
  // context they read through, which goes before the file.
  std::unique_ptr<SourceFile> file;
  IoContextPtr io;
  FormatContextPtr format;
  CodecContextPtr codec;
  PacketPtr packet{av_packet_alloc()};
  FramePtr frame{av_frame_alloc()};
  int stream_index = 0;
  // Skip accounting, in sample frames. `expected_start` is where the next decoded audio should
  // begin (absent until timestamps are known); `pending_*` describe corrupt packets skipped
  // since the last decoded audio, whose gap is not measured yet.
  SkippedAudio skipped;
  std::optional<std::int64_t> expected_start;
  std::uint64_t pending_packets = 0;
  std::uint64_t pending_frames = 0;
  // Whether every pending packet's frames came from the codec's fixed frame size (exact), not
  // from a packet duration rounded to the time base.
  bool pending_exact = true;
  std::int64_t last_packet_frames = 0;
  bool last_packet_exact = false;
  // A packet (or the end-of-stream flush) was sent and its frames are not all received yet.
  bool receiving = false;
  bool flushed = false;
  // Frames delivered so far (for a restarted decoder, its stream position), and before the
  // chunk returned last.
  std::uint64_t delivered = 0;
  std::uint64_t chunk_first = 0;
  // Stretch decoding: the number of the track's next packet, where a restarted decoder's
  // stretch ends, and whether a restarted decoder has delivered audio (its position is known).
  std::size_t next_packet = 0;
  std::optional<std::size_t> end_packet;
  bool restarted = false;
  bool positioned = false;
};

namespace {

MediaIoError stretch_error(const std::string& text) {
  return MediaIoError::decode("Stretch decoding: " + text);
}

}  // namespace

AudioStreamDecoder::AudioStreamDecoder(std::unique_ptr<Stream> stream, Facts facts)
    : stream_(std::move(stream)), facts_(facts) {}
AudioStreamDecoder::AudioStreamDecoder(AudioStreamDecoder&&) noexcept = default;
AudioStreamDecoder& AudioStreamDecoder::operator=(AudioStreamDecoder&&) noexcept = default;
AudioStreamDecoder::~AudioStreamDecoder() = default;

std::expected<AudioStreamDecoder, MediaIoError> AudioStreamDecoder::open(
    const std::filesystem::path& path) {
  silence_library_log();
  // A FIFO, a device or a folder fails here at once instead of blocking or never ending.
  const auto fd = core::open_regular_file(path);
  if (!fd) {
    return std::unexpected(MediaIoError::io(fd.error()));
  }
  auto stream = std::make_unique<Stream>();
  stream->file = std::make_unique<SourceFile>(*fd);
  if (!stream->packet || !stream->frame) {
    return std::unexpected(probe_failed(error_text(AVERROR(ENOMEM))));
  }

  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferBytes));
  if (buffer == nullptr) {
    return std::unexpected(probe_failed(error_text(AVERROR(ENOMEM))));
  }
  stream->io.reset(avio_alloc_context(buffer, kIoBufferBytes, 0, stream->file.get(), read_callback,
                                      nullptr, seek_callback));
  if (!stream->io) {
    av_free(buffer);
    return std::unexpected(probe_failed(error_text(AVERROR(ENOMEM))));
  }

  // Probe ourselves so that a format outside the list is refused before its reader runs.
  const std::string hint = format_hint(path);
  const AVInputFormat* format = nullptr;
  const int score = av_probe_input_buffer2(stream->io.get(), &format, hint.c_str(), nullptr, 0, 0);
  if (score < 0) {
    return std::unexpected(probe_failed(error_text(score)));
  }
  if (!is_allowed_format(format->name)) {
    return std::unexpected(
        probe_failed(std::string("container format ") + format->name + " is not supported"));
  }
  // At or below this score FFmpeg itself calls the detection a guess (it matched little more
  // than the extension); a guess is not enough to hand the bytes to a reader.
  if (score <= AVPROBE_SCORE_RETRY) {
    return std::unexpected(probe_failed(error_text(AVERROR_INVALIDDATA)));
  }

  AVFormatContext* raw_format = avformat_alloc_context();
  if (raw_format == nullptr) {
    return std::unexpected(probe_failed(error_text(AVERROR(ENOMEM))));
  }
  raw_format->pb = stream->io.get();
  raw_format->io_open = refuse_nested_open;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "format_whitelist", kFormatWhitelist, 0);
  av_dict_set(&options, "codec_whitelist", kCodecWhitelist, 0);
  av_dict_set(&options, "protocol_whitelist", "none", 0);
  // Gapless decoding, as a player plays the file: the MP4 edit list is applied (the encoder's
  // priming is left out) and the decoder drops what a LAME/Info tag declares as delay and
  // padding (see below).
  // On failure FFmpeg frees the context itself.
  const int opened = avformat_open_input(&raw_format, hint.c_str(), format, &options);
  av_dict_free(&options);
  if (opened < 0) {
    return std::unexpected(probe_failed(error_text(opened)));
  }
  stream->format.reset(raw_format);
  AVFormatContext& container = *stream->format;

  // A PCM track's header already says all there is to know; every other codec is analysed by
  // reading and decoding its first packets (an MP3 or ADTS stream states its rate only in its
  // frames, AAC with SBR decodes at twice the declared rate). Skipping the analysis for PCM
  // saves most of the cost of opening a WAV or AIFF file.
  const AVStream* track = first_audio_track(container);
  if (track == nullptr || !is_complete_pcm(*track->codecpar)) {
    const int analysed = avformat_find_stream_info(&container, nullptr);
    if (analysed < 0) {
      return std::unexpected(probe_failed(error_text(analysed)));
    }
    track = first_audio_track(container);
  }
  for (unsigned i = 0; i < container.nb_streams; ++i) {
    if (container.streams[i] != track) {
      container.streams[i]->discard = AVDISCARD_ALL;
    }
  }
  if (track == nullptr) {
    return std::unexpected(MediaIoError::unsupported("No valid audio track found"));
  }
  const AVCodecParameters& parameters = *track->codecpar;
  stream->stream_index = track->index;

  Facts facts;
  facts.track_id = static_cast<std::uint32_t>(track->index);
  facts.codec_type = static_cast<std::uint32_t>(parameters.codec_id);
  facts.sample_rate = positive(parameters.sample_rate).value_or(44100);
  facts.channels = parameters.ch_layout.nb_channels > 0
                       ? static_cast<std::uint16_t>(parameters.ch_layout.nb_channels)
                       : 2;
  const AVRational frame_base{1, static_cast<int>(facts.sample_rate)};
  if (track->duration != AV_NOPTS_VALUE && track->duration > 0) {
    facts.total_frames =
        static_cast<std::uint64_t>(av_rescale_q(track->duration, track->time_base, frame_base));
  } else if (container.duration != AV_NOPTS_VALUE && container.duration > 0) {
    facts.total_frames =
        static_cast<std::uint64_t>(av_rescale_q(container.duration, AV_TIME_BASE_Q, frame_base));
  }
  facts.time_base = std::pair<std::uint32_t, std::uint32_t>{1, facts.sample_rate};
  facts.length_declared = facts.total_frames.has_value() &&
                          container.duration_estimation_method != AVFMT_DURATION_FROM_BITRATE;
  // An MP3's frame count includes the delay and padding its LAME tag declares, which FFmpeg
  // leaves out.
  if (parameters.codec_id == AV_CODEC_ID_MP3 && facts.total_frames) {
    if (const auto tag = read_mp3_gapless_tag(path)) {
      const std::uint64_t trimmed = std::uint64_t{tag->delay} + tag->padding;
      facts.total_frames = *facts.total_frames > trimmed ? *facts.total_frames - trimmed : 0;
    }
  }
  // FFmpeg leaves out an MP4 track's priming but still delivers the whole last AAC frame; the
  // padding after the edit's end (or iTunSMPB's length) is cut here.
  if (parameters.codec_id == AV_CODEC_ID_AAC && is_mp4_family(container.iformat->name)) {
    facts.playable_frames = itunes_gapless_frames(container);
    if (!facts.playable_frames && facts.length_declared) {
      facts.playable_frames = facts.total_frames;
    }
    if (facts.playable_frames) {
      facts.total_frames = facts.playable_frames;
    }
  }

  const AVCodec* codec = avcodec_find_decoder(parameters.codec_id);
  if (codec == nullptr || !is_allowed_decoder(*codec)) {
    return std::unexpected(MediaIoError::decode("Failed to initialize decoder: " +
                                                error_text(AVERROR_DECODER_NOT_FOUND)));
  }
  stream->codec.reset(avcodec_alloc_context3(codec));
  if (!stream->codec) {
    return std::unexpected(
        MediaIoError::decode("Failed to initialize decoder: " + error_text(AVERROR(ENOMEM))));
  }
  AVCodecContext& decoder = *stream->codec;
  int status = avcodec_parameters_to_context(&decoder, &parameters);
  if (status >= 0) {
    decoder.pkt_timebase = track->time_base;
    AVDictionary* codec_options = nullptr;
    av_dict_set(&codec_options, "codec_whitelist", kCodecWhitelist, 0);
    status = avcodec_open2(&decoder, codec, &codec_options);
    av_dict_free(&codec_options);
  }
  if (status < 0) {
    return std::unexpected(
        MediaIoError::decode("Failed to initialize decoder: " + error_text(status)));
  }

  // Bit depth, first found wins.
  facts.bits_per_sample = positive(parameters.bits_per_raw_sample);
  if (!facts.bits_per_sample) {
    facts.bits_per_sample = positive(parameters.bits_per_coded_sample);
  }
  if (!facts.bits_per_sample && parameters.codec_id == AV_CODEC_ID_ALAC) {
    facts.bits_per_sample = alac_cookie_bit_depth(parameters);
  }
  if (!facts.bits_per_sample) {
    facts.bits_per_sample = positive(decoder.bits_per_raw_sample);
  }
  if (!facts.bits_per_sample) {
    facts.bits_per_sample = positive(decoder.bits_per_coded_sample);
  }

  return AudioStreamDecoder(std::move(stream), facts);
}

std::string skipped_audio_warning(const SkippedAudio& skipped, std::uint32_t sample_rate) {
  const double milliseconds =
      sample_rate == 0 ? 0.0 : static_cast<double>(skipped.frames) * 1000.0 / sample_rate;
  return "Source audio damaged: " + std::to_string(std::llround(milliseconds)) + " ms skipped in " +
         std::to_string(skipped.packets) + " packets";
}

bool AudioStreamDecoder::is_mpeg_layer3() const {
  return facts_.codec_type == static_cast<std::uint32_t>(AV_CODEC_ID_MP3);
}

SkippedAudio AudioStreamDecoder::skipped() const {
  const Stream& s = *stream_;
  return {.packets = s.skipped.packets + s.pending_packets,
          .frames = s.skipped.frames + s.pending_frames};
}

std::expected<bool, MediaIoError> AudioStreamDecoder::next_chunk(std::vector<float>& samples) {
  Stream& s = *stream_;
  AVCodecContext& decoder = *s.codec;
  const AVRational frame_base{1, static_cast<int>(facts_.sample_rate)};
  const AVRational packet_base = s.format->streams[s.stream_index]->time_base;
  const auto corrupt = [&](int error) -> std::optional<MediaIoError> {
    const std::string text = error_text(error);
    if (strict) {
      return MediaIoError::decode("Incomplete audio: " + text);
    }
    if (s.restarted) {
      return stretch_error(text);
    }
    core::write_diagnostic("Warning: decode error: " + text);
    ++s.pending_packets;
    s.pending_frames += static_cast<std::uint64_t>(std::max<std::int64_t>(s.last_packet_frames, 0));
    s.pending_exact = s.pending_exact && s.last_packet_exact;
    return std::nullopt;
  };
  // Decoded audio starting at `start` closes the gap left by skipped packets: the gap, when
  // the timestamps show one, is what they held. A time base coarser than a sample (Matroska
  // counts milliseconds) only places the gap to within one tick; a codec's fixed frame sizes
  // that agree with it that closely are the exact figure.
  const auto decoded_at = [&](std::optional<std::int64_t> start, std::int64_t frames) {
    if (s.pending_packets > 0) {
      std::uint64_t lost = s.pending_frames;
      if (start && s.expected_start && *start > *s.expected_start) {
        const auto gap = static_cast<std::uint64_t>(*start - *s.expected_start);
        const std::uint64_t tick = static_cast<std::uint64_t>(
            std::max<std::int64_t>(av_rescale_q(1, packet_base, frame_base), 1));
        const std::uint64_t difference =
            gap > s.pending_frames ? gap - s.pending_frames : s.pending_frames - gap;
        if (!s.pending_exact || s.pending_frames == 0 || difference > tick) {
          lost = gap;
        }
      }
      s.skipped.packets += s.pending_packets;
      s.skipped.frames += lost;
      s.pending_packets = 0;
      s.pending_frames = 0;
      s.pending_exact = true;
    }
    if (start) {
      s.expected_start = *start + frames;
    } else if (s.expected_start) {
      *s.expected_start += frames;
    }
  };

  for (;;) {
    if (s.receiving) {
      const int received = avcodec_receive_frame(&decoder, s.frame.get());
      if (received == 0) {
        const AVFrame& frame = *s.frame;
        const std::int64_t timestamp = frame.best_effort_timestamp;
        const std::optional<std::int64_t> start =
            timestamp == AV_NOPTS_VALUE
                ? std::nullopt
                : std::optional(av_rescale_q(timestamp, packet_base, frame_base));
        decoded_at(start, frame.nb_samples);
        if (s.restarted) {
          if (!start || *start < 0 ||
              (s.positioned && static_cast<std::uint64_t>(*start) != s.delivered)) {
            av_frame_unref(s.frame.get());
            return std::unexpected(stretch_error("the audio does not follow on"));
          }
          if (!s.positioned) {
            s.delivered = static_cast<std::uint64_t>(*start);
            s.positioned = true;
          }
        }
        int channels = frame.ch_layout.nb_channels;
        if (channels <= 0) {
          channels =
              decoder.ch_layout.nb_channels > 0 ? decoder.ch_layout.nb_channels : facts_.channels;
        }
        const bool converted = interleave_to_float(frame, channels, samples);
        const int format = frame.format;
        av_frame_unref(s.frame.get());
        if (!converted) {
          const char* name = av_get_sample_fmt_name(static_cast<AVSampleFormat>(format));
          return std::unexpected(
              MediaIoError::decode(std::string("Decoder error: unsupported sample format ") +
                                   (name != nullptr ? name : "unknown")));
        }
        s.chunk_first = s.delivered;
        const std::uint64_t frames =
            channels > 0 ? samples.size() / static_cast<std::size_t>(channels) : 0;
        if (facts_.playable_frames) {
          const std::uint64_t left =
              *facts_.playable_frames - std::min(s.delivered, *facts_.playable_frames);
          if (frames > left) {
            samples.resize(static_cast<std::size_t>(left) * static_cast<std::size_t>(channels));
          }
          s.delivered += std::min(frames, left);
          if (samples.empty() && left == 0) {
            return false;
          }
        } else {
          s.delivered += frames;
        }
        if (samples.empty()) {
          continue;
        }
        return true;
      }
      if (received == AVERROR_EOF) {
        // Skipped packets at the very end: the declared length, when there is one, tells what
        // they held.
        if (s.pending_packets > 0 && s.expected_start && facts_.length_declared) {
          const auto declared = static_cast<std::int64_t>(*facts_.total_frames);
          if (declared > *s.expected_start) {
            s.pending_frames = std::max(s.pending_frames,
                                        static_cast<std::uint64_t>(declared - *s.expected_start));
          }
        }
        samples.clear();
        return false;
      }
      if (received == AVERROR(EAGAIN)) {
        s.receiving = false;
      } else if (received == AVERROR_INVALIDDATA) {
        if (auto error = corrupt(received)) {
          return std::unexpected(*error);
        }
        continue;  // the next receive asks for more input or yields the next frame
      } else {
        return std::unexpected(MediaIoError::decode("Decoder error: " + error_text(received)));
      }
    }

    const int read = av_read_frame(s.format.get(), s.packet.get());
    if (read == AVERROR_EOF) {
      // The normal end: drain what the decoder still holds.
      s.flushed = true;
      s.receiving = true;
      const int flushed = avcodec_send_packet(&decoder, nullptr);
      if (flushed < 0 && flushed != AVERROR_EOF) {
        return std::unexpected(MediaIoError::decode("Decoder error: " + error_text(flushed)));
      }
      continue;
    }
    if (read < 0) {
      return std::unexpected(MediaIoError::decode("Packet read error: " + error_text(read)));
    }
    if (s.packet->stream_index != s.stream_index) {
      av_packet_unref(s.packet.get());
      continue;
    }
    if (s.restarted) {
      if (s.end_packet && s.next_packet >= *s.end_packet) {
        av_packet_unref(s.packet.get());
        samples.clear();
        return false;
      }
      const AVIndexEntry* entry = avformat_index_get_entry(s.format->streams[s.stream_index],
                                                           static_cast<int>(s.next_packet));
      if (entry == nullptr || entry->pos != s.packet->pos) {
        av_packet_unref(s.packet.get());
        return std::unexpected(stretch_error("a packet is not where the index has it"));
      }
    }
    ++s.next_packet;
    // A codec's fixed frame size is exact; a packet's duration may be rounded to its time base.
    s.last_packet_exact = decoder.frame_size > 0;
    s.last_packet_frames = decoder.frame_size > 0 ? decoder.frame_size
                           : s.packet->duration > 0
                               ? av_rescale_q(s.packet->duration, packet_base, frame_base)
                               : 0;
    const int sent = avcodec_send_packet(&decoder, s.packet.get());
    av_packet_unref(s.packet.get());
    if (sent == 0) {
      s.receiving = true;
    } else if (sent == AVERROR_INVALIDDATA) {
      if (auto error = corrupt(sent)) {
        return std::unexpected(*error);
      }
    } else {
      return std::unexpected(MediaIoError::decode("Decoder error: " + error_text(sent)));
    }
  }
}

std::optional<std::size_t> AudioStreamDecoder::indexed_packets() const {
  const Stream& s = *stream_;
  const AVStream* track = s.format->streams[s.stream_index];
  // Only a container that indexes every packet from its headers (an MP4 sample table) numbers
  // them as reading them does.
  if (!is_mp4_family(s.format->iformat->name)) {
    return std::nullopt;
  }
  const int count = avformat_index_get_entries_count(track);
  if (count <= 0) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(count);
}

std::size_t AudioStreamDecoder::packets_read() const {
  return stream_->next_packet;
}

std::optional<std::size_t> AudioStreamDecoder::packet_at(std::uint64_t offset) const {
  const std::optional<std::size_t> packets = indexed_packets();
  if (!packets) {
    return std::nullopt;
  }
  // A track's packets lie in the file in their order.
  AVStream* track = stream_->format->streams[stream_->stream_index];
  std::size_t low = 0;
  std::size_t high = *packets;
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    const AVIndexEntry* entry = avformat_index_get_entry(track, static_cast<int>(middle));
    if (entry == nullptr) {
      return std::nullopt;
    }
    if (static_cast<std::uint64_t>(entry->pos) < offset) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  const AVIndexEntry* found =
      low < *packets ? avformat_index_get_entry(track, static_cast<int>(low)) : nullptr;
  if (found == nullptr || static_cast<std::uint64_t>(found->pos) != offset) {
    return std::nullopt;
  }
  return low;
}

std::uint64_t AudioStreamDecoder::chunk_first_frame() const {
  return stream_->chunk_first;
}

std::expected<void, MediaIoError> AudioStreamDecoder::restart_at_packet(
    std::size_t first, std::optional<std::size_t> end, std::span<const std::size_t> replay) {
  Stream& s = *stream_;
  AVStream* track = s.format->streams[s.stream_index];
  const std::optional<std::size_t> packets = indexed_packets();
  if (!packets || first == 0 || first >= *packets || (end && *end <= first)) {
    return std::unexpected(stretch_error("no such packet"));
  }
  for (std::size_t i = 0; i < replay.size(); ++i) {
    if (replay[i] + 1 >= first || (i > 0 && replay[i] <= replay[i - 1])) {
      return std::unexpected(stretch_error("no such packet"));
    }
  }
  AVCodecContext& decoder = *s.codec;
  s.restarted = true;
  s.positioned = false;
  s.receiving = false;
  s.flushed = false;
  s.end_packet = end;
  s.expected_start.reset();
  // Decodes packet `index` and drops its audio; what would have the decoder trim or drop audio
  // goes first (a replayed first packet's priming must not be cut from the audio after it).
  const auto decode_and_drop = [&](std::size_t index) -> std::expected<void, MediaIoError> {
    const AVIndexEntry* entry = avformat_index_get_entry(track, static_cast<int>(index));
    if (entry == nullptr) {
      return std::unexpected(stretch_error("no such packet"));
    }
    if (index != s.next_packet) {
      const int sought =
          av_seek_frame(s.format.get(), s.stream_index, entry->timestamp, AVSEEK_FLAG_BACKWARD);
      if (sought < 0) {
        return std::unexpected(stretch_error(error_text(sought)));
      }
    }
    for (;;) {
      const int read = av_read_frame(s.format.get(), s.packet.get());
      if (read < 0) {
        return std::unexpected(stretch_error(error_text(read)));
      }
      if (s.packet->stream_index == s.stream_index) {
        break;
      }
      av_packet_unref(s.packet.get());
    }
    if (s.packet->pos != entry->pos) {
      av_packet_unref(s.packet.get());
      return std::unexpected(stretch_error("a packet is not where the index has it"));
    }
    s.next_packet = index + 1;
    av_packet_shrink_side_data(s.packet.get(), AV_PKT_DATA_SKIP_SAMPLES, 0);
    s.packet->flags &= ~AV_PKT_FLAG_DISCARD;
    const int sent = avcodec_send_packet(&decoder, s.packet.get());
    av_packet_unref(s.packet.get());
    if (sent < 0) {
      return std::unexpected(stretch_error(error_text(sent)));
    }
    for (;;) {
      const int received = avcodec_receive_frame(&decoder, s.frame.get());
      if (received == AVERROR(EAGAIN)) {
        return {};
      }
      if (received < 0) {
        return std::unexpected(stretch_error(error_text(received)));
      }
      av_frame_unref(s.frame.get());
    }
  };
  for (const std::size_t index : replay) {
    if (auto dropped = decode_and_drop(index); !dropped) {
      return dropped;
    }
  }
  return decode_and_drop(first - 1);
}

}  // namespace lumetra::media
