/*
 * Decodes ahead on a worker thread and hands the chunks to a reader in their original sizes.
 * Batches circulate: run() takes one from free_, fills it without holding the lock and queues it
 * on ready_, and next_chunk() empties it and gives it back, so the pool's size bounds how far
 * decoding runs ahead. mutex_ guards both queues and the closing state, but not the reader's
 * current batch, so only one thread may read.
 */
#include "media-io/threaded_decoder.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace lumetra::media {

std::expected<std::unique_ptr<ThreadedDecoder>, MediaIoError> ThreadedDecoder::start(
    AudioStreamDecoder decoder) {
  std::unique_ptr<ThreadedDecoder> threaded(new ThreadedDecoder(std::move(decoder)));
  try {
    // The worker starts once the object is complete and at a fixed heap address, so its raw
    // pointer stays valid when the unique_ptr is moved.
    threaded->worker_ = std::jthread([decoding = threaded.get()] { decoding->run(); });
  } catch (const std::system_error& error) {
    return std::unexpected(MediaIoError::io(error.code()));
  }
  return threaded;
}

ThreadedDecoder::ThreadedDecoder(AudioStreamDecoder decoder)
    : decoder_(std::move(decoder)), declared_frames_(decoder_.declared_frames()) {
  free_.resize(kBatches);
}

// Only signals; jthread joins when the members are destroyed. A batch in progress is filled first,
// because run() checks stopping_ only between batches.
ThreadedDecoder::~ThreadedDecoder() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
}

std::expected<bool, MediaIoError> ThreadedDecoder::next_chunk(std::vector<float>& samples) {
  if (chunk_ == current_.chunks.size()) {
    std::unique_lock lock(mutex_);
    if (!current_.chunks.empty()) {
      free_.push_back(std::move(current_));
      current_ = Batch{};
      changed_.notify_all();
    }
    changed_.wait(lock, [&] { return !ready_.empty() || finished_; });
    // Queued batches come before the outcome, so audio decoded ahead of an error is still
    // delivered.
    if (ready_.empty()) {
      if (error_) {
        return std::unexpected(*error_);
      }
      return false;
    }
    current_ = std::move(ready_.front());
    ready_.pop_front();
    chunk_ = 0;
    offset_ = 0;
  }
  const std::size_t size = current_.chunks[chunk_++];
  const auto first = current_.samples.begin() + static_cast<std::ptrdiff_t>(offset_);
  samples.assign(first, first + static_cast<std::ptrdiff_t>(size));
  offset_ += size;
  return true;
}

SkippedAudio ThreadedDecoder::skipped() {
  const std::lock_guard lock(mutex_);
  return skipped_;
}

void ThreadedDecoder::run() {
  std::vector<float> chunk;
  for (;;) {
    Batch batch;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !free_.empty() || stopping_; });
      if (stopping_) {
        return;
      }
      batch = std::move(free_.front());
      free_.pop_front();
    }
    batch.samples.clear();
    batch.chunks.clear();
    bool end = false;
    std::optional<MediaIoError> failure;
    // Chunks are kept whole, so a batch can exceed kBatchSamples by part of its last chunk.
    while (batch.samples.size() < kBatchSamples) {
      auto more = decoder_.next_chunk(chunk);
      if (!more) {
        failure = std::move(more.error());
        break;
      }
      if (!*more) {
        end = true;
        break;
      }
      batch.samples.insert(batch.samples.end(), chunk.begin(), chunk.end());
      batch.chunks.push_back(chunk.size());
    }
    {
      const std::lock_guard lock(mutex_);
      // Only batches with chunks are queued, since next_chunk() reads the first chunk's size
      // unchecked.
      if (!batch.chunks.empty()) {
        ready_.push_back(std::move(batch));
      } else {
        free_.push_back(std::move(batch));
      }
      if (failure || end) {
        // A moved-from optional still holds a value, so the test after the lock still sees the
        // failure.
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

}  // namespace lumetra::media
