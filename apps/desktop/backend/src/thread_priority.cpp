#include "backend/thread_priority.hpp"

#include <sched.h>

#include <cerrno>
#include <cstring>

namespace lumetra::backend {

std::expected<void, std::string> set_this_thread_priority(ThreadPriority priority) {
  // On Linux these calls act on the calling thread only, not on the whole process.
  const sched_param param{};
  const int policy = priority == ThreadPriority::Background ? SCHED_BATCH : SCHED_OTHER;
  if (::sched_setscheduler(0, policy, &param) != 0) {
    return std::unexpected(std::string("cannot set the thread's scheduling class: ") +
                           std::strerror(errno));
  }
  return {};
}

ThreadPriority this_thread_priority() {
  return ::sched_getscheduler(0) == SCHED_BATCH ? ThreadPriority::Background
                                                : ThreadPriority::Normal;
}

}  // namespace lumetra::backend
