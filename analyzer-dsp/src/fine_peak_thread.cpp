/*
 * Feeds a peak checker from a helper thread through two alternating batches. The caller appends
 * samples and call sizes to one batch while the helper replays the other, and two counters under
 * one mutex decide who owns which. finish() must come last, since it drains both batches before
 * padding the stream.
 */
#include "analyzer/fine_peak_thread.hpp"

namespace lumetra::analyzer {

FinePeakThread::FinePeakThread(std::uint16_t channels, double check_from)
    : checker_(channels, check_from) {
  for (Batch& batch : batches_) {
    batch.samples.reserve(kBatchSamples);
    batch.calls.reserve(kBatchSamples / 64);
  }
  helper_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

FinePeakThread::~FinePeakThread() {
  helper_.request_stop();
  changed_.notify_all();
}

void FinePeakThread::process_interleaved(std::span<const float> samples) {
  Batch* batch = &batches_[submitted_ % 2];
  // An oversized call goes whole into an empty batch, never split, because call boundaries affect
  // the gating.
  if (!batch->calls.empty() && batch->samples.size() + samples.size() > kBatchSamples) {
    hand_off();
    batch = &batches_[submitted_ % 2];
  }
  batch->samples.insert(batch->samples.end(), samples.begin(), samples.end());
  batch->calls.push_back(samples.size());
}

void FinePeakThread::finish() {
  if (!batches_[submitted_ % 2].calls.empty()) {
    hand_off();
  }
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return completed_ == submitted_; });
  }
  // With the counters equal the helper only waits, so the caller may use checker_ without the
  // lock.
  checker_.finish();
}

void FinePeakThread::hand_off() {
  std::unique_lock lock(mutex_);
  ++submitted_;
  changed_.notify_all();
  // The next batch to fill is the one handed off before this one: wait until it is read.
  changed_.wait(lock, [&] { return completed_ + 1 >= submitted_; });
  // With submitted_ now 2, this is batch 0's slot, free once completed_ reaches 1.
  Batch& next = batches_[submitted_ % 2];
  next.samples.clear();
  next.calls.clear();
}

void FinePeakThread::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::uint64_t reading = 0;
    {
      std::unique_lock lock(mutex_);
      if (!changed_.wait(lock, stop, [&] { return completed_ < submitted_; })) {
        return;
      }
      reading = completed_;
    }
    // Read unlocked: the caller cannot refill this slot until completed_ passes it.
    const Batch& batch = batches_[reading % 2];
    std::span<const float> rest(batch.samples);
    for (const std::size_t size : batch.calls) {
      checker_.process_interleaved(rest.first(size));
      rest = rest.subspan(size);
    }
    {
      std::lock_guard lock(mutex_);
      ++completed_;
    }
    changed_.notify_all();
  }
}

}  // namespace lumetra::analyzer
