/*
 * Builds a min/max envelope of an audio file for the waveform preview and serves it to the page as
 * JSON. get_waveform admits the request and runs one build at a time; build_with_cache then
 * fingerprints the file, returns a stored envelope if one fits, or decodes the file chunk by chunk
 * into an Accumulator and stores the result. The Accumulator keeps the number of bins bounded by
 * merging neighbours as the file grows. Floats are written in their shortest form and read back to
 * the same value, so caching does not alter the picture.
 */
#include "backend/waveform.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "audio-core/clock.hpp"
#include "audio-core/digest.hpp"
#include "media-io/decoder.hpp"
#include "media-io/probe.hpp"

namespace lumetra::backend {
namespace {

// Any finite sample is below +infinity and above -infinity, so the first one folded in becomes
// both minimum and maximum.
constexpr MinMax kEmptyPair{std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()};

std::unexpected<std::string> failure(std::string_view message) {
  return std::unexpected(std::string(message));
}
std::unexpected<std::string> cancelled() {
  return failure("Preview cancelled");
}

bool is_fingerprint_format(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The envelope of a usable cache row for `fingerprint`; none on a miss, a lookup error or a
// row whose bins cannot be read.
std::optional<Envelope> cached_envelope(cache::LibraryDatabase& database,
                                        const std::string& fingerprint) {
  auto row = database.get_waveform(fingerprint, kEnvelopeSchemaVersion);
  if (!row || !*row) {
    return std::nullopt;
  }
  const cache::CachedWaveformRecord& record = **row;
  auto bins = parse_bins_json(record.bins_json, record.channels);
  if (!bins) {
    return std::nullopt;
  }
  return Envelope{record.schema_version, fingerprint,           record.sample_rate, record.channels,
                  record.decoded_frames, record.frames_per_bin, std::move(*bins)};
}

void store_envelope(cache::LibraryDatabase& database, const Envelope& envelope) {
  cache::CachedWaveformRecord record;
  record.fingerprint = envelope.fingerprint;
  record.schema_version = envelope.schema_version;
  record.sample_rate = envelope.sample_rate;
  record.channels = envelope.channels;
  record.decoded_frames = envelope.decoded_frames;
  record.frames_per_bin = envelope.frames_per_bin;
  record.bins_json = bins_json_text(envelope.bins);
  record.cached_at_utc = static_cast<std::int64_t>(core::unix_now_seconds());
  (void)database.insert_waveform(record);  // a cache that cannot store costs time only
}

// Decodes the whole file into an envelope still missing its fingerprint.
std::expected<Envelope, std::string> decode_envelope(const std::filesystem::path& path,
                                                     const core::CancellationFlag& cancel,
                                                     const ChunkObserver& after_chunk) {
  auto decoder = media::AudioStreamDecoder::open(path);
  if (!decoder) {
    return std::unexpected(decoder.error().message());
  }
  // A preview must show the whole file: a corrupt packet fails it instead of leaving a gap.
  decoder->strict = true;
  const std::uint16_t channels = decoder->channels();
  if (channels != 1 && channels != 2) {
    return failure("Waveform preview currently supports mono and stereo");
  }
  Accumulator accumulator(channels);
  const std::uint32_t sample_rate = decoder->sample_rate();
  if (cancel.is_raised()) {
    return cancelled();
  }
  std::vector<float> samples;
  for (;;) {
    auto more = decoder->next_chunk(samples);
    if (!more) {
      return std::unexpected(more.error().message());
    }
    if (!*more) {
      break;
    }
    if (auto folded = accumulator.fold(samples); !folded) {
      return std::unexpected(std::move(folded.error()));
    }
    // Reported before the cancel check, so an observer that raises the flag stops the decoding at
    // this chunk.
    if (after_chunk) {
      after_chunk(accumulator.total_frames());
    }
    if (cancel.is_raised()) {
      return cancelled();
    }
  }
  // Closes the last bin, which may be partly filled; without it the end of the file would be
  // missing. It may also trigger a merge, so frames_per_bin and bins are read only afterwards.
  accumulator.flush();
  if (accumulator.total_frames() == 0) {
    return failure("No decoded samples available");
  }
  Envelope envelope;
  envelope.sample_rate = sample_rate;
  envelope.channels = channels;
  envelope.decoded_frames = accumulator.total_frames();
  envelope.frames_per_bin = accumulator.frames_per_bin();
  envelope.bins = accumulator.bins();
  return envelope;
}

}  // namespace

// ---- JSON ----

namespace {

// The shortest decimal text that reads back as `value` in single precision, with ".0" added to
// a whole number so that JSON readers keep it floating point (and keep the sign of -0.0).
void append_float_text(std::string& out, float value) {
  std::array<char, 32> text{};
  const auto written = std::to_chars(text.data(), text.data() + text.size(), value);
  const std::string_view digits(text.data(), written.ptr);
  out += digits;
  // For example 1 becomes 1.0 and -0 becomes -0.0, while 0.5 and 1e-05 already read as floating
  // point.
  if (digits.find_first_of(".e") == std::string_view::npos) {
    out += ".0";
  }
}

core::Json bins_to_json(std::span<const EnvelopeBin> bins) {
  core::Json json = core::Json::array();
  for (const EnvelopeBin& bin : bins) {
    core::Json pairs = core::Json::array();
    for (const MinMax& pair : bin) {
      pairs.push_back(core::Json::array({float_to_json(pair.min), float_to_json(pair.max)}));
    }
    json.push_back(std::move(pairs));
  }
  return json;
}

// Plain widening would turn the float 0.1 into 0.10000000149011612; going through the text gives
// 0.1.
double widened_shortest(float value) {
  // The double nearest to the shortest float text. That double's own shortest text is the
  // same decimal number (within a double's rounding interval no other decimal has as few as
  // 9 significant digits), so core::to_json_text writes the float's shortest form.
  std::string text;
  append_float_text(text, value);
  double widened = static_cast<double>(value);
  std::from_chars(text.data(), text.data() + text.size(), widened);
  return widened;
}

// The float that widened_shortest() turned into `number`. Usually the nearest float; for
// 7.038531e-26 (and its negative) rounding the double to single precision lands on the
// neighbour, so the neighbours are tried too.
std::optional<float> narrow_shortest(double number) {
  const float nearest = static_cast<float>(number);
  // A finite double beyond the float range, such as 1e300, ends as infinity and is refused.
  if (!std::isfinite(nearest)) {
    return std::nullopt;
  }
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  for (const float candidate :
       {nearest, std::nextafter(nearest, -kInfinity), std::nextafter(nearest, kInfinity)}) {
    // The comparison has to be exact: a match proves that this candidate is written as the very
    // number that was read.
    if (widened_shortest(candidate) == number) {
      return candidate;
    }
  }
  return nearest;  // a number this writer did not produce
}

}  // namespace

core::Json float_to_json(float value) {
  return core::Json(widened_shortest(value));
}

// Writes the nesting that parse_bins_json expects: bins, then channels, then a minimum and a
// maximum. One stereo bin gives [[[-0.5,0.5],[-0.25,1.0]]], and no bins give [].
std::string bins_json_text(std::span<const EnvelopeBin> bins) {
  std::string text = "[";
  for (std::size_t i = 0; i < bins.size(); ++i) {
    text += i == 0 ? "[" : ",[";
    for (std::size_t channel = 0; channel < bins[i].size(); ++channel) {
      text += channel == 0 ? "[" : ",[";
      append_float_text(text, bins[i][channel].min);
      text += ',';
      append_float_text(text, bins[i][channel].max);
      text += ']';
    }
    text += ']';
  }
  text += ']';
  return text;
}

core::Json to_json(const Envelope& envelope) {
  return core::Json{
      {"schemaVersion", envelope.schema_version}, {"fingerprint", envelope.fingerprint},
      {"sampleRate", envelope.sample_rate},       {"channels", envelope.channels},
      {"decodedFrames", envelope.decoded_frames}, {"framesPerBin", envelope.frames_per_bin},
      {"bins", bins_to_json(envelope.bins)},
  };
}

// All or nothing: one malformed bin, pair or number rejects the whole text, because an envelope
// with bins left out would no longer line up with decoded_frames. cached_envelope then reports a
// miss and the file is decoded again.
std::optional<std::vector<EnvelopeBin>> parse_bins_json(std::string_view text,
                                                        std::uint16_t channels) {
  if (channels != 1 && channels != 2) {
    return std::nullopt;
  }
  auto json = core::parse_json(text);
  if (!json || !json->is_array()) {
    return std::nullopt;
  }
  const auto read_value = [](const core::Json& number) -> std::optional<float> {
    return number.is_number() ? narrow_shortest(number.get<double>()) : std::nullopt;
  };
  std::vector<EnvelopeBin> bins;
  bins.reserve(json->size());
  for (const core::Json& bin : *json) {
    if (!bin.is_array() || bin.size() != channels) {
      return std::nullopt;
    }
    EnvelopeBin pairs;
    pairs.reserve(channels);
    for (const core::Json& pair : bin) {
      if (!pair.is_array() || pair.size() != 2) {
        return std::nullopt;
      }
      const auto min = read_value(pair[0]);
      const auto max = read_value(pair[1]);
      if (!min || !max) {
        return std::nullopt;
      }
      pairs.push_back({*min, *max});
    }
    bins.push_back(std::move(pairs));
  }
  return bins;
}

// ---- Accumulator ----

Accumulator::Accumulator(std::uint16_t channels)
    : channels_(channels), current_(channels, kEmptyPair) {
  assert(channels == 1 || channels == 2);
  // finished_ is flat: channel c of bin b lies at b * channels_ + c. flush halves it on reaching
  // kCompactionBinCount, so this reservation covers its largest size.
  finished_.reserve(kCompactionBinCount * channels);
}

std::expected<void, std::string> Accumulator::fold(std::span<const float> interleaved) {
  // Five values in stereo would leave half a frame over, and the channels of the following chunk
  // would swap places.
  if (interleaved.size() % channels_ != 0) {
    return failure("Incomplete decoded audio frame");
  }
  return channels_ == 1 ? fold_frames<1>(interleaved) : fold_frames<2>(interleaved);
}

// Takes the frames in runs that end at a bin boundary, so the inner loops need no boundary test.
// With four frames to a bin and three already in the current one, six new frames are taken as 1, 4
// and 1, provided no merge happens in between.
template <std::size_t Channels>
std::expected<void, std::string> Accumulator::fold_frames(std::span<const float> interleaved) {
  const float* sample = interleaved.data();
  std::uint64_t frames_left = interleaved.size() / Channels;
  while (frames_left > 0) {
    // Frames up to the end of the current bin, folded into local pairs.
    const std::uint64_t run = std::min(frames_left, frames_per_bin_ - frames_in_bin_);
    std::array<MinMax, Channels> pairs;
    std::copy_n(current_.begin(), Channels, pairs.begin());
    for (std::uint64_t frame = 0; frame < run; ++frame, sample += Channels) {
      for (std::size_t channel = 0; channel < Channels; ++channel) {
        const float value = sample[channel];
        // std::min and std::max would pass over a NaN here unnoticed, and an infinity would ruin
        // the bin's range, so both are refused. Earlier runs of the same call have already been
        // counted, so the accumulator is not to be used further after a failure.
        if (!std::isfinite(value)) {
          return failure("Non-finite audio sample; preview unavailable");
        }
        pairs[channel].min = std::min(pairs[channel].min, value);
        pairs[channel].max = std::max(pairs[channel].max, value);
      }
    }
    // Has to come before flush, which stores current_.
    std::copy_n(pairs.begin(), Channels, current_.begin());
    frames_in_bin_ += run;
    total_frames_ += run;
    frames_left -= run;
    if (frames_in_bin_ == frames_per_bin_) {
      flush();
    }
  }
  return {};
}

// Closes the current bin, however full, and merges neighbours when kCompactionBinCount is reached.
// If that were 8, eight bins of 100 frames would become four of 200, and the next bin would
// collect 200 frames too. After a call in mid-bin no more samples should be folded, or a short bin
// would stand among full ones.
void Accumulator::flush() {
  // An empty bin still holds the infinities of kEmptyPair, which must not reach the envelope.
  if (frames_in_bin_ == 0) {
    return;
  }
  append_current();
  const std::size_t bin_count = finished_.size() / channels_;
  if (bin_count < kCompactionBinCount) {
    return;
  }
  // Merge bins (0, 1), (2, 3), … in place; each write lands at or before what it reads.
  for (std::size_t merged = 0; merged < bin_count / 2; ++merged) {
    for (std::size_t channel = 0; channel < channels_; ++channel) {
      const MinMax& left = finished_[(2 * merged) * channels_ + channel];
      const MinMax& right = finished_[(2 * merged + 1) * channels_ + channel];
      // The new pair is complete before it is assigned, which matters for bin 0, where left is the
      // very element being overwritten.
      finished_[merged * channels_ + channel] = {std::min(left.min, right.min),
                                                 std::max(left.max, right.max)};
    }
  }
  // kCompactionBinCount has to be even: the last bin of an odd count would be cut off here.
  finished_.resize(bin_count / 2 * channels_);
  // Later bins must cover as many frames as the merged ones, so that a bin's index times this
  // number is its first frame.
  frames_per_bin_ *= 2;
}

void Accumulator::append_current() {
  finished_.insert(finished_.end(), current_.begin(), current_.end());
  std::ranges::fill(current_, kEmptyPair);
  frames_in_bin_ = 0;
}

std::vector<EnvelopeBin> Accumulator::bins() const {
  std::vector<EnvelopeBin> bins;
  bins.reserve(finished_.size() / channels_);
  for (auto bin = finished_.begin(); bin != finished_.end(); bin += channels_) {
    bins.emplace_back(bin, bin + channels_);
  }
  return bins;
}

// ---- building ----

std::expected<std::string, std::string> fingerprint_file(const std::filesystem::path& path,
                                                         const core::CancellationFlag& cancel) {
  auto fingerprint = media::compute_file_fingerprint(path, &cancel);
  if (!fingerprint) {
    if (fingerprint.error() == std::errc::operation_canceled) {
      return cancelled();
    }
    return std::unexpected(fingerprint.error().message());
  }
  return std::move(*fingerprint);
}

// Fingerprints the file before and after decoding. The first result must equal the one the caller
// expects and is also the cache key; the second shows whether the file changed while it was read.
// A null database means building without a cache, and after_chunk is called only when the file is
// really decoded.
std::expected<Envelope, std::string> build_with_cache(const std::filesystem::path& path,
                                                      std::string_view expected_fingerprint,
                                                      const core::CancellationFlag& cancel,
                                                      cache::LibraryDatabase* database,
                                                      const ChunkObserver& after_chunk) {
  if (cancel.is_raised()) {
    return cancelled();
  }
  auto verified = fingerprint_file(path, cancel);
  if (!verified) {
    return std::unexpected(std::move(verified.error()));
  }
  if (*verified != expected_fingerprint) {
    return failure("File changed; re-import or reprocess before previewing");
  }
  if (database != nullptr) {
    // A hit skips the decoding and the second fingerprint, since no samples were read from the
    // file.
    if (auto cached = cached_envelope(*database, *verified)) {
      return std::move(*cached);
    }
  }
  auto envelope = decode_envelope(path, cancel, after_chunk);
  if (!envelope) {
    return envelope;
  }
  auto after = fingerprint_file(path, cancel);
  if (!after) {
    return std::unexpected(std::move(after.error()));
  }
  // Without this check the bins of a changed file would be stored under the old fingerprint and
  // served from the cache later.
  if (*after != *verified) {
    return failure("File changed during preview");
  }
  envelope->fingerprint = std::move(*verified);
  if (database != nullptr) {
    store_envelope(*database, *envelope);
  }
  return envelope;
}

std::expected<Envelope, std::string> get_waveform(AppState& state,
                                                  const std::filesystem::path& path,
                                                  const std::string& fingerprint,
                                                  const std::string& request_id) {
  // Read once: a batch started later does not stop this preview (the page pauses previews).
  if (state.processing_active.get()) {
    return failure("Finish or cancel the processing batch before opening a waveform preview");
  }
  if (!is_fingerprint_format(fingerprint)) {
    return failure("A verified file fingerprint is required");
  }
  PreviewState& preview = *state.preview;
  // Taken before waiting for build_lock, so a flag raised during the wait stops the build at its
  // first check.
  const core::CancellationFlag cancel = preview.begin_request(request_id);
  // Counts the preview as a worker until it returns, so a shutdown's wait includes it; once
  // shutdown has begun, the preview is refused.
  auto token = state.shutdown.try_admit_worker();
  if (!token) {
    return std::unexpected(std::move(token.error()));
  }
  // Waits while another build runs; released (before the token) when this build returns.
  std::lock_guard build(preview.build_lock);
  return build_with_cache(path, fingerprint, cancel, state.database.get());
}

// build_lock is not taken here: a running build holds it to the end, so a cancel waiting for it
// would come too late.
void cancel_waveform(PreviewState& preview, std::string_view request_id) {
  preview.cancel(request_id);
}

// In both commands the outer function reads the arguments and the inner one owns copies of them,
// so the call does not depend on the ArgReader still being there.
void register_waveform_commands(CommandRegistry& registry) {
  registry.add("get_waveform", CommandMode::Async, [](ArgReader& args) -> PreparedCall {
    std::string path;
    std::string fingerprint;
    std::string request_id;
    args.required("path", path)
        .required("fingerprint", fingerprint)
        .required("requestId", request_id);
    return [path, fingerprint, request_id](CallContext& context) -> CommandResult {
      auto envelope = get_waveform(*context.state, path, fingerprint, request_id);
      if (!envelope) {
        return std::unexpected(std::move(envelope.error()));
      }
      return to_json(*envelope);
    };
  });
  registry.add("cancel_waveform", CommandMode::Sync, [](ArgReader& args) -> PreparedCall {
    std::string request_id;
    args.required("requestId", request_id);
    return [request_id](CallContext& context) {
      cancel_waveform(*context.state->preview, request_id);
      return nothing();
    };
  });
}

}  // namespace lumetra::backend
