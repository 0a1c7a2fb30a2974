/*
 * Runs submitted jobs on threads started on demand, up to a fixed maximum. submit() and
 * run_worker() share the queue, idle count and stop flag under one mutex. Destruction drops jobs
 * not yet started and joins the threads.
 */
#include "backend/worker_pool.hpp"

#include <cstdio>

namespace lumetra::backend {

WorkerPool::WorkerPool(std::size_t max_threads, ThreadPriority priority)
    : max_threads_(max_threads == 0 ? 1 : max_threads), priority_(priority) {}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
    // Taken out so that joining happens without the mutex, which each worker needs to leave its
    // wait.
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& thread : threads) {
    thread.join();
  }
}

void WorkerPool::submit(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (stopping_) {
    return;
  }
  queue_.push_back(std::move(job));
  // A woken worker counts as idle until it retakes the lock, so one idle worker with two queued
  // jobs starts another thread.
  if (idle_ >= queue_.size() || threads_.size() >= max_threads_) {
    wake_.notify_one();
    return;
  }
  threads_.emplace_back([this] { run_worker(); });
}

void WorkerPool::run_worker() {
  if (priority_ != ThreadPriority::Normal) {
    // The thread works on at the normal priority when the system refuses: slower pages, no
    // lost work.
    if (auto lowered = set_this_thread_priority(priority_); !lowered) {
      std::fprintf(stderr, "Worker thread: %s\n", lowered.error().c_str());
    }
  }
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) {
      return;
    }
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // release captures before taking the lock again
    lock.lock();
  }
}

}  // namespace lumetra::backend
