// Decoding one step ahead of the caller: a helper thread fills blocks of samples while the
// caller's thread works on the previous ones. A few blocks are in flight at most and their
// buffers are reused, so memory stays small and steady. A block holds whole decoder chunks and
// keeps their sizes, so a caller that must see the stream cut as the decoder cuts it still can.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "media-io/decoder.hpp"
#include "media-io/error.hpp"

namespace lumetra::analyzer {

// Decoded samples: whole chunks of the decoder, in order, at least kBlockSamples of them unless
// the stream ended.
struct DecodedBlock {
  std::vector<float> samples;
  std::vector<std::size_t> chunks;  // the sizes of the decoder's chunks, in samples
};

class DecodeAhead {
 public:
  static constexpr std::size_t kBlocksInFlight = 3;
  static constexpr std::size_t kBlockSamples = 1 << 16;

  // Starts decoding `decoder` on the helper. The decoder belongs to the helper until next() has
  // returned nullopt (then its skipped() is complete) or this object is gone.
  explicit DecodeAhead(media::AudioStreamDecoder& decoder);
  // Stops the helper after the block it is decoding.
  ~DecodeAhead();
  DecodeAhead(const DecodeAhead&) = delete;
  DecodeAhead& operator=(const DecodeAhead&) = delete;

  // The next decoded block; nullopt at the end of the stream or on a decoding error (see
  // error()). The block must be handed back with recycle().
  std::optional<DecodedBlock> next();
  void recycle(DecodedBlock block);

  // The decoding error that ended the stream, if any; valid once next() returned nullopt.
  std::optional<media::MediaIoError> error();

 private:
  void run(std::stop_token stop);

  media::AudioStreamDecoder& decoder_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  // Guarded by mutex_:
  std::deque<DecodedBlock> free_;
  std::deque<DecodedBlock> ready_;
  std::optional<media::MediaIoError> error_;
  bool finished_ = false;
  std::jthread helper_;  // last: stopped and joined before the members it uses go away
};

}  // namespace lumetra::analyzer
