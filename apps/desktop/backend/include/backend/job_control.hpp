// Job sessions, cancellation commands and the window-close handling that keeps the window
// open while file-writing workers finish.
#pragma once

#include <chrono>
#include <memory>

#include "backend/app_state.hpp"
#include "backend/command_registry.hpp"
#include "backend/host.hpp"
#include "backend/worker_pool.hpp"

namespace lumetra::backend {

inline constexpr std::chrono::milliseconds kDrainTimeLimit{10'000};

// The six job-control commands; each returns nothing or its error text.
CommandResult start_job_session(AppState& state, const std::string& job_id);
CommandResult end_job_session(AppState& state);
void cancel_processing(AppState& state);
void reset_cancel_flag(AppState& state);
void cancel_analysis(AppState& state);
void reset_cancel_analysis_flag(AppState& state);

void register_job_control_commands(CommandRegistry& registry);

struct CloseHandling {
  bool prevent_close;
  CloseDecision decision;
};

// The main window's close request, on the event thread; never blocks. It raises the analysis
// flag and cancels the waveform preview in progress. When work is running it raises the
// processing flag, prevents the close and starts the drain job on the pool, which asks
// the window to close again once the workers have finished.
CloseHandling handle_window_close_request(const std::shared_ptr<AppState>& state,
                                          const HostPort& host, WorkerPool& pool,
                                          std::chrono::milliseconds drain_limit = kDrainTimeLimit);

}  // namespace lumetra::backend
