// Waveform overviews: the bounded min/max envelope of a whole decoded file, checked against
// the fingerprint the page holds and cached in the library database by that fingerprint.
// Commands: get_waveform (one build at a time; a new request supersedes the running one) and
// cancel_waveform.
//
// "Frame" means one sample per channel; samples are single-precision at full scale ±1.0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio-core/cancellation.hpp"
#include "audio-core/json.hpp"
#include "backend/app_state.hpp"
#include "backend/command_registry.hpp"
#include "backend/preview_state.hpp"
#include "cache/library_database.hpp"

namespace lumetra::backend {

inline constexpr std::uint32_t kEnvelopeSchemaVersion = 1;
inline constexpr std::uint64_t kInitialFramesPerBin = 256;
// Reaching this many bins halves the list; a finished envelope holds fewer.
inline constexpr std::size_t kCompactionBinCount = 2048;

// The smallest and largest sample of one channel within one bin.
struct MinMax {
  float min;
  float max;

  bool operator==(const MinMax&) const = default;
};

// One bin: one pair per channel, channel 0 first.
using EnvelopeBin = std::vector<MinMax>;

struct Envelope {
  std::uint32_t schema_version = kEnvelopeSchemaVersion;
  std::string fingerprint;        // the verified one: 64 lower-case hexadecimal digits
  std::uint32_t sample_rate = 0;  // Hz
  std::uint16_t channels = 0;     // 1 or 2
  std::uint64_t decoded_frames = 0;
  // 256 × 2^k; bin i covers frames [i × frames_per_bin, (i + 1) × frames_per_bin), the last
  // bin possibly fewer.
  std::uint64_t frames_per_bin = 0;
  std::vector<EnvelopeBin> bins;  // in time order, at most 2,047

  bool operator==(const Envelope&) const = default;
};

// A single-precision value as a JSON number: the double nearest to the float's shortest
// decimal text (0.1f becomes 0.1, not 0.10000000149011612). A writer that prints doubles in
// their shortest form (std::to_chars) prints exactly that text. nlohmann's own writer does so
// for about 999 floats in 1,000 and writes the rest with up to 17 digits of the same double.
// Either text read in single precision gives the float back.
core::Json float_to_json(float value);

// {"schemaVersion", "fingerprint", "sampleRate", "channels", "decodedFrames", "framesPerBin",
// "bins"} in this order; bins as [[[min, max], ...per channel], ...].
core::Json to_json(const Envelope& envelope);
// The bins as a cache row stores them: compact JSON text, every number the float's shortest
// decimal text (whole numbers with ".0").
std::string bins_json_text(std::span<const EnvelopeBin> bins);
// The bins of a cache row's text. None unless every bin holds `channels` pairs of finite
// single-precision numbers.
std::optional<std::vector<EnvelopeBin>> parse_bins_json(std::string_view text,
                                                        std::uint16_t channels);

// Folds decoded frames into bins of frames_per_bin() frames, doubling the bin width (and
// merging neighbouring bins) whenever kCompactionBinCount bins are reached. Storage for every
// bin is reserved at construction: folding never allocates.
class Accumulator {
 public:
  // `channels` is 1 or 2.
  explicit Accumulator(std::uint16_t channels);

  // Folds interleaved samples, a whole number of frames. Fails with "Incomplete decoded audio
  // frame" or "Non-finite audio sample; preview unavailable" (the accumulator is then spent).
  std::expected<void, std::string> fold(std::span<const float> interleaved);
  // Closes the current bin if it holds any frame.
  void flush();

  std::uint16_t channels() const { return channels_; }
  std::uint64_t frames_per_bin() const { return frames_per_bin_; }
  std::uint64_t total_frames() const { return total_frames_; }
  // The finished bins (the current one only after flush()).
  std::vector<EnvelopeBin> bins() const;

 private:
  template <std::size_t Channels>
  std::expected<void, std::string> fold_frames(std::span<const float> interleaved);
  void append_current();

  std::uint16_t channels_;
  std::vector<MinMax> current_;   // one pair per channel
  std::vector<MinMax> finished_;  // bins × channels pairs, bin by bin
  std::uint64_t frames_per_bin_ = kInitialFramesPerBin;
  std::uint64_t frames_in_bin_ = 0;
  std::uint64_t total_frames_ = 0;
};

// Lower-case hexadecimal SHA-256 of the file's content, read 64 KiB at a time with the flag
// checked before each read. Fails with the operating system's text or "Preview cancelled".
std::expected<std::string, std::string> fingerprint_file(const std::filesystem::path& path,
                                                         const core::CancellationFlag& cancel);

// Called on the building thread after each decoded chunk has been folded, with the frames
// folded so far.
using ChunkObserver = std::function<void(std::uint64_t frames)>;

// The blocking part of get_waveform: verifies the file against `expected_fingerprint` (exact
// comparison), answers from the cache when it can, otherwise decodes the whole file, verifies
// it again and stores the envelope. `database` may be null (no cache); cache failures never
// fail the build. Errors are the display texts the page shows.
std::expected<Envelope, std::string> build_with_cache(const std::filesystem::path& path,
                                                      std::string_view expected_fingerprint,
                                                      const core::CancellationFlag& cancel,
                                                      cache::LibraryDatabase* database,
                                                      const ChunkObserver& after_chunk = {});

// The get_waveform request, on the calling worker thread: refuses during a processing
// session or for a malformed fingerprint, supersedes the active request, takes a worker
// token and builds while holding the preview's build lock (waiting for a running build).
std::expected<Envelope, std::string> get_waveform(AppState& state,
                                                  const std::filesystem::path& path,
                                                  const std::string& fingerprint,
                                                  const std::string& request_id);

// Cancels the active preview when its id is `request_id`. Never fails.
void cancel_waveform(PreviewState& preview, std::string_view request_id);

void register_waveform_commands(CommandRegistry& registry);

}  // namespace lumetra::backend
