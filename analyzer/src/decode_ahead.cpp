#include "analyzer/decode_ahead.hpp"

#include <algorithm>
#include <new>
#include <numeric>
#include <system_error>
#include <utility>

namespace lumetra::analyzer {
namespace {

// What filling one block left: the stream's end, a decoding error, or neither (a whole block).
struct Filled {
  bool end = false;
  std::optional<media::MediaIoError> failure;
  std::uint64_t first_frame = 0;
  std::uint64_t end_frame = 0;
};

// Fills `block` with whole chunks of `decoder` until it holds kBlockSamples or the stream (or
// the decoder's stretch) ends. Chunks that end at or before `drop_before` are left out.
Filled fill_block(media::AudioStreamDecoder& decoder, DecodedBlock& block,
                  std::vector<float>& chunk, std::uint64_t drop_before,
                  const std::stop_token& stop) {
  block.samples.clear();
  block.chunks.clear();
  Filled filled;
  const std::uint64_t channels = std::max<std::uint16_t>(decoder.channels(), 1);
  // Whole chunks only, so a block always holds whole frames.
  try {
    while (block.samples.size() < DecodeAhead::kBlockSamples && !stop.stop_requested()) {
      auto more = decoder.next_chunk(chunk);
      if (!more) {
        filled.failure = std::move(more.error());
        break;
      }
      if (!*more) {
        filled.end = true;
        break;
      }
      const std::uint64_t first = decoder.chunk_first_frame();
      const std::uint64_t end = first + chunk.size() / channels;
      if (end <= drop_before) {
        continue;
      }
      if (first < drop_before) {
        filled.failure =
            media::MediaIoError::decode("Stretch decoding: a chunk straddles the resumed frame");
        break;
      }
      if (block.chunks.empty()) {
        filled.first_frame = first;
      }
      filled.end_frame = end;
      block.chunks.push_back(chunk.size());
      block.samples.insert(block.samples.end(), chunk.begin(), chunk.end());
    }
  } catch (const std::bad_alloc&) {
    // Nothing may leave the thread: the failure ends the stream, after the chunks held whole.
    if (block.samples.size() !=
        std::accumulate(block.chunks.begin(), block.chunks.end(), std::size_t{0})) {
      block.chunks.pop_back();
    }
    filled.failure = media::MediaIoError::io(std::make_error_code(std::errc::not_enough_memory));
  }
  return filled;
}

}  // namespace

std::size_t stretch_helpers() {
  // One helper would only take the stretches over from the caller's decoder, which then waits;
  // more than two decoded no faster, for more memory.
  return std::thread::hardware_concurrency() >= 4 ? 2 : 0;
}

DecodeAhead::DecodeAhead(media::AudioStreamDecoder& decoder, std::filesystem::path path,
                         const Stretches* stretches)
    : decoder_(decoder), path_(std::move(path)) {
  if (stretches != nullptr) {
    stretches_ = *stretches;
  }
  free_.resize(kBlocksInFlight);
  helper_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

DecodeAhead::~DecodeAhead() {
  helper_.request_stop();
  std::lock_guard lock(mutex_);
  freed_.notify_all();
  stop_helpers();
}

void DecodeAhead::stop_helpers() {
  for (auto& helper : helpers_) {
    helper->thread.request_stop();
    helper->freed.notify_all();
  }
}

std::optional<DecodedBlock> DecodeAhead::next() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // The first block, and every block once the caller's decoder goes on alone.
    if (!ready_.empty()) {
      Piece piece = std::move(ready_.front());
      ready_.pop_front();
      position_ = piece.end_frame;
      return std::move(piece.block);
    }
    if (layout_ && !resume_from_) {
      if (stretches_done_) {
        return std::nullopt;
      }
      if (auto piece = next_stretch_piece(lock)) {
        return std::move(piece->block);
      }
      continue;  // an empty block that ends a stretch, or a stretch refused
    }
    if (finished_) {
      return std::nullopt;
    }
    readied_.wait(lock, [&] { return !ready_.empty() || finished_ || (layout_ && !resume_from_); });
  }
}

std::optional<DecodeAhead::Piece> DecodeAhead::next_stretch_piece(
    std::unique_lock<std::mutex>& lock) {
  Helper& helper = *helpers_[(stretch_ - 1) % helpers_.size()];
  readied_.wait(lock, [&] { return !helper.ready.empty(); });
  Piece piece = std::move(helper.ready.front());
  helper.ready.pop_front();
  const bool empty = piece.block.chunks.empty();
  bool taken = !piece.failed && piece.stretch == stretch_;
  if (taken && empty) {
    // An empty block only ends a stretch or the stream.
    taken = piece.stretch_end;
  } else if (taken) {
    // A stretch must go on from the frame the last block ended on, and end on a whole block:
    // then its blocks are those decoding from the start cuts.
    taken = piece.first_frame == position_ &&
            (!piece.stretch_end || piece.stream_end || piece.block.samples.size() >= kBlockSamples);
  }
  if (!taken) {
    helper.free.push_back(std::move(piece.block));
    resume_from_ = position_;
    stop_helpers();
    freed_.notify_all();
    return std::nullopt;
  }
  if (piece.stream_end) {
    stretches_done_ = true;
    freed_.notify_all();
  }
  if (piece.stretch_end) {
    ++taken_;
    ++stretch_;
  }
  if (empty) {
    helper.free.push_back(std::move(piece.block));
    helper.freed.notify_all();
    return std::nullopt;
  }
  position_ = piece.end_frame;
  return piece;
}

void DecodeAhead::recycle(DecodedBlock block) {
  std::lock_guard lock(mutex_);
  if (block.pool == 0) {
    free_.push_back(std::move(block));
    freed_.notify_all();
  } else {
    Helper& helper = *helpers_[block.pool - 1];
    helper.free.push_back(std::move(block));
    helper.freed.notify_all();
  }
}

std::optional<media::MediaIoError> DecodeAhead::error() {
  std::lock_guard lock(mutex_);
  return error_;
}

std::size_t DecodeAhead::stretches_taken() {
  std::lock_guard lock(mutex_);
  return taken_;
}

void DecodeAhead::run(const std::stop_token& stop) {
  std::vector<float> chunk;
  std::uint64_t drop_before = 0;
  for (bool first = true;; first = false) {
    DecodedBlock block;
    {
      std::unique_lock lock(mutex_);
      freed_.wait(lock, [&] { return !free_.empty() || stop.stop_requested(); });
      if (stop.stop_requested()) {
        return;
      }
      block = std::move(free_.front());
      free_.pop_front();
    }
    const Filled filled = fill_block(decoder_, block, chunk, drop_before, stop);
    Piece piece{.block = std::move(block),
                .first_frame = filled.first_frame,
                .end_frame = filled.end_frame};
    // After the first whole block, a long track is decoded in stretches by the helpers while
    // this decoder waits, in case it must go on alone.
    std::optional<Layout> layout;
    if (first && stretches_ && !filled.end && !filled.failure && !piece.block.chunks.empty()) {
      const std::optional<std::size_t> packets = decoder_.indexed_packets();
      const std::size_t chunk_samples = piece.block.chunks.back();
      const std::size_t per_block = (kBlockSamples + chunk_samples - 1) / chunk_samples;
      const Layout planned{.first_packet = decoder_.packets_read(),
                           .packets = per_block * kStretchBlocks,
                           .count = 0};
      if (packets && stretches_->helpers > 0 &&
          *packets >= planned.first_packet + kMinStretches * planned.packets) {
        layout = planned;
        layout->count = (*packets - planned.first_packet + planned.packets - 1) / planned.packets;
      }
    }
    {
      std::lock_guard lock(mutex_);
      if (!piece.block.chunks.empty()) {
        ready_.push_back(std::move(piece));
      }
      if (filled.failure || filled.end) {
        // A block decoded before the error is still handed out; the error ends the stream.
        error_ = filled.failure;
        finished_ = true;
      }
      // Not once this object is going away: its destructor has stopped the helpers it saw.
      if (layout && !stop.stop_requested()) {
        try {
          const std::size_t count = stretches_->helpers;
          for (std::size_t i = 0; i < count; ++i) {
            auto helper = std::make_unique<Helper>();
            helper->free.resize(kStretchBlocks + 1);
            for (DecodedBlock& free : helper->free) {
              free.pool = i + 1;
            }
            helpers_.push_back(std::move(helper));
          }
          for (std::size_t i = 0; i < count; ++i) {
            helpers_[i]->thread =
                std::jthread([this, i, count, planned = *layout](const std::stop_token& stopped) {
                  run_stretches(*helpers_[i], 1 + i, count, planned, stopped);
                });
          }
          layout_ = layout;
        } catch (const std::exception&) {
          // Without its helpers this decoder goes on alone; those started stop at once.
          stop_helpers();
          layout.reset();
        }
      } else {
        layout.reset();
      }
    }
    readied_.notify_all();
    if (filled.failure || filled.end) {
      return;
    }
    if (layout) {
      std::unique_lock lock(mutex_);
      freed_.wait(lock, [&] {
        return resume_from_.has_value() || stretches_done_ || stop.stop_requested();
      });
      if (!resume_from_ || stop.stop_requested()) {
        return;
      }
      drop_before = *resume_from_;
    }
  }
}

void DecodeAhead::run_stretches(Helper& self, std::size_t first_stretch, std::size_t step,
                                Layout layout, const std::stop_token& stop) {
  std::optional<media::AudioStreamDecoder> decoder;
  std::vector<std::size_t> replay;  // the packets to replay, by number
  bool replay_known = true;
  std::vector<float> chunk;
  std::size_t decoded_to = 0;  // packets before it were decoded or replayed, in order
  for (std::size_t stretch = first_stretch; stretch <= layout.count; stretch += step) {
    const std::size_t first = layout.first_packet + (stretch - 1) * layout.packets;
    const std::optional<std::size_t> end =
        stretch == layout.count ? std::nullopt : std::optional(first + layout.packets);
    bool failed = false;
    try {
      if (!decoder) {
        auto opened = media::AudioStreamDecoder::open(path_);
        if (opened) {
          decoder.emplace(std::move(*opened));
          for (const std::uint64_t offset : stretches_->replay_offsets) {
            const std::optional<std::size_t> packet = decoder->packet_at(offset);
            replay_known = replay_known && packet.has_value();
            replay.push_back(packet.value_or(0));
          }
          std::ranges::sort(replay);
        }
      }
      failed = !replay_known;
      if (decoder && !failed) {
        const auto from = std::lower_bound(replay.begin(), replay.end(), decoded_to);
        const auto to = std::lower_bound(from, replay.end(), first - 1);
        failed = !decoder->restart_at_packet(first, end, std::span(from, to));
        decoded_to = end.value_or(first);
      }
    } catch (const std::bad_alloc&) {
      decoder.reset();
    }
    failed = failed || !decoder;
    for (bool over = false; !over;) {
      DecodedBlock block;
      {
        std::unique_lock lock(mutex_);
        self.freed.wait(lock, [&] { return !self.free.empty() || stop.stop_requested(); });
        if (stop.stop_requested()) {
          return;
        }
        block = std::move(self.free.front());
        self.free.pop_front();
      }
      Piece piece{.block = std::move(block), .stretch = stretch, .failed = failed};
      if (!failed) {
        const Filled filled = fill_block(*decoder, piece.block, chunk, 0, stop);
        if (stop.stop_requested()) {
          return;
        }
        piece.first_frame = filled.first_frame;
        piece.end_frame = filled.end_frame;
        piece.failed = filled.failure.has_value();
        piece.stretch_end = filled.end;
        piece.stream_end = filled.end && !end;
      }
      const bool failed_here = piece.failed;
      over = failed_here || piece.stretch_end;
      {
        std::lock_guard lock(mutex_);
        self.ready.push_back(std::move(piece));
      }
      readied_.notify_all();
      if (failed_here) {
        return;
      }
    }
  }
}

}  // namespace lumetra::analyzer
