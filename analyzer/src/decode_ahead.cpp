/*
 * Circulates a fixed set of blocks between two queues under one mutex. The helper's run() takes an
 * empty block from free_, fills it and appends it to ready_; next() hands it to the caller and
 * recycle() returns it to free_. A block that is never recycled is lost to the helper, which waits
 * once free_ is empty.
 */
#include "analyzer/decode_ahead.hpp"

#include <new>
#include <numeric>
#include <system_error>
#include <utility>

namespace lumetra::analyzer {

DecodeAhead::DecodeAhead(media::AudioStreamDecoder& decoder) : decoder_(decoder) {
  free_.resize(kBlocksInFlight);
  // Started last, when free_ is filled and the other members are constructed.
  helper_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

DecodeAhead::~DecodeAhead() {
  // Also wakes a helper waiting for a free block, since that wait watches the stop token; the
  // jthread member then joins.
  helper_.request_stop();
}

std::optional<DecodedBlock> DecodeAhead::next() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !ready_.empty() || finished_; });
  // Tested before the end of the stream counts, so blocks finished before an error are still
  // delivered.
  if (ready_.empty()) {
    return std::nullopt;
  }
  DecodedBlock block = std::move(ready_.front());
  ready_.pop_front();
  return block;
}

void DecodeAhead::recycle(DecodedBlock block) {
  {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(block));
  }
  changed_.notify_all();
}

std::optional<media::MediaIoError> DecodeAhead::error() {
  std::lock_guard lock(mutex_);
  return error_;
}

void DecodeAhead::run(std::stop_token stop) {
  std::vector<float> chunk;
  for (;;) {
    DecodedBlock block;
    {
      std::unique_lock lock(mutex_);
      if (!changed_.wait(lock, stop, [&] { return !free_.empty(); })) {
        return;
      }
      block = std::move(free_.front());
      free_.pop_front();
    }
    // Clearing keeps the capacity, so a reused block seldom allocates.
    block.samples.clear();
    block.chunks.clear();
    bool end = false;
    std::optional<media::MediaIoError> failure;
    // Whole chunks only, so a block always holds whole frames.
    try {
      while (block.samples.size() < kBlockSamples && !stop.stop_requested()) {
        auto more = decoder_.next_chunk(chunk);
        if (!more) {
          failure = std::move(more.error());
          break;
        }
        if (!*more) {
          end = true;
          break;
        }
        block.chunks.push_back(chunk.size());
        block.samples.insert(block.samples.end(), chunk.begin(), chunk.end());
      }
    } catch (const std::bad_alloc&) {
      // Nothing may leave the thread: the failure ends the stream, after the chunks held whole.
      if (block.samples.size() !=
          std::accumulate(block.chunks.begin(), block.chunks.end(), std::size_t{0})) {
        // The size is recorded before the samples are copied, so a mismatch means that the copy
        // failed and the last size has no samples.
        block.chunks.pop_back();
      }
      failure = media::MediaIoError::io(std::make_error_code(std::errc::not_enough_memory));
    }
    {
      std::lock_guard lock(mutex_);
      if (!block.chunks.empty()) {
        ready_.push_back(std::move(block));
      }
      if (failure || end) {
        // A block decoded before the error is still handed out; the error ends the stream.
        error_ = std::move(failure);
        // Set under the same lock that queues the last block, so next() cannot see the end without
        // it.
        finished_ = true;
      }
    }
    changed_.notify_all();
    if (failure || end) {
      return;
    }
  }
}

}  // namespace lumetra::analyzer
