// The WAV file writer behind write_wav_with_format_cancellable. Private to media-io.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "media-io/error.hpp"
#include "media-io/wav_writer.hpp"
#include "posix_file.hpp"

namespace lumetra::media {

// What the header of one WAV file states.
struct WavLayout {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;  // 16, 24 or 32
  bool is_float = false;              // only with 32 bits

  std::uint32_t bytes_per_sample() const { return bits_per_sample / 8u; }
  std::uint32_t block_align() const { return bytes_per_sample() * channels; }
  // Plain PCM "fmt " chunk for 16-bit mono and stereo, the extensible form otherwise.
  bool extensible() const { return !(bits_per_sample == 16 && !is_float && channels <= 2); }
  // Bytes before the "data" chunk's payload: 44 or 68.
  std::uint32_t header_bytes() const { return extensible() ? 68 : 44; }
};

// One of the four formats we write directly.
bool is_direct_wav_format(std::uint16_t bits_per_sample, bool is_float);

// Why no WAV header can describe `layout` holding `samples` samples, or an empty text when
// one can. Checks channels and sample rate (not 0), the 16-bit block alignment and 32-bit byte
// rate fields, whole frames, and that the RIFF size (file length − 8) fits in 32 bits.
std::string wav_layout_problem(const WavLayout& layout, std::uint64_t samples);

// Writes one WAV file: the header at creation (sizes 0), converted sample blocks, and the
// final sizes when finished or destroyed. A header never claims bytes that are not in the
// file: it counts whole frames only (a trailing part frame is cut off) and writes the pad
// byte of an odd-sized "data" chunk. One block buffer is allocated at creation; writing
// allocates nothing. Belongs to one thread.
class WavFileWriter {
 public:
  // Creates (or truncates) `path` and writes a header with zero sizes. `layout` must be a
  // direct format (is_direct_wav_format) with wav_layout_problem(layout, 0) empty. `chunks`
  // (whole chunks: headers, data and pad bytes) go between the "fmt " and the "data" chunk.
  // Errors: Wav.
  static std::expected<WavFileWriter, MediaIoError> create(
      const std::filesystem::path& path, const WavLayout& layout,
      std::span<const unsigned char> chunks = {});

  WavFileWriter(WavFileWriter&&) noexcept = default;
  WavFileWriter& operator=(WavFileWriter&&) noexcept = delete;
  // Finishes when finish() was not called; errors are lost then.
  ~WavFileWriter();

  // Converts and appends samples (any count; a frame may span two calls). Errors: Wav for a
  // write failure or when the file would outgrow the RIFF sizes (nothing written then).
  std::expected<void, MediaIoError> write(std::span<const float> samples);
  // Whether `samples` more samples still keep the RIFF size in 32 bits.
  bool has_room_for(std::size_t samples) const;

  // Writes the final sizes and closes the file. Errors: Wav. Called at most once.
  std::expected<void, MediaIoError> finish();

 private:
  WavFileWriter(posix::UniqueFd file, std::filesystem::path path, const WavLayout& layout,
                std::uint64_t chunk_bytes);

  posix::UniqueFd file_;  // closed once finished
  std::filesystem::path path_;
  WavLayout layout_;
  std::vector<unsigned char> block_;  // converted bytes of up to kWavWriteBlockSamples samples
  std::uint64_t chunk_bytes_ = 0;     // of the chunks between "fmt " and "data"
  std::uint64_t data_bytes_ = 0;      // sample bytes written after the header
  bool tail_unknown_ = false;         // a failed write may have left part of a block
};

}  // namespace lumetra::media
