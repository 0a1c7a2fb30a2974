#include "analyzer/analyze.hpp"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "analyzer/fine_peak_thread.hpp"
#include "analyzer/loudness_meter.hpp"
#include "media-io/decoder.hpp"
#include "media-io/probe.hpp"

namespace lumetra::analyzer {
namespace {

// Decoding and metering take similar time, so they run on two threads: a decoding thread fills
// blocks of samples while the caller's thread measures the previous ones. A few blocks are in
// flight at most, and their buffers are reused, so memory stays small and steady.
class DecodeAhead {
 public:
  static constexpr std::size_t kBlocksInFlight = 3;
  static constexpr std::size_t kBlockSamples = 1 << 16;

  explicit DecodeAhead(media::AudioStreamDecoder decoder) : decoder_(std::move(decoder)) {
    free_.resize(kBlocksInFlight);
    worker_ = std::jthread([this] { run(); });
  }
  ~DecodeAhead() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
  }

  // The next decoded block; nullopt at the end of the stream or on a decoding error (see error()).
  // The block must be handed back with recycle().
  std::optional<std::vector<float>> next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !ready_.empty() || finished_; });
    if (ready_.empty()) {
      return std::nullopt;
    }
    std::vector<float> block = std::move(ready_.front());
    ready_.pop_front();
    return block;
  }

  void recycle(std::vector<float> block) {
    {
      std::lock_guard lock(mutex_);
      free_.push_back(std::move(block));
    }
    changed_.notify_all();
  }

  // The decoding error that ended the stream, if any; valid once next() returned nullopt.
  std::optional<media::MediaIoError> error() {
    std::lock_guard lock(mutex_);
    return error_;
  }

  // What lenient decoding skipped; complete once next() returned nullopt.
  media::SkippedAudio skipped() {
    std::lock_guard lock(mutex_);
    return skipped_;
  }

 private:
  void run() {
    std::vector<float> chunk;
    for (;;) {
      std::vector<float> block;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !free_.empty() || stopping_; });
        if (stopping_) {
          return;
        }
        block = std::move(free_.front());
        free_.pop_front();
      }
      block.clear();
      bool end = false;
      std::optional<media::MediaIoError> failure;
      // Whole chunks only, so a block always holds whole frames.
      while (block.size() < kBlockSamples) {
        auto more = decoder_.next_chunk(chunk);
        if (!more) {
          failure = std::move(more.error());
          break;
        }
        if (!*more) {
          end = true;
          break;
        }
        block.insert(block.end(), chunk.begin(), chunk.end());
      }
      {
        std::lock_guard lock(mutex_);
        if (!block.empty()) {
          ready_.push_back(std::move(block));
        }
        if (failure || end) {
          // A block decoded before the error is still measured; the error ends the stream.
          error_ = std::move(failure);
          skipped_ = decoder_.skipped();
          finished_ = true;
        }
      }
      changed_.notify_all();
      if (failure || end) {
        return;
      }
    }
  }

  media::AudioStreamDecoder decoder_;  // owned by the decoding thread once it runs
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_:
  std::deque<std::vector<float>> free_;
  std::deque<std::vector<float>> ready_;
  std::optional<media::MediaIoError> error_;
  media::SkippedAudio skipped_;
  bool finished_ = false;
  bool stopping_ = false;
  std::jthread worker_;  // last: joined before the members it uses go away
};

}  // namespace

std::expected<core::AnalysisResult, AnalyzerError> analyze_file_cancellable(
    const std::filesystem::path& path, const core::CancellationFlag* cancel) {
  auto measured = measure_file_cancellable(path, cancel);
  if (!measured) {
    return std::unexpected(std::move(measured.error()));
  }
  return std::move(measured->analysis);
}

std::expected<MeasuredFile, AnalyzerError> measure_file_cancellable(
    const std::filesystem::path& path, const core::CancellationFlag* cancel,
    std::optional<double> fine_ceiling_dbtp, const MeasureProgress& on_progress) {
  if (core::is_cancelled(cancel)) {
    return std::unexpected(AnalyzerError{AnalyzerError::Cancelled{}});
  }
  auto decoder = media::AudioStreamDecoder::open(path);
  if (!decoder) {
    return std::unexpected(AnalyzerError{AnalyzerError::MediaIo{std::move(decoder.error())}});
  }
  const std::uint32_t sample_rate = decoder->sample_rate();
  const std::uint16_t channels = decoder->channels();
  if (channels == 0) {
    return std::unexpected(
        AnalyzerError{AnalyzerError::AnalysisFailed{"the audio stream has no channels"}});
  }
  if (sample_rate == 0) {
    return std::unexpected(
        AnalyzerError{AnalyzerError::AnalysisFailed{"the audio stream has a sample rate of 0 Hz"}});
  }
  AudioAnalyzer meter(sample_rate, channels);
  // The fine reading takes every decoded block on a thread of its own while the meter reads it.
  std::optional<FinePeakThread> fine;
  if (fine_ceiling_dbtp) {
    fine.emplace(channels, std::pow(10.0, (*fine_ceiling_dbtp - kFineCheckBelowCeilingDb) / 20.0));
  }

  // The fingerprint is read on a thread of its own while the blocks are decoded and measured.
  std::optional<std::expected<std::string, std::error_code>> fingerprint;
  std::jthread fingerprinting([&fingerprint, &path, cancel] {
    fingerprint = media::compute_file_fingerprint(path, cancel);
  });
  DecodeAhead blocks(std::move(*decoder));

  std::uint64_t samples = 0;
  while (auto block = blocks.next()) {
    if (core::is_cancelled(cancel)) {
      return std::unexpected(AnalyzerError{AnalyzerError::Cancelled{}});
    }
    meter.process_interleaved(*block);
    samples += block->size();
    if (fine) {
      fine->process_interleaved(*block);
    }
    blocks.recycle(std::move(*block));
    if (on_progress) {
      on_progress(samples);
    }
  }
  fingerprinting.join();
  if (!*fingerprint) {
    if (fingerprint->error() == std::errc::operation_canceled) {
      return std::unexpected(AnalyzerError{AnalyzerError::Cancelled{}});
    }
    return std::unexpected(AnalyzerError{AnalyzerError::Io{fingerprint->error()}});
  }
  if (auto error = blocks.error()) {
    return std::unexpected(AnalyzerError{AnalyzerError::MediaIo{std::move(*error)}});
  }
  MeasuredFile measured{.analysis = meter.finalize(**fingerprint),
                        .frames = samples / channels,
                        .sample_rate = sample_rate,
                        .skipped = blocks.skipped(),
                        .fine_true_peak_dbtp = std::nullopt};
  if (measured.skipped.packets > 0) {
    measured.analysis.warnings.push_back(
        media::skipped_audio_warning(measured.skipped, sample_rate));
  }
  if (fine) {
    fine->finish();
    if (const double peak = fine->peak(); peak > 0.0) {
      measured.fine_true_peak_dbtp = 20.0 * std::log10(peak);
    }
  }
  return measured;
}

}  // namespace lumetra::analyzer
