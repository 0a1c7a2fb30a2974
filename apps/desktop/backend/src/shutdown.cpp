/*
 * Counts running workers and decides when the program may close. Copies of a coordinator share one
 * Inner, whose mutex covers the state. try_admit_worker adds to the count and returns a
 * WorkerGuard that gives it back when destroyed; once shutdown has begun, admission is refused, so
 * the count can only fall. When it reaches zero, waiting threads wake and drained lets the next
 * close request through.
 */
#include "backend/shutdown.hpp"

#include <utility>

namespace lumetra::backend {

ShutdownCoordinator::ShutdownCoordinator() : inner_(std::make_shared<Inner>()) {}

// True just for the call that started the shutdown; repeating it changes nothing.
bool ShutdownCoordinator::begin_shutdown() const {
  std::lock_guard lock(inner_->mutex);
  const bool began = !inner_->state.shutting_down;
  inner_->state.shutting_down = true;
  return began;
}

std::expected<WorkerGuard, std::string> ShutdownCoordinator::try_admit_worker() const {
  std::lock_guard lock(inner_->mutex);
  if (inner_->state.shutting_down) {
    return std::unexpected("Application is shutting down; new processing tasks rejected");
  }
  ++inner_->state.active_workers;
  return WorkerGuard(*this);
}

void ShutdownCoordinator::release_worker() const {
  std::lock_guard lock(inner_->mutex);
  ShutdownState& state = inner_->state;
  const std::uint64_t before = state.active_workers;
  if (before > 0) {
    --state.active_workers;
  }
  // The count was read before the decrement, so 1 means that this was the last worker.
  if (before <= 1) {
    if (state.shutting_down) {
      state.drained = true;
    }
    inner_->workers_done.notify_all();
  }
}

WaitOutcome ShutdownCoordinator::wait_for_workers(std::chrono::milliseconds limit) const {
  std::unique_lock lock(inner_->mutex);
  ShutdownState& state = inner_->state;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (state.active_workers != 0) {
    // The last worker may finish just as the deadline passes, so a timeout counts only if the
    // count is still not zero.
    if (inner_->workers_done.wait_until(lock, deadline) == std::cv_status::timeout &&
        state.active_workers != 0) {
      state.timed_out = true;
      return {true, state.active_workers};
    }
  }
  state.drained = true;
  return {false, 0};
}

void ShutdownCoordinator::wait_for_completion() const {
  std::unique_lock lock(inner_->mutex);
  inner_->workers_done.wait(lock, [&] { return inner_->state.active_workers == 0; });
  inner_->state.drained = true;
}

CloseOutcome ShutdownCoordinator::handle_close_request(
    bool processing_active, const core::CancellationFlag& processing_flag) const {
  // One critical section from the first read to the decision: a worker is either admitted
  // before it (and counted here) or refused after it, never admitted in between.
  std::lock_guard lock(inner_->mutex);
  ShutdownState& state = inner_->state;
  if (state.drained) {
    return {CloseDecision::AllowClose, state.active_workers};
  }
  const std::uint64_t count = state.active_workers;
  const bool began = !state.shutting_down;
  state.shutting_down = true;
  if (count != 0 || processing_active) {
    // Raised on repeated requests too, and also when only processing_active is set and no worker
    // is counted.
    processing_flag.raise();
    if (began) {
      return {CloseDecision::StartDrain, count};
    }
    // After a wait has timed out, a further request reports the delay instead of asking to keep
    // waiting.
    return {state.timed_out ? CloseDecision::ReportDelay : CloseDecision::KeepWaiting, count};
  }
  state.drained = true;
  return {CloseDecision::AllowClose, count};
}

ShutdownState ShutdownCoordinator::snapshot() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->state;
}

// Emptying the source makes sure that one admission is released once, by the guard that ends up
// holding it.
WorkerGuard::WorkerGuard(WorkerGuard&& other) noexcept
    : coordinator_(std::exchange(other.coordinator_, std::nullopt)) {}

WorkerGuard& WorkerGuard::operator=(WorkerGuard&& other) noexcept {
  if (this != &other) {
    if (coordinator_) {
      coordinator_->release_worker();
    }
    coordinator_ = std::exchange(other.coordinator_, std::nullopt);
  }
  return *this;
}

WorkerGuard::~WorkerGuard() {
  if (coordinator_) {
    coordinator_->release_worker();
  }
}

}  // namespace lumetra::backend
