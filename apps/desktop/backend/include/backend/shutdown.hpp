// Worker admission and the shutdown drain. File-writing workers (processing, waveform
// builds) hold a WorkerGuard while they run; a close request while any run keeps the window
// open until they have finished, and no worker is admitted once shutdown has begun.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio-core/cancellation.hpp"

namespace lumetra::backend {

struct ShutdownState {
  std::uint64_t active_workers = 0;
  bool shutting_down = false;  // set once, never cleared
  bool drained = false;        // the window may close
  bool timed_out = false;      // the first wait gave up after its limit
};

enum class CloseDecision { AllowClose, StartDrain, ReportDelay, KeepWaiting };

struct CloseOutcome {
  CloseDecision decision;
  std::uint64_t active_workers;
};

struct WaitOutcome {
  bool timed_out;
  std::uint64_t still_active;
};

class WorkerGuard;

// A cheap, copyable handle; copies share one state.
class ShutdownCoordinator {
 public:
  ShutdownCoordinator();

  // Sets shutting_down; true when this call began the shutdown.
  bool begin_shutdown() const;
  std::expected<WorkerGuard, std::string> try_admit_worker() const;
  WaitOutcome wait_for_workers(std::chrono::milliseconds limit) const;
  void wait_for_completion() const;
  CloseOutcome handle_close_request(bool processing_active,
                                    const core::CancellationFlag& processing_flag) const;

  ShutdownState snapshot() const;

 private:
  friend class WorkerGuard;
  struct Inner {
    std::mutex mutex;
    std::condition_variable workers_done;  // notified when the count drops to zero
    ShutdownState state;                   // guarded by mutex
  };
  void release_worker() const;

  std::shared_ptr<Inner> inner_;
};

// The token of one admitted worker; moving transfers it, destruction ends the worker.
class WorkerGuard {
 public:
  WorkerGuard(WorkerGuard&& other) noexcept;
  WorkerGuard& operator=(WorkerGuard&& other) noexcept;
  WorkerGuard(const WorkerGuard&) = delete;
  WorkerGuard& operator=(const WorkerGuard&) = delete;
  ~WorkerGuard();

 private:
  friend class ShutdownCoordinator;
  explicit WorkerGuard(ShutdownCoordinator coordinator) : coordinator_(std::move(coordinator)) {}

  std::optional<ShutdownCoordinator> coordinator_;  // empty once moved from
};

}  // namespace lumetra::backend
