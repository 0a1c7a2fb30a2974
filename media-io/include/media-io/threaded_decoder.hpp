// An AudioStreamDecoder run on a thread of its own, a few batches of chunks ahead of its reader,
// so that whatever the reader does with the samples (a limiter, an encoder's feeding) keeps one
// core while decoding takes the other.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "media-io/decoder.hpp"
#include "media-io/error.hpp"

namespace lumetra::media {

// Gives the chunks the decoder gives, the same samples cut the same way, in order, then its end or
// its error. Memory stays at a few batches of kBatchSamples (whole chunks each), reused. One
// reader thread; not thread-safe otherwise.
class ThreadedDecoder {
 public:
  static constexpr std::size_t kBatches = 3;
  static constexpr std::size_t kBatchSamples = 1 << 16;

  // Starts decoding `decoder` at once. Errors: Io when the thread cannot be started.
  static std::expected<std::unique_ptr<ThreadedDecoder>, MediaIoError> start(
      AudioStreamDecoder decoder);
  // Stops decoding after the chunk in hand and joins the thread.
  ~ThreadedDecoder();
  ThreadedDecoder(const ThreadedDecoder&) = delete;
  ThreadedDecoder& operator=(const ThreadedDecoder&) = delete;

  // As AudioStreamDecoder::next_chunk: the next chunk into `samples` (its capacity reused), false
  // at the end; an error comes after the chunks decoded before it.
  std::expected<bool, MediaIoError> next_chunk(std::vector<float>& samples);

  // As AudioStreamDecoder::skipped; complete once next_chunk() has returned false or an error.
  SkippedAudio skipped();
  // As AudioStreamDecoder::declared_frames (fixed at open).
  std::optional<std::uint64_t> declared_frames() const { return declared_frames_; }

 private:
  struct Batch {
    std::vector<float> samples;
    std::vector<std::size_t> chunks;  // the sizes of its chunks, in order
  };

  explicit ThreadedDecoder(AudioStreamDecoder decoder);
  void run();

  AudioStreamDecoder decoder_;  // used by the decoding thread only, once it runs
  const std::optional<std::uint64_t> declared_frames_;
  // The reader's batch and how far it has read it.
  Batch current_;
  std::size_t chunk_ = 0;
  std::size_t offset_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_:
  std::deque<Batch> free_;
  std::deque<Batch> ready_;
  std::optional<MediaIoError> error_;
  SkippedAudio skipped_;
  bool finished_ = false;
  bool stopping_ = false;
  std::jthread worker_;  // last: joined before the members it uses go away
};

}  // namespace lumetra::media
