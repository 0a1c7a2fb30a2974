/*
 * Tracks the single processing job through two values in the shared AppState, processing_active
 * and active_job_id, and offers start, end, cancel and reset as synchronous commands. When the
 * window is asked to close, analysis and preview work is cancelled first, then the shutdown state
 * decides whether the window may go at once. If it has to wait, a pool task waits for the workers,
 * clears the job session and closes the window through the host.
 */
#include "backend/job_control.hpp"

#include <fmt/format.h>

#include "audio-core/diagnostics.hpp"

namespace lumetra::backend {
namespace {

void close_session(AppState& state) {
  state.processing_active.set(false);
  state.active_job_id.set(std::nullopt);
}

// Runs on the pool: waits for the workers, then lets the window close.
void drain(const std::shared_ptr<AppState>& state, const HostPort& host,
           std::chrono::milliseconds limit) {
  // The limit bounds only this first wait. If workers remain, the delay is announced and a second
  // wait without a limit follows, so the window is not closed under a running worker.
  const WaitOutcome first = state->shutdown.wait_for_workers(limit);
  if (first.timed_out) {
    core::write_diagnostic(fmt::format(
        "Shutdown timeout: {} workers still running; keeping window open for safe cleanup",
        first.still_active));
    emit_event(host, "shutdown-delayed", first.still_active);
    emit_to_main_window(host, "shutdown-delayed", first.still_active);
    state->shutdown.wait_for_completion();
    close_session(*state);
    emit_event(host, "shutdown-complete", nullptr);
    emit_to_main_window(host, "shutdown-complete", nullptr);
  } else {
    close_session(*state);
  }
  // Both branches have cleared the session by now, and the host may have set no close callback.
  if (host.close_main_window) {
    host.close_main_window();
  }
}

}  // namespace

CommandResult start_job_session(AppState& state, const std::string& job_id) {
  // Keep the test and the set inside this one callback: split into a get and a later set, two
  // starts could both find the backend idle.
  return state.processing_active.with([&](bool& active) -> CommandResult {
    if (active) {
      return std::unexpected(std::string("A processing job is already active in the backend"));
    }
    active = true;
    state.active_job_id.with([&](std::optional<std::string>& id) {
      id = job_id;
      // Renewed only for an accepted start. A refused one has already returned, so it cannot
      // disturb the running job's flag.
      state.processing_cancel.renew();
    });
    return nothing();
  });
}

CommandResult end_job_session(AppState& state) {
  return state.processing_active.with([&](bool& active) -> CommandResult {
    active = false;
    state.active_job_id.set(std::nullopt);
    return nothing();
  });
}

void cancel_processing(AppState& state) {
  state.processing_cancel.raise();
}
void reset_cancel_flag(AppState& state) {
  state.processing_cancel.renew();
}
void cancel_analysis(AppState& state) {
  state.analysis_cancel.raise();
}
void reset_cancel_analysis_flag(AppState& state) {
  state.analysis_cancel.renew();
}

void register_job_control_commands(CommandRegistry& registry) {
  registry.add("start_job_session", CommandMode::Sync, [](ArgReader& args) -> PreparedCall {
    std::string job_id;
    args.required("jobId", job_id);
    return [job_id](CallContext& c) { return start_job_session(*c.state, job_id); };
  });
  registry.add("end_job_session", CommandMode::Sync, [](ArgReader&) -> PreparedCall {
    return [](CallContext& c) { return end_job_session(*c.state); };
  });
  // The cancel and reset commands never fail.
  const auto never_fails = [](void (*action)(AppState&)) -> CommandDecoder {
    return [action](ArgReader&) -> PreparedCall {
      return [action](CallContext& c) {
        action(*c.state);
        return nothing();
      };
    };
  };
  registry.add("cancel_processing", CommandMode::Sync, never_fails(&cancel_processing));
  registry.add("reset_cancel_flag", CommandMode::Sync, never_fails(&reset_cancel_flag));
  registry.add("cancel_analysis", CommandMode::Sync, never_fails(&cancel_analysis));
  registry.add("reset_cancel_analysis_flag", CommandMode::Sync,
               never_fails(&reset_cancel_analysis_flag));
}

CloseHandling handle_window_close_request(const std::shared_ptr<AppState>& state,
                                          const HostPort& host, WorkerPool& pool,
                                          std::chrono::milliseconds drain_limit) {
  const core::CancellationFlag processing_flag = state->processing_cancel.current();
  const bool processing_active = state->processing_active.get();
  // Done on each close request, whatever the decision below turns out to be.
  state->analysis_cancel.raise();
  state->preview->cancel_active();
  const CloseOutcome outcome =
      state->shutdown.handle_close_request(processing_active, processing_flag);
  switch (outcome.decision) {
    case CloseDecision::AllowClose:
      return {false, outcome.decision};
    case CloseDecision::StartDrain:
      // The task shares ownership of the state but holds only a reference to host, so host must
      // outlive the task.
      pool.submit([state, &host, drain_limit] { drain(state, host, drain_limit); });
      return {true, outcome.decision};
    case CloseDecision::ReportDelay:
      emit_event(host, "shutdown-delayed", outcome.active_workers);
      return {true, outcome.decision};
    case CloseDecision::KeepWaiting:
      return {true, outcome.decision};
  }
  // Reached only by a value outside the enumerators, which is answered like a wait.
  return {true, outcome.decision};
}

}  // namespace lumetra::backend
