// Decoding one step ahead of the caller: a helper thread fills blocks of samples while the
// caller's thread works on the previous ones. A few blocks are in flight at most and their
// buffers are reused, so memory stays small and steady. A block holds whole decoder chunks and
// keeps their sizes, so a caller that must see the stream cut as the decoder cuts it still can.
//
// A long track whose container indexes its packets can be decoded in stretches on several
// helpers at once (Stretches): the caller's decoder decodes the first block, each helper opens
// the file again and decodes every few stretches after it, restarted at its first packet
// (media::AudioStreamDecoder::restart_at_packet). The blocks handed out are still those of
// decoding from the start, chunk for chunk and cut for cut: a stretch is taken only when it
// starts on the frame where the one before it ended, ends on a whole block and its helper met
// no error; otherwise the caller's decoder goes on from the first block, drops what was handed
// out already and decodes the rest alone.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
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
  std::size_t pool = 0;             // DecodeAhead's own: which decoder's buffers it is
};

// How to decode a track in stretches.
struct Stretches {
  // File offsets of the packets whose decoding changes what the codec carries through the whole
  // stream (for AAC, those with noise substitution): a helper replays those before its stretch.
  std::vector<std::uint64_t> replay_offsets;
  std::size_t helpers = 2;
};

// Helpers worth giving one of two decodings that run at once (a source's and its output's) on
// this machine: two from four cores on, none below.
std::size_t stretch_helpers();

class DecodeAhead {
 public:
  static constexpr std::size_t kBlocksInFlight = 3;
  static constexpr std::size_t kBlockSamples = 1 << 16;
  // Blocks per stretch, and the fewest stretches worth splitting a track into.
  static constexpr std::size_t kStretchBlocks = 8;
  static constexpr std::size_t kMinStretches = 3;

  // Starts decoding `decoder` on the helper; with `stretches`, a track long enough is decoded in
  // stretches as well, by helpers that open `path` (the decoder's file) again. The decoder belongs
  // to the helper until next() has returned nullopt (then its skipped() is complete) or this
  // object is gone.
  explicit DecodeAhead(media::AudioStreamDecoder& decoder, std::filesystem::path path = {},
                       const Stretches* stretches = nullptr);
  // Stops the helpers after the block they are decoding.
  ~DecodeAhead();
  DecodeAhead(const DecodeAhead&) = delete;
  DecodeAhead& operator=(const DecodeAhead&) = delete;

  // The next decoded block; nullopt at the end of the stream or on a decoding error (see
  // error()). The block must be handed back with recycle().
  std::optional<DecodedBlock> next();
  void recycle(DecodedBlock block);

  // The decoding error that ended the stream, if any; valid once next() returned nullopt.
  std::optional<media::MediaIoError> error();

  // Stretches taken from the helpers so far (0 when the track was decoded in one piece).
  std::size_t stretches_taken();

 private:
  // A block with where it lies in the stream, as its decoder produced it.
  struct Piece {
    DecodedBlock block;
    std::size_t stretch = 0;
    std::uint64_t first_frame = 0;
    std::uint64_t end_frame = 0;
    bool stretch_end = false;  // the stretch's last block (may be empty)
    bool stream_end = false;   // the stream's last block (may be empty)
    bool failed = false;       // the helper could not decode its stretch
  };
  struct Helper {
    std::deque<Piece> ready;
    std::deque<DecodedBlock> free;
    std::condition_variable freed;  // a block came back to `free`, or the helper is stopped
    std::jthread thread;
  };
  // Where stretches lie: stretch s (from 1) starts at packet first_packet + (s - 1) * packets,
  // the last one runs to the stream's end.
  struct Layout {
    std::size_t first_packet = 0;
    std::size_t packets = 0;
    std::size_t count = 0;
  };

  void run(const std::stop_token& stop);
  // Decodes stretches first_stretch, first_stretch + step, ... of `layout` into `self`.
  void run_stretches(Helper& self, std::size_t first_stretch, std::size_t step, Layout layout,
                     const std::stop_token& stop);
  // Stops the helpers decoding stretches; mutex_ held.
  void stop_helpers();
  std::optional<Piece> next_stretch_piece(std::unique_lock<std::mutex>& lock);

  media::AudioStreamDecoder& decoder_;
  std::filesystem::path path_;
  std::optional<Stretches> stretches_;
  std::mutex mutex_;
  // Each thread waits on a variable of its own, told only what concerns it: the caller when a
  // block is ready, the first decoder when a block came back to it or it may stop or go on.
  std::condition_variable readied_;
  std::condition_variable freed_;
  // Guarded by mutex_:
  std::deque<DecodedBlock> free_;
  std::deque<Piece> ready_;
  std::optional<media::MediaIoError> error_;
  bool finished_ = false;
  // Stretch decoding: whether the helpers run, the next stretch the caller takes and the frame
  // it must start on; the frame the caller's decoder goes on from when a stretch was refused.
  std::optional<Layout> layout_;
  std::size_t stretch_ = 1;
  std::uint64_t position_ = 0;
  std::optional<std::uint64_t> resume_from_;
  std::size_t taken_ = 0;
  bool stretches_done_ = false;
  std::vector<std::unique_ptr<Helper>> helpers_;
  std::jthread helper_;  // last: stopped and joined before the members it uses go away
};

}  // namespace lumetra::analyzer
