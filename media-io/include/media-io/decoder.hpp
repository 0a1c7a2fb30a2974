// A pull decoder for the first audio track of one file.
//
// "Frame" means one sample per channel; a chunk of interleaved 32-bit float samples holds
// frames × channels values at full scale ±1.0.
//
// A decoder belongs to the thread that opened it; it is never shared. Any number of decoders
// may be open at once on different threads, each with its own file handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "media-io/error.hpp"

namespace lumetra::media {

// What lenient decoding left out: corrupt packets skipped and the sample frames they held.
struct SkippedAudio {
  std::uint64_t packets = 0;
  std::uint64_t frames = 0;

  bool operator==(const SkippedAudio&) const = default;
};

// "Source audio damaged: N ms skipped in M packets" (N rounded to whole milliseconds).
std::string skipped_audio_warning(const SkippedAudio& skipped, std::uint32_t sample_rate);

class AudioStreamDecoder {
 public:
  // Opens `path` and prepares its first audio track for gapless decoding, the samples a gapless
  // player plays: an MP3's LAME/Info tag delay and padding and an MP4 track's priming (its edit
  // list) are left out, and an AAC track in MP4 ends where iTunSMPB, else the edit list, says it
  // does. Streams without such facts (an MP3 without a tag, ADTS AAC) are delivered whole.
  // The file is treated as untrusted input:
  // only the audio containers we support are read (WAV/W64, AIFF, CAF, FLAC, MPEG audio,
  // ADTS AAC, MP4/M4A, Ogg, Matroska/WebM), and the reader can open no other file or network
  // resource. Errors: Io (the file cannot be opened), Unsupported ("Probe failed: …",
  // "No valid audio track found"), Decode ("Failed to initialize decoder: …").
  static std::expected<AudioStreamDecoder, MediaIoError> open(const std::filesystem::path& path);

  AudioStreamDecoder(AudioStreamDecoder&&) noexcept;
  AudioStreamDecoder& operator=(AudioStreamDecoder&&) noexcept;
  ~AudioStreamDecoder();

  // Decodes the next packet of the track into `samples` (interleaved float32, size = frames ×
  // channels of that packet, never empty when true is returned). The vector's capacity is
  // reused, so steady-state decoding allocates nothing here. Returns false at the end of the
  // stream; the decoder is not used again after false or an error.
  //
  // A corrupt packet (FFmpeg's invalid-data error) is skipped with one line
  // "Warning: decode error: …" on standard error, or ends decoding with
  // Decode("Incomplete audio: …") when `strict` is set. Read errors ("Packet read error: …")
  // and other decoder errors ("Decoder error: …") always end decoding.
  std::expected<bool, MediaIoError> next_chunk(std::vector<float>& samples);

  // What lenient decoding has skipped so far. The frames of a skipped packet are known from
  // the timestamp of the next decoded audio (the gap it left), else from the packet's own
  // duration; complete once next_chunk() has returned false.
  SkippedAudio skipped() const;

  // Facts fixed at open.
  // Sample frames the container declares for the track (for an AAC track in MP4 the gapless
  // length that decoding delivers) (FFmpeg's estimate from the bit rate
  // where the container has no length, as for ADTS AAC); absent when nothing is known.
  std::optional<std::uint64_t> total_frames() const { return facts_.total_frames; }
  // total_frames() only when the container itself states the length (a FLAC or WAV header, an
  // MP4 track), never an estimate from the bit rate.
  std::optional<std::uint64_t> declared_frames() const {
    return facts_.length_declared ? facts_.total_frames : std::nullopt;
  }
  // Whether the track is an MPEG audio Layer III stream (what the MP3 frame gain can adjust),
  // whatever the file's name says.
  bool is_mpeg_layer3() const;
  // Source bit depth, when the container or codec states one.
  std::optional<std::uint32_t> bits_per_sample() const { return facts_.bits_per_sample; }
  // (numerator, denominator) of the time base in which total_frames counts: one sample frame,
  // 1 / sample_rate.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> time_base() const {
    return facts_.time_base;
  }
  // The container's id of the selected track (its stream index).
  std::uint32_t track_id() const { return facts_.track_id; }
  // Hz; 44100 when the codec parameters give none.
  std::uint32_t sample_rate() const { return facts_.sample_rate; }
  // FFmpeg's codec id (AVCodecID) of the track.
  std::uint32_t codec_type() const { return facts_.codec_type; }
  // Channels of the declared channel layout; 2 when none is declared.
  std::uint16_t channels() const { return facts_.channels; }

  // When true, a corrupt packet ends decoding with an error instead of being skipped.
  bool strict = false;

  // Decoding one track in stretches, each on a decoder of its own, for decoding a long track on
  // several threads at once. Packets are counted from 0 in the order next_chunk() reads them.
  //
  // The track's packets when the container indexes each one of them (an MP4 sample table);
  // absent otherwise, and then a decoder cannot be restarted.
  std::optional<std::size_t> indexed_packets() const;
  // Packets of the track read so far by a decoder that was never restarted: the next packet's
  // number.
  std::size_t packets_read() const;
  // The number of the packet that starts at byte `offset` of the file; absent when none does.
  std::optional<std::size_t> packet_at(std::uint64_t offset) const;
  // Restarts decoding at packet `first` (at least 1): the packet before it is decoded and its
  // audio dropped, so that a codec whose frames overlap (AAC) delivers packet `first` as decoding
  // from the start does; every packet of `replay` (increasing, all before `first` - 1) is decoded
  // before that and dropped likewise, to bring what a codec carries through the whole stream
  // (AAC's noise substitution draws from one generator) to where decoding from the start has it.
  // next_chunk() then delivers packets `first` up to `end` (or the stream's end, trimmed as ever)
  // and returns false on reaching packet `end`. A restarted decoder skips nothing: a corrupt
  // packet, a packet not where the index has it, or audio that does not follow on from the
  // previous chunk ends decoding with Decode("Stretch decoding: ..."). May be called again for a
  // later stretch. Errors as next_chunk's, and Decode("Stretch decoding: ...") when the track has
  // no such packet or cannot be repositioned there.
  std::expected<void, MediaIoError> restart_at_packet(std::size_t first,
                                                      std::optional<std::size_t> end,
                                                      std::span<const std::size_t> replay);
  // The stream position (frames delivered before it, counted from the first frame decoding from
  // the start delivers) of the chunk next_chunk() returned last; for a restarted decoder, as its
  // timestamp gives it.
  std::uint64_t chunk_first_frame() const;

 private:
  struct Facts {
    std::optional<std::uint64_t> total_frames;
    std::optional<std::uint32_t> bits_per_sample;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> time_base;
    std::uint32_t track_id = 0;
    std::uint32_t sample_rate = 44100;
    std::uint32_t codec_type = 0;
    std::uint16_t channels = 2;
    bool length_declared = false;
    // Where a gapless player stops, when the decoder must cut the stream itself.
    std::optional<std::uint64_t> playable_frames;
  };
  // The file, FFmpeg's I/O, demuxer and codec contexts and the reused packet and frame.
  struct Stream;

  AudioStreamDecoder(std::unique_ptr<Stream> stream, Facts facts);

  std::unique_ptr<Stream> stream_;
  Facts facts_;
};

}  // namespace lumetra::media
