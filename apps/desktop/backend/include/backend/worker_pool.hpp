// The blocking worker pool: runs asynchronous commands and every job that decodes,
// measures, walks folders, writes files or waits. Threads are started on demand (up to a
// cap) so a long job never holds up a short one; idle threads are kept for reuse. The window's
// pool runs its threads in the background class (thread_priority.hpp): a worker waking up
// does not take the core from the page's thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "backend/thread_priority.hpp"

namespace lumetra::backend {

// The cap on threads a pool starts when not told otherwise.
inline constexpr std::size_t kDefaultWorkerThreads = 64;

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_threads = kDefaultWorkerThreads,
                      ThreadPriority priority = ThreadPriority::Normal);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Finishes the running jobs, drops the queued ones and joins every thread.
  ~WorkerPool();

  // Queues a job. Jobs must not throw; exceptions are the caller's to catch.
  void submit(std::function<void()> job);

 private:
  void run_worker();

  const std::size_t max_threads_;
  const ThreadPriority priority_;
  // Guarded by mutex_:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace lumetra::backend
