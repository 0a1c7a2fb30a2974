#include "backend/worker_pool.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace lumetra::backend {
namespace {

// What the kernel says about a job's thread, a thread the job starts and a child process it
// forks (the way the encoder starts `ffmpeg`).
struct SeenPolicies {
  int job = -1;
  int started_thread = -1;
  int child = -1;
  int nice = -100;
};

SeenPolicies policies_seen_by_a_job(WorkerPool& pool) {
  std::promise<SeenPolicies> seen;
  pool.submit([&seen] {
    SeenPolicies policies;
    policies.job = ::sched_getscheduler(0);
    policies.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    std::thread([&policies] { policies.started_thread = ::sched_getscheduler(0); }).join();
    const pid_t child = ::fork();
    if (child == 0) {
      const int policy = ::sched_getscheduler(0);
      ::_exit(policy == SCHED_BATCH ? 10 : policy == SCHED_OTHER ? 11 : 12);
    }
    int status = 0;
    if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) {
      policies.child = WEXITSTATUS(status) == 10   ? SCHED_BATCH
                       : WEXITSTATUS(status) == 11 ? SCHED_OTHER
                                                   : -1;
    }
    seen.set_value(policies);
  });
  return seen.get_future().get();
}

TEST(WorkerPool, RunsItsThreadsAndWhatTheyStartAtItsPriority) {
  struct Case {
    const char* name;
    ThreadPriority priority;
    int policy;
  };
  const Case cases[] = {
      {"normal", ThreadPriority::Normal, SCHED_OTHER},
      {"background", ThreadPriority::Background, SCHED_BATCH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerPool pool(2, c.priority);
    const SeenPolicies seen = policies_seen_by_a_job(pool);
    EXPECT_EQ(seen.job, c.policy);
    EXPECT_EQ(seen.started_thread, c.policy);
    EXPECT_EQ(seen.child, c.policy);
    // The same share of the CPU as the caller's thread: a lower one starves the batch behind
    // the page's painting.
    EXPECT_EQ(seen.nice, ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())));
    // The caller's thread (the window's, in the program) keeps its own priority.
    EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);
    EXPECT_EQ(this_thread_priority(), ThreadPriority::Normal);
  }
}

}  // namespace
}  // namespace lumetra::backend
