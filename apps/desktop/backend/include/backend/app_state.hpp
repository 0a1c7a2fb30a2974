// The back end's one shared state. Created once at start-up and shared (std::shared_ptr)
// with every command and every worker that needs it; each field has its own lock.
// Lock nesting order, where locks nest at all: processing_active, then active_job_id, then
// processing_cancel. Locks are held only to read or replace the value, never across I/O.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio-core/cancellation.hpp"
#include "backend/preview_state.hpp"
#include "backend/shutdown.hpp"
#include "cache/library_database.hpp"

namespace lumetra::backend {

// A value behind its own mutex.
template <class T>
class Guarded {
 public:
  explicit Guarded(T value = T{}) : value_(std::move(value)) {}

  // Runs f(value&) under the lock and returns what it returns.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(value_);
  }
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_;  // guarded by mutex_
};

// The current cancellation flag of one kind of work. Workers take a copy when they start;
// renewing swaps in a fresh flag so the copies of a cancelled batch stay raised.
class CancellationSlot {
 public:
  core::CancellationFlag current() const { return flag_.get(); }
  void raise() const { current().raise(); }
  void renew() { flag_.set(core::CancellationFlag{}); }

 private:
  Guarded<core::CancellationFlag> flag_;
};

struct AppState {
  explicit AppState(std::shared_ptr<cache::LibraryDatabase> db) : database(std::move(db)) {}

  ShutdownCoordinator shutdown;
  std::shared_ptr<cache::LibraryDatabase> database;
  CancellationSlot processing_cancel;
  CancellationSlot analysis_cancel;
  Guarded<bool> processing_active{false};
  Guarded<std::optional<std::string>> active_job_id;
  // The waveform service's state, held here so that every command and the close handling
  // reach it. It belongs to that service and has its own locks, outside the nesting order
  // above. Never null.
  std::shared_ptr<PreviewState> preview = std::make_shared<PreviewState>();
  // What start-up has to tell the user once (e.g. that the library database was reset); the
  // page takes them with `take_startup_notices`.
  Guarded<std::vector<std::string>> startup_notices;
  // The files of the last restored library that were read as audio while restoring it: the
  // audio server may serve them (see RestoreReport::playable).
  Guarded<std::vector<std::string>> restored_playable;
};

}  // namespace lumetra::backend
