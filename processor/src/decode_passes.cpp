/*
 * Reports stage progress and measures a written output, either on the calling thread or on a
 * helper thread. In the threaded form the helper stores its sample count, and at the end its
 * result, under a mutex and signals each change; `wait` picks them up and runs the hooks on the
 * caller's thread.
 */
#include "decode_passes.hpp"

#include <new>
#include <system_error>

#include "error_mapping.hpp"

namespace lumetra::processor::detail {

namespace fs = std::filesystem;

void report_stage(const ProcessingHooks& hooks, ProcessingStage stage, std::uint64_t done,
                  std::optional<std::uint64_t> total) {
  if (!hooks.on_stage_progress) {
    return;
  }
  // Stays empty when the total is unknown or 0, so the hook gets the stage without a figure. The
  // clamp covers streams longer than expected: 1200 of 1000 samples reports 1.0, not 1.2.
  std::optional<double> fraction;
  if (total && *total > 0) {
    fraction = std::min(1.0, static_cast<double>(done) / static_cast<double>(*total));
  }
  hooks.on_stage_progress(stage, fraction);
}

std::expected<analyzer::MeasuredFile, ProcessorError> measure_output(
    const fs::path& path, double ceiling_dbtp, const core::CancellationFlag* cancel,
    const ProcessingHooks& hooks, std::uint64_t expected_samples,
    const analyzer::MeasuredBlocks& on_block, const analyzer::Stretches* stretches) {
  report_stage(hooks, ProcessingStage::Verifying, 0, expected_samples);
  analyzer::MeasureProgress on_progress;
  if (hooks.on_stage_progress) {
    on_progress = [&](std::uint64_t samples) {
      report_stage(hooks, ProcessingStage::Verifying, samples, expected_samples);
    };
  }
  auto measured = analyzer::measure_file_cancellable(path, cancel, ceiling_dbtp, on_progress,
                                                     on_block, stretches);
  if (!measured) {
    return std::unexpected(analyzer_error(std::move(measured.error())));
  }
  return std::move(*measured);
}

OutputMeasurement::OutputMeasurement(fs::path path, double ceiling_dbtp,
                                     const core::CancellationFlag* cancel,
                                     analyzer::MeasuredBlocks on_block,
                                     std::optional<analyzer::Stretches> stretches)
    : path_(std::move(path)),
      cancel_(cancel),
      on_block_(std::move(on_block)),
      stretches_(std::move(stretches)) {
  // Started in the body, once the members it uses are initialised. The ceiling is captured by
  // value because the parameter is gone when the constructor returns.
  helper_ = std::jthread([this, ceiling_dbtp] {
    const auto on_progress = [this](std::uint64_t samples) {
      {
        std::lock_guard lock(mutex_);
        samples_ = samples;
      }
      changed_.notify_all();
      // The measurement watches `stop_` only, so the caller's flag is passed on here, at each
      // progress call. The destructor can thus end the measurement without raising the caller's
      // flag.
      if (core::is_cancelled(cancel_)) {
        stop_.raise();
      }
    };
    std::expected<analyzer::MeasuredFile, analyzer::AnalyzerError> measured;
    try {
      measured = analyzer::measure_file_cancellable(path_, &stop_, ceiling_dbtp, on_progress,
                                                    on_block_, stretches_ ? &*stretches_ : nullptr);
    } catch (const std::bad_alloc&) {
      // Nothing may leave a thread: the failure is the measurement's.
      measured = std::unexpected(analyzer::AnalyzerError{
          analyzer::AnalyzerError::Io{std::make_error_code(std::errc::not_enough_memory)}});
    }
    {
      // Filled on failure as well as on success, since `wait` does not return before `result_`
      // holds something.
      std::lock_guard lock(mutex_);
      result_ = std::move(measured);
    }
    changed_.notify_all();
  });
}

OutputMeasurement::~OutputMeasurement() {
  stop_.raise();
}

std::expected<analyzer::MeasuredFile, ProcessorError> OutputMeasurement::wait(
    const ProcessingHooks& hooks, std::uint64_t expected_samples) {
  report_stage(hooks, ProcessingStage::Verifying, 0, expected_samples);
  std::uint64_t reported = 0;
  for (;;) {
    std::uint64_t samples = 0;
    bool done = false;
    {
      std::unique_lock lock(mutex_);
      // The predicate is tested before sleeping, so a change made before the wait began is not
      // missed. Several updates may fall into one wake: if 1000 and then 2000 are stored
      // meanwhile, only 2000 is reported.
      changed_.wait(lock, [&] { return result_.has_value() || samples_ != reported; });
      samples = samples_;
      done = result_.has_value();
    }
    // Runs with the mutex released, so a slow hook does not hold up the helper. It comes before
    // the `done` test so that the last count is still reported.
    if (samples != reported) {
      reported = samples;
      report_stage(hooks, ProcessingStage::Verifying, samples, expected_samples);
    }
    if (done) {
      break;
    }
  }
  // After the join no other thread touches `result_`, so it is read without the lock. A second
  // call would throw here, the thread being no longer joinable.
  helper_.join();
  if (!*result_) {
    return std::unexpected(analyzer_error(std::move(result_->error())));
  }
  return std::move(**result_);
}

}  // namespace lumetra::processor::detail
