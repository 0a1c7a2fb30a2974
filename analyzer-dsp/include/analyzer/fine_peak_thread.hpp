// A FinePeakChecker read on a helper thread of its own, so that a caller measuring the same
// samples in other ways (a loudness meter, a limiter) keeps one core while the fine reading takes
// the other. The caller's calls are copied, in order, into one of two batches; the helper replays
// each batch's calls with the same sizes on its checker, so the readings are those of a checker
// fed directly with the same calls (the fine reading's gating depends on how calls split the
// stream).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "analyzer/fine_peak.hpp"

namespace lumetra::analyzer {

// Not thread-safe itself: one caller thread feeds it. Construction allocates and starts the
// helper; feeding samples copies them and does not allocate once a batch has held the largest
// call (batches hold kBatchSamples, or one larger call).
class FinePeakThread {
 public:
  static constexpr std::size_t kBatchSamples = 1 << 16;

  // As FinePeakChecker's.
  FinePeakThread(std::uint16_t channels, double check_from);
  // Stops the helper after the batch it is reading; what was not finished is dropped.
  ~FinePeakThread();
  FinePeakThread(const FinePeakThread&) = delete;
  FinePeakThread& operator=(const FinePeakThread&) = delete;

  // As FinePeakChecker::process_interleaved; the samples are read later, on the helper.
  void process_interleaved(std::span<const float> samples);
  // Waits until every call so far is read, then pads the stream as FinePeakChecker::finish.
  void finish();

  // As FinePeakChecker's; call before the first samples.
  void keep_region_peaks(std::uint32_t region_frames) { checker_.keep_region_peaks(region_frames); }

  // Valid after finish().
  double peak() const { return checker_.peak(); }
  const std::vector<float>& region_peaks() const { return checker_.region_peaks(); }
  std::uint64_t fine_frames() const { return checker_.fine_frames(); }
  std::uint64_t coarse_frames() const { return checker_.coarse_frames(); }

 private:
  struct Batch {
    std::vector<float> samples;
    std::vector<std::size_t> calls;  // the sizes of the calls the samples came in, in order
  };

  void hand_off();
  void run(std::stop_token stop);

  FinePeakChecker checker_;  // read by the helper between hand-offs, by the caller after finish
  Batch batches_[2];
  std::mutex mutex_;
  std::condition_variable_any changed_;
  // Guarded by mutex_: batches handed to the helper and batches it has read; batch n is
  // batches_[n % 2]. The caller fills batch `submitted_` once the helper is at most one behind.
  std::uint64_t submitted_ = 0;
  std::uint64_t completed_ = 0;
  std::jthread helper_;  // last: stopped and joined before the members it uses go away
};

}  // namespace lumetra::analyzer
