/*
 * Covers the life of a processing job and of the closing window: one session at a time,
 * cancellation flags that are replaced and not lowered, and a shutdown that waits for admitted
 * workers. A WorkerGuard held by a test plays the running worker, and releasing it lets the drain
 * finish. RecordingHost stands at the far end and collects the events and the request to close.
 * Tests wait for that request before reading the final state, since the drain runs alongside them.
 */
#include "backend/job_control.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace lumetra::backend {
namespace {

using namespace std::chrono_literals;

// A host that records what the back end sent and when it asked the window to close.
struct RecordingHost {
  struct Sent {
    std::string target;  // "app" or "main"
    std::string event;
    core::Json payload;
  };

  // The callbacks capture this, so a host must stay where it was built and outlive any drain that
  // uses its port.
  RecordingHost() {
    port.emit = [this](std::string_view event, const core::Json& payload) {
      record("app", event, payload);
    };
    port.emit_to_main_window = [this](std::string_view event, const core::Json& payload) {
      record("main", event, payload);
    };
    // A promise can be set only once, so each host can take a single close request; a second would
    // throw.
    port.close_main_window = [this] { closed.set_value(); };
  }
  // Events may arrive from a pool thread while the test reads them, so both sides take the mutex.
  void record(std::string target, std::string_view event, const core::Json& payload) {
    std::lock_guard lock(mutex);
    sent.push_back({std::move(target), std::string(event), payload});
  }
  // Returns a copy, which lets callers walk the list without holding the lock.
  std::vector<Sent> events() {
    std::lock_guard lock(mutex);
    return sent;
  }
  // Waiting does not consume the future, so a test may ask again after a negative answer.
  bool window_closed_within(std::chrono::milliseconds limit) {
    return closed_future.wait_for(limit) == std::future_status::ready;
  }

  HostPort port;
  std::mutex mutex;
  std::vector<Sent> sent;
  std::promise<void> closed;
  // Must stay below closed, because members are initialised in order of declaration and this one
  // reads the promise.
  std::future<void> closed_future = closed.get_future();
};

std::shared_ptr<AppState> new_state() {
  return std::make_shared<AppState>(nullptr);
}

TEST(JobSession, OneSessionAtATime) {
  auto state = new_state();
  const core::CancellationFlag before = state->processing_cancel.current();
  ASSERT_TRUE(start_job_session(*state, "j1").has_value());
  EXPECT_TRUE(state->processing_active.get());
  EXPECT_EQ(state->active_job_id.get(), "j1");
  // Starting a session installs a new flag, so a cancellation meant for an earlier job cannot stop
  // this one.
  EXPECT_FALSE(state->processing_cancel.current().shares_state_with(before));

  // The refused start must leave the running session's id untouched.
  const auto second = start_job_session(*state, "j2");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "A processing job is already active in the backend");
  EXPECT_EQ(state->active_job_id.get(), "j1");

  const core::CancellationFlag during = state->processing_cancel.current();
  ASSERT_TRUE(end_job_session(*state).has_value());
  EXPECT_FALSE(state->processing_active.get());
  EXPECT_EQ(state->active_job_id.get(), std::nullopt);
  EXPECT_TRUE(state->processing_cancel.current().shares_state_with(during))
      << "ending a session leaves the flags alone";
  EXPECT_TRUE(start_job_session(*state, "j3").has_value());
}

TEST(CancellationFlags, OldWorkersStayCancelledAfterRenewal) {
  struct Case {
    const char* name;
    void (*cancel)(AppState&);
    void (*reset)(AppState&);
    // A pointer to member chooses the slot, so one loop body tests both the processing and the
    // analysis functions.
    CancellationSlot AppState::*slot;
  };
  const Case cases[] = {
      {"processing", &cancel_processing, &reset_cancel_flag, &AppState::processing_cancel},
      {"analysis", &cancel_analysis, &reset_cancel_analysis_flag, &AppState::analysis_cancel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = new_state();
    CancellationSlot& slot = (*state).*c.slot;
    // Taken before the cancellation, while late_worker below is taken after it but before the
    // reset. Both must see the raised flag.
    const core::CancellationFlag early_worker = slot.current();
    c.cancel(*state);
    const core::CancellationFlag late_worker = slot.current();
    EXPECT_TRUE(early_worker.is_raised());
    EXPECT_TRUE(late_worker.is_raised());

    // The reset puts a new flag into the slot. Lowering the old one would let workers that have
    // not yet noticed the cancellation carry on.
    c.reset(*state);
    EXPECT_TRUE(early_worker.is_raised());
    EXPECT_TRUE(late_worker.is_raised());
    EXPECT_FALSE(slot.current().is_raised());
  }
}

TEST(ShutdownCoordinator, AdmitsUntilShutdownAndCountsGuards) {
  ShutdownCoordinator coordinator;
  auto first = coordinator.try_admit_worker();
  ASSERT_TRUE(first.has_value());
  {
    auto second = coordinator.try_admit_worker();
    ASSERT_TRUE(second.has_value());
    // A moved-from guard no longer counts. The count is 2 here, and leaving the block destroys
    // both the moved guard and its emptied source, yet it drops by just one.
    WorkerGuard moved = std::move(*second);
    EXPECT_EQ(coordinator.snapshot().active_workers, 2u);
  }
  EXPECT_EQ(coordinator.snapshot().active_workers, 1u);
  EXPECT_TRUE(coordinator.begin_shutdown());
  // Only the call that starts the shutdown returns true.
  EXPECT_FALSE(coordinator.begin_shutdown());
  const auto refused = coordinator.try_admit_worker();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Application is shutting down; new processing tasks rejected");
  // Drained needs both a begun shutdown and no worker left, and the first guard is still held.
  EXPECT_FALSE(coordinator.snapshot().drained);
  { WorkerGuard last = std::move(*first); }
  EXPECT_EQ(coordinator.snapshot().active_workers, 0u);
  EXPECT_TRUE(coordinator.snapshot().drained);
}

// The decision and the admission of a worker exclude each other: a worker that races a close
// request is either counted by it (the window waits) or refused, never admitted unseen.
TEST(WindowClose, AWorkerRacingTheDecisionIsCountedOrRefused) {
  int allowed = 0;
  for (int round = 0; round < 3000; ++round) {
    SCOPED_TRACE(round);
    const ShutdownCoordinator coordinator;
    // Declared after the coordinator, so an admitted guard is released before the coordinator is
    // destroyed. The outer optional allows the thread to fill in the result.
    std::optional<std::expected<WorkerGuard, std::string>> admitted;
    // Releases both threads at the same moment, to make the two calls overlap as often as
    // possible.
    std::latch start(2);
    std::thread worker([&] {
      start.arrive_and_wait();
      admitted.emplace(coordinator.try_admit_worker());
    });
    start.arrive_and_wait();
    const CloseOutcome outcome = coordinator.handle_close_request(false, core::CancellationFlag{});
    // The join must come before admitted is read, since the other thread writes it.
    worker.join();
    if (outcome.decision == CloseDecision::AllowClose) {
      ++allowed;
      ASSERT_FALSE(admitted->has_value()) << "a worker runs while the window may close";
      EXPECT_TRUE(coordinator.snapshot().drained);
    } else {
      ASSERT_EQ(outcome.decision, CloseDecision::StartDrain);
      ASSERT_TRUE(admitted->has_value());
    }
  }
  // If the worker had won every round, the branch that matters most would never have been checked.
  EXPECT_GT(allowed, 0);
}

TEST(WindowClose, NothingRunningClosesAtOnce) {
  auto state = new_state();
  RecordingHost host;
  WorkerPool pool;
  const CloseHandling handling = handle_window_close_request(state, host.port, pool);
  EXPECT_FALSE(handling.prevent_close);
  EXPECT_EQ(handling.decision, CloseDecision::AllowClose);
  // The analysis is cancelled even when the window may close at once.
  EXPECT_TRUE(state->analysis_cancel.current().is_raised());
  EXPECT_TRUE(state->shutdown.snapshot().drained);
  EXPECT_TRUE(host.events().empty());
}

TEST(WindowClose, OpenSessionWithoutWorkersDrainsAndCloses) {
  auto state = new_state();
  // An open session is enough to hold the window back, even with no worker admitted.
  ASSERT_TRUE(start_job_session(*state, "j1").has_value());
  const core::CancellationFlag batch_flag = state->processing_cancel.current();
  RecordingHost host;
  WorkerPool pool;

  const CloseHandling handling = handle_window_close_request(state, host.port, pool);
  EXPECT_TRUE(handling.prevent_close);
  EXPECT_EQ(handling.decision, CloseDecision::StartDrain);
  EXPECT_TRUE(batch_flag.is_raised());
  ASSERT_TRUE(host.window_closed_within(5s));
  // Read right after the close request, so the session has to be ended before the host is asked to
  // close.
  EXPECT_FALSE(state->processing_active.get());
  EXPECT_EQ(state->active_job_id.get(), std::nullopt);
  EXPECT_TRUE(host.events().empty());

  // The renewed close request comes back through the handler and is allowed.
  EXPECT_FALSE(handle_window_close_request(state, host.port, pool).prevent_close);
}

TEST(WindowClose, WorkerFinishingInTimeClosesWithoutEvents) {
  auto state = new_state();
  RecordingHost host;
  WorkerPool pool;
  auto guard = state->shutdown.try_admit_worker();
  ASSERT_TRUE(guard.has_value());

  // The five-second limit is far longer than the test needs, so the drain ends by the guard's
  // release and no delay is reported.
  EXPECT_TRUE(handle_window_close_request(state, host.port, pool, 5s).prevent_close);
  // While the limit has not passed, a repeated request neither starts a second drain nor reports
  // anything.
  EXPECT_EQ(handle_window_close_request(state, host.port, pool, 5s).decision,
            CloseDecision::KeepWaiting);
  { WorkerGuard done = std::move(*guard); }
  ASSERT_TRUE(host.window_closed_within(5s));
  EXPECT_TRUE(host.events().empty());
}

TEST(WindowClose, WorkerOutlivingTheLimitDelaysThenCompletes) {
  auto state = new_state();
  ASSERT_TRUE(start_job_session(*state, "j1").has_value());
  RecordingHost host;
  WorkerPool pool;
  auto guard = state->shutdown.try_admit_worker();
  ASSERT_TRUE(guard.has_value());

  // The guard is held beyond these 50 ms, so the drain is certain to run into its limit.
  EXPECT_EQ(handle_window_close_request(state, host.port, pool, 50ms).decision,
            CloseDecision::StartDrain);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // The delay is sent to the app and then to the main window, so two events mark the report as
  // finished. The deadline keeps a missing event from hanging the test.
  while (host.events().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(state->shutdown.snapshot().timed_out);
  ASSERT_EQ(host.events().size(), 2u);
  // Reaching the limit only reports the delay; the window still waits for the worker.
  EXPECT_FALSE(host.window_closed_within(20ms));
  EXPECT_TRUE(state->processing_active.get()) << "the session stays open until the worker ends";
  EXPECT_EQ(state->shutdown.try_admit_worker().error(),
            "Application is shutting down; new processing tasks rejected");

  // A second close request during the drain repeats the delay once, to the app only.
  const CloseHandling again = handle_window_close_request(state, host.port, pool, 50ms);
  EXPECT_TRUE(again.prevent_close);
  EXPECT_EQ(again.decision, CloseDecision::ReportDelay);

  { WorkerGuard done = std::move(*guard); }
  // Releasing the guard finishes the drain even after the limit has passed.
  ASSERT_TRUE(host.window_closed_within(5s));
  EXPECT_FALSE(state->processing_active.get());

  std::vector<std::string> seen;
  for (const auto& sent : host.events()) {
    seen.push_back(sent.target + ":" + sent.event + ":" + sent.payload.dump());
  }
  // The whole sequence is compared, so the completion events must be sent before the host is asked
  // to close. The delay events carry 1 while one guard is held, and the completion events carry
  // null.
  EXPECT_EQ(seen, (std::vector<std::string>{"app:shutdown-delayed:1", "main:shutdown-delayed:1",
                                            "app:shutdown-delayed:1", "app:shutdown-complete:null",
                                            "main:shutdown-complete:null"}));
}

}  // namespace
}  // namespace lumetra::backend
