// How a thread of the back end is scheduled. The window, the page and the display run in the
// normal class; the work a batch or an import hands to the worker pool (decoding, measuring,
// writing, the `ffmpeg` children it starts) runs in the batch class: the same share of the CPU
// (a lower priority would hand the batch's time to the page's own painting and make it several
// times slower), but a worker that wakes up does not preempt the page's thread.
#pragma once

#include <expected>
#include <string>

namespace lumetra::backend {

enum class ThreadPriority {
  Normal,      // the scheduler's default class at nice 0
  Background,  // SCHED_BATCH at nice 0: CPU-bound work that never preempts on waking
};

// Puts the calling thread in `priority`. Threads and child processes it starts afterwards
// inherit it. Fails with the system's reason (a sandbox may refuse the call).
std::expected<void, std::string> set_this_thread_priority(ThreadPriority priority);

// The priority the calling thread runs at now; Normal for any other class.
ThreadPriority this_thread_priority();

}  // namespace lumetra::backend
