// How much of the CPU a thread of the back end claims. The window, the page and the display
// run at the normal priority; the work a batch or an import hands to the worker pool (decoding,
// measuring, writing, the `ffmpeg` children it starts) runs in the background class: it takes
// whatever CPU the interactive threads leave, which on an otherwise idle machine is all of it,
// but never makes the page wait for a core.
#pragma once

#include <expected>
#include <string>

namespace lumetra::backend {

enum class ThreadPriority {
  Normal,      // the scheduler's default class at nice 0
  Background,  // SCHED_IDLE: runs only when no normal thread of its group wants the core
};

// Puts the calling thread in `priority`. Threads and child processes it starts afterwards
// inherit it. Fails with the system's reason (a sandbox may refuse the call).
std::expected<void, std::string> set_this_thread_priority(ThreadPriority priority);

// The priority the calling thread runs at now; Normal for any other class.
ThreadPriority this_thread_priority();

}  // namespace lumetra::backend
